// CapturingLog: a log object that keeps a copy of every record handed to it (all
// severities, whatever the policy) and installs itself as the process's log object for
// its lifetime. Tests read the records after the threads that logged them have ended,
// or wait for a record that a server thread is about to log.
//
// Thread-safety: records may be handed in from any thread; m_records is guarded by
// m_lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <vector>

#include "common/CDebug.h"
#include "common/ThreadAnnotations.h"

namespace KorvaneTest {

struct LoggedRecord {
    int32_t severity;
    std::string message;
    std::string source;
    KorvaneCommon::Details details;

    // The value of the first detail of that name, or "" when it has none.
    std::string Detail(const std::string& name) const;
};

class CapturingLog : public KorvaneCommon::CDebug {
public:
    CapturingLog();
    ~CapturingLog() override;

    void HandleRecord(KorvaneCommon::DiagnosticRecord& record) override;

    std::vector<LoggedRecord> records();
    // Waits (bounded only as a safety net for a broken build) until a record matches.
    bool WaitFor(const std::function<bool(const LoggedRecord&)>& match,
                 std::chrono::seconds safetyLimit = std::chrono::seconds(20));

private:
    KorvaneCommon::Mutex m_lock;
    std::condition_variable m_added;
    std::vector<LoggedRecord> m_records GUARDED_BY(m_lock);
};

}  // namespace KorvaneTest
