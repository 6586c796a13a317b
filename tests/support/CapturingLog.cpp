/*
 * Keeps a copy of every record handed to the log object in a vector guarded by m_lock. Each
 * addition signals m_added so that WaitFor can recheck its match. The object registers itself as
 * the process instance when constructed and unregisters when destroyed.
 */
#include "tests/support/CapturingLog.h"

namespace KorvaneTest {

std::string LoggedRecord::Detail(const std::string& name) const {
    // Only the first detail of a given name is returned; later duplicates are never reached.
    for (const auto& [key, value] : details) {
        if (key == name) return value;
    }
    return "";
}

CapturingLog::CapturingLog() : CDebug(kDefaultPolicy, "") {
    // Nothing reaches a file: records are only kept.
    CDebug::SetInstance(this);
}

CapturingLog::~CapturingLog() {
    CDebug::SetInstance(nullptr);
}

void CapturingLog::HandleRecord(KorvaneCommon::DiagnosticRecord& record) {
    {
        KorvaneCommon::MutexLock lock(m_lock);
        // LoggedRecord holds its strings by value, so the record stays readable after the
        // DiagnosticRecord is gone.
        m_records.push_back({record.severity(), record.message(), record.source(), record.details()});
    }
    // Notified after the lock is released, so woken waiters do not block straight away on the
    // mutex.
    m_added.notify_all();
}

std::vector<LoggedRecord> CapturingLog::records() {
    KorvaneCommon::MutexLock lock(m_lock);
    // Returns a copy, so callers iterate without holding the lock while server threads keep
    // appending.
    return m_records;
}

bool CapturingLog::WaitFor(const std::function<bool(const LoggedRecord&)>& match,
                           std::chrono::seconds safetyLimit) {
    KorvaneCommon::MutexLock lock(m_lock);
    // The predicate rescans the whole vector, so a record logged before this call also satisfies
    // the wait.
    return lock.WaitFor(m_added, safetyLimit, [&]() REQUIRES(m_lock) {
        for (const auto& record : m_records) {
            if (match(record)) return true;
        }
        return false;
    });
}

}  // namespace KorvaneTest
