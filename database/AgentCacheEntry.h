// CAgentCacheEntry: one agent in the facade's agent cache: its record (the server's copy
// of its Agent row, with the record lock) and the indicators and counters through which
// the notification poller tells the session handlers what to send the agent next.
//
// CAgentHandle: what GetAgent and AddAgent hand out: a shared reference to the entry
// with the record locked in one access kind; the lock is released when the handle goes.
//
// Thread-safety: the indicators and counters are written by the poller's thread and by
// session threads without a common lock, so each is atomic. The record itself may be
// read or changed only while its lock is held in a suitable kind (see
// CAgentRecordLock); entries are shared through std::shared_ptr, whose count is safe
// across threads, so an entry outlives its removal from the cache while a handle holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "database/AgentRecord.h"
#include "database/AgentRecordLock.h"

namespace KorvaneConsole {

class CAgentCacheEntry {
public:
    // A new entry asks for every list and the rules: the agent may have missed all of them.
    explicit CAgentCacheEntry(std::unique_ptr<CAgentRecord> record) : m_record(std::move(record)) {}
    CAgentCacheEntry(const CAgentCacheEntry&) = delete;
    CAgentCacheEntry& operator=(const CAgentCacheEntry&) = delete;

    CAgentRecord& record() const { return *m_record; }
    CAgentRecordLock& lock() { return m_lock; }

    std::atomic<bool> PoliciesChanged{true};
    std::atomic<bool> ExceptionsChanged{true};
    std::atomic<bool> SeverityLevelsChanged{true};
    std::atomic<bool> TrustedAppsChanged{true};
    std::atomic<bool> NetworkSignaturesChanged{true};
    std::atomic<bool> FirewallRulesChanged{false};
    std::atomic<bool> NetworkSeveritiesChanged{false};
    std::atomic<bool> FirewallModeChanged{false};
    std::atomic<bool> IPSModeChanged{false};
    std::atomic<int32_t> RulesState{1};
    std::atomic<bool> TriggerOutstanding{false};
    std::atomic<int32_t> RulesSentTime{0};
    std::atomic<int32_t> DeferralCount{0};
    // Set by RemoveAgent, with the record held exclusively, when the agent leaves the cache.
    std::atomic<bool> Removed{false};

private:
    const std::unique_ptr<CAgentRecord> m_record;
    CAgentRecordLock m_lock;
};

class CAgentHandle {
public:
    CAgentHandle() = default;
    // Takes over a lock already acquired in the given kind.
    CAgentHandle(std::shared_ptr<CAgentCacheEntry> entry, int32_t kind)
        : m_entry(std::move(entry)), m_kind(kind) {}
    CAgentHandle(CAgentHandle&& other) noexcept : m_entry(std::move(other.m_entry)), m_kind(other.m_kind) {}
    CAgentHandle& operator=(CAgentHandle&& other) noexcept {
        if (this != &other) {
            Release();
            m_entry = std::move(other.m_entry);
            m_kind = other.m_kind;
        }
        return *this;
    }
    ~CAgentHandle() { Release(); }

    // Releases the record lock early; the handle is empty afterwards.
    void Release() {
        if (m_entry) {
            m_entry->lock().Release(m_kind);
            m_entry.reset();
        }
    }

    explicit operator bool() const { return static_cast<bool>(m_entry); }
    CAgentCacheEntry* operator->() const { return m_entry.get(); }
    CAgentCacheEntry& entry() const { return *m_entry; }
    CAgentRecord& record() const { return m_entry->record(); }
    int32_t kind() const { return m_kind; }

private:
    std::shared_ptr<CAgentCacheEntry> m_entry;
    int32_t m_kind = AccessReader;
};

}  // namespace KorvaneConsole
