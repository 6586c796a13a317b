/*
 * Sends CDebug's system events through a bounded queue to a writer thread that the constructor
 * starts. WriteSystemEvent either queues an event or counts it as dropped. RunWriter takes events
 * one at a time, writes each through CSharedDatabase outside the lock, and reports the drop count
 * to the log file once the queue drains. Flush waits on the same condition variable, and the
 * destructor sets m_stopping, but the writer ends only once the queue is empty.
 */
#include "database/CServerDebug.h"

#include "database/CSharedDatabase.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

CServerDebug::CServerDebug(uint32_t policy, std::string logFilePath, size_t queueLimit)
    : CDebug(policy, std::move(logFilePath)), m_queueLimit(queueLimit), m_writer([this] { RunWriter(); }) {}

CServerDebug::~CServerDebug() {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // The flag is set under the lock, so the writer's wait predicate cannot miss it.
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    m_writer.join();
}

int32_t CServerDebug::EventType(int32_t severity) {
    switch (severity) {
        case KorvaneCommon::SeverityFatalError:
            return kEventFatalError;
        case KorvaneCommon::SeverityError:
            return kEventError;
        case KorvaneCommon::SeverityWarning:
            return kEventWarning;
        default:
            return kEventDebug;
    }
}

void CServerDebug::WriteSystemEvent(int32_t severity, const KorvaneCommon::Details& parameters) {
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        // With a limit of 1000 and 1000 events queued, the 1001st is not queued and m_dropped
        // becomes 1.
        if (m_queue.size() >= m_queueLimit) {
            ++m_dropped;
            return;
        }
        m_queue.push_back({severity, parameters});
    }
    m_queueChanged.notify_all();
}

void CServerDebug::Flush() {
    std::unique_lock<std::mutex> lock(m_queueLock);
    // m_writing is checked too, because an event already taken but not yet written leaves the
    // queue empty.
    m_queueChanged.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

void CServerDebug::RunWriter() {
    std::unique_lock<std::mutex> lock(m_queueLock);
    for (;;) {
        m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stopping, and everything is written
        const Pending event = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        // Writing outside the lock lets logging threads keep queueing while the database is slow.
        lock.unlock();
        Write(event);
        lock.lock();
        // Drops are reported only once the queue is empty, so a burst is summed in one Warning
        // entry.
        if (m_queue.empty() && m_dropped > 0) {
            const size_t dropped = m_dropped;
            m_dropped = 0;
            lock.unlock();
            WriteToFile(KorvaneCommon::SeverityWarning, "CDebug::WriteSystemEvent",
                        std::to_string(dropped) +
                            " system events were not written to the database: too many were waiting for it.");
            lock.lock();
        }
        m_writing = false;
        // The notification wakes Flush callers as well as new waits.
        m_queueChanged.notify_all();
    }
}

void CServerDebug::Write(const Pending& event) {
    try {
        CSharedDatabase::WriteSystemEvent(EventType(event.severity), "Agent Server", 0, event.parameters);
    } catch (const CDatabaseException& e) {
        // Marking the record as logged and calling WriteToFile directly keeps this failure out of
        // the database path.
        KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityError, e, "CDebug::WriteSystemEvent");
        record.AddDetail("Resolution", "failed to write a system-event in the database.");
        record.MarkLogged();
        WriteToFile(KorvaneCommon::SeverityError, "", record.Text());
    } catch (...) {
        // The writer thread must outlive anything one event does (an allocation failure).
    }
}

}  // namespace KorvaneConsole
