// CServerDebug: the server's log object. It adds the database output to CDebug: a record
// or message whose policy byte has flag 4 becomes a system event (types 50020 to 50023
// by severity, source "Agent Server", no agent). When the database refuses the event, an
// Error record about that failure is written straight to the log file, bypassing the
// policy, so that a broken database cannot make logging loop.
//
// The events go through a bounded queue that one writer thread of the object drains, so
// that a slow or hung database never holds the thread that logs (a worker serving an
// agent, say). Events past the bound are counted and dropped; when the queue has drained,
// the count goes to the log file in a Warning entry.
//
// Thread-safety: as CDebug. The queue, the drop count and the writer's state are guarded
// by m_queueLock; the writer thread is the only one that writes events.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "common/CDebug.h"

namespace KorvaneConsole {

class CServerDebug : public KorvaneCommon::CDebug {
public:
    static constexpr int32_t kEventDebug = 50020;
    static constexpr int32_t kEventWarning = 50021;
    static constexpr int32_t kEventError = 50022;
    static constexpr int32_t kEventFatalError = 50023;
    static constexpr size_t kQueueLimit = 1000;

    CServerDebug(uint32_t policy, std::string logFilePath, size_t queueLimit = kQueueLimit);
    // Writes what is still queued, then ends the writer thread.
    ~CServerDebug() override;

    // 50023 for Fatal Error, 50022 Error, 50021 Warning, 50020 Debug.
    static int32_t EventType(int32_t severity);

    // Returns once every event queued so far is written or dropped.
    void Flush();

protected:
    void WriteSystemEvent(int32_t severity, const KorvaneCommon::Details& parameters) override;

private:
    struct Pending {
        int32_t severity;
        KorvaneCommon::Details parameters;
    };

    void RunWriter();
    void Write(const Pending& event);

    const size_t m_queueLimit;
    std::mutex m_queueLock;
    std::condition_variable m_queueChanged;
    std::deque<Pending> m_queue;  // guarded by m_queueLock
    size_t m_dropped = 0;         // guarded by m_queueLock
    bool m_writing = false;       // guarded by m_queueLock: the writer holds an event
    bool m_stopping = false;      // guarded by m_queueLock
    std::thread m_writer;         // last: starts once the rest exists
};

}  // namespace KorvaneConsole
