/*
 * Keeps one pending entry per agent that has been told to move to a new version or is downloading
 * one, and a waiting set of agents that were refused a slot. GetAgentVersion is the main path:
 * under m_lock it expires stale entries and answers from an existing entry. Otherwise it releases
 * the lock to read the group version and file name, then locks again to grant a slot, put the
 * agent in the waiting set, or note a missing file. The download calls move entries between Told,
 * Downloading, Failed and Offending. A success, a new offending mark or AgentReleased hands a slot
 * to the lowest waiting AgentId through Wake. m_offending always equals the number of entries in
 * the Offending state, adjusted at every change into or out of it.
 */
#include "server/tasks/CVersionManager.h"

#include <string>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"
#include "server/tasks/CTriggerManager.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kOffendingResolution =
    "Agent is marked as 'offending' so others can download. Will be able to download later.";
constexpr int32_t kTriggerKindAgentData = 0;

}  // namespace

// Integer division sets the slot count: 12 server threads give 2 slots. With fewer than 5 threads
// the limit is 0, so every agent that needs an update goes to the waiting set instead of getting
// an entry.
CVersionManager::CVersionManager(CDravenorDatabase& facade, CTriggerManager& triggers,
                                 CConfiguration& configuration, AClock& clock)
    : m_facade(facade),
      m_triggers(triggers),
      m_clock(clock),
      m_slotLimit(configuration.ServerThreads() / 5),
      m_defaultVersion(facade.InitVersionInfo()) {}

// ---------------------------------------------------------------- status queries

int32_t CVersionManager::GetAgentVersion(int32_t agentId, int32_t versionDeployGroupId, int32_t currentVersionId,
                                         int32_t agentPackageTypeId) {
    const int64_t now = m_clock.Now();
    // The clock and preferences are read before locking, so no facade call runs under m_lock.
    const int64_t heartbeat = m_facade.GetPreferences().HeartbeatFrequency;
    Answer answer;
    int32_t target = 0;
    {
        CScopedLock lock(m_lock);
        // Expiry runs before the lookup, so an entry idle for two heartbeats is dropped instead of
        // answering this query.
        ExpireLocked(now, heartbeat);
        const auto found = m_pending.find(agentId);
        if (found != m_pending.end()) {
            answer = AnswerPendingLocked(found, currentVersionId, now);
        } else {
            target = m_defaultVersion;
        }
    }
    if (answer.valid) return Report(answer, agentId, versionDeployGroupId, currentVersionId);

    // The database is read with the lock released, so another agent's query never waits
    // for it.
    if (versionDeployGroupId != kDefaultGroup) {
        // A group version of 0 falls back to the default version chosen above; target stays 0 only
        // when neither has one.
        const int32_t groupVersion = m_facade.GetDeployGroupVersion(versionDeployGroupId);
        if (groupVersion != 0) target = groupVersion;
    }
    // Version 0 is "none": nothing is deployed to the agent's group.
    const bool update = target != 0 && target != currentVersionId;
    const std::string fileName = update ? m_facade.GetAgentVersionFileName(target, agentPackageTypeId) : "";

    bool writeEvent = false;
    {
        CScopedLock lock(m_lock);
        const auto found = m_pending.find(agentId);
        if (found != m_pending.end()) {
            // The agent's other connection got an entry meanwhile.
            answer = AnswerPendingLocked(found, currentVersionId, now);
        } else {
            // Any query from an agent without an entry uses up one reservation made by
            // AgentReleased, whether or not it is the agent that was woken.
            if (m_reservedSlots > 0) --m_reservedSlots;
            // Only an agent that still waits for a slot may be woken for one.
            m_waiting.erase(agentId);
            if (!update) return currentVersionId;
            if (fileName.empty()) {
                writeEvent = m_lastEventAgent != agentId;
                m_lastEventAgent = agentId;
            } else if (m_slotLimit <= static_cast<int32_t>(m_pending.size()) - m_offending) {
                m_waiting.insert(agentId);
                return currentVersionId;
            } else {
                // The new entry starts Told with zero counters; returning the target tells the
                // agent to download it.
                m_pending[agentId] = PendingEntry{Told, now, target, 0, 0};
                return target;
            }
        }
    }
    if (answer.valid) return Report(answer, agentId, versionDeployGroupId, currentVersionId);
    if (writeEvent) {
        WriteSystemEvent(kSystemEventNoInstallationFile, agentId,
                         {{"AgentId", std::to_string(agentId)},
                          {"Deploy Group", std::to_string(versionDeployGroupId)},
                          {"Current Version", std::to_string(currentVersionId)},
                          {"New Version", std::to_string(target)}});
    }
    return currentVersionId;
}

CVersionManager::Answer CVersionManager::AnswerPendingLocked(std::map<int32_t, PendingEntry>::iterator found,
                                                             int32_t currentVersionId, int64_t now) {
    PendingEntry& entry = found->second;
    // The default answer keeps the agent's current version; entryVersion carries the entry's
    // version only for the record written by Report.
    Answer answer{true, currentVersionId, Answer::None, entry.version};
    switch (entry.state) {
        case Told:
        case Failed:
            if (currentVersionId == entry.version) {
                answer.note = Answer::Updated;
                RemoveLocked(found);
            } else if (++entry.queryCount < kMaxUnansweredQueries) {
                entry.time = now;
                answer.version = entry.version;
            } else {
                answer.note = Answer::Offending;
                MarkOffendingLocked(entry, now);
            }
            break;
        // A downloading entry is never counted or marked here; only NotifyEndVersionDownload
        // changes it.
        case Downloading:
            answer.version = entry.version;
            break;
        default:  // offending: keeps its version until the entry expires
            break;
    }
    return answer;
}

int32_t CVersionManager::Report(const Answer& answer, int32_t agentId, int32_t versionDeployGroupId,
                                int32_t currentVersionId) {
    constexpr const char* kSource = "CVersionManager::GetAgentVersion";
    // For Updated and Offending the returned version is the agent's current one, set when the
    // Answer was built.
    if (answer.note == Answer::Updated) {
        DiagnosticRecord record(SeverityDebug, "Agent has installed its new version", kSource);
        record.AddDetail("AgentId", std::to_string(agentId));
        record.AddDetail("New Version", std::to_string(answer.entryVersion));
        record.AddDetail("Deploy Group", std::to_string(versionDeployGroupId));
        record.AddDetail("Resolution", "Agent is removed from pending list so others can download.");
    } else if (answer.note == Answer::Offending) {
        DiagnosticRecord record(SeverityDebug,
                                "Agent pending to receive new version but version download not requested", kSource);
        record.AddDetail("AgentId", std::to_string(agentId));
        record.AddDetail("Current Version", std::to_string(currentVersionId));
        record.AddDetail("New Version", std::to_string(answer.entryVersion));
        record.AddDetail("Deploy Group", std::to_string(versionDeployGroupId));
        record.AddDetail("Resolution", kOffendingResolution);
    }
    return answer.version;
}

// ---------------------------------------------------------------- downloads

void CVersionManager::StartVersionDownload(int32_t agentId, int32_t versionId) {
    const int64_t now = m_clock.Now();
    CScopedLock lock(m_lock);
    // Counted even for an agent without an entry, which then gets a Downloading entry directly,
    // taking a slot without the limit check.
    ++m_activeDownloads;
    m_waiting.erase(agentId);
    const auto found = m_pending.find(agentId);
    if (found == m_pending.end()) {
        m_pending[agentId] = PendingEntry{Downloading, now, versionId, 0, 0};
        return;
    }
    // Leaving the Offending state makes the entry hold a slot again.
    if (found->second.state == Offending) --m_offending;
    found->second.state = Downloading;
    found->second.time = now;
}

void CVersionManager::NotifyEndVersionDownload(int32_t agentId, bool succeeded) {
    const int64_t now = m_clock.Now();
    int32_t next = 0;
    int32_t failedVersion = -1;  // set when this failure made the agent offending
    {
        CScopedLock lock(m_lock);
        // Decremented before the lookup, so it pairs with each StartVersionDownload even when the
        // agent has no entry.
        --m_activeDownloads;
        const auto found = m_pending.find(agentId);
        if (found == m_pending.end()) return;
        PendingEntry& entry = found->second;
        if (succeeded) {
            // Success frees the slot whatever version was sent, and the lowest waiting agent is
            // taken for a wake-up.
            RemoveLocked(found);
            next = TakeNextWaitingLocked();
        } else if (entry.state != Offending) {
            entry.state = Failed;
            entry.time = now;
            // The count is checked after the increment: failures 1 to 5 leave the entry Failed,
            // and the sixth marks it offending and frees its slot.
            if (++entry.failureCount > kMaxFailedDownloads) {
                failedVersion = entry.version;
                MarkOffendingLocked(entry, now);
                next = TakeNextWaitingLocked();
            }
        }
    }
    // A value of -1 means nothing was marked; the warning record is built only after the lock is
    // released.
    if (failedVersion >= 0) {
        DiagnosticRecord record(SeverityWarning, "Agent download of new version has failed too many times.",
                                "CVersionManager::NotifyEndVersionDownload");
        record.AddDetail("AgentId", std::to_string(agentId));
        record.AddDetail("New Version", std::to_string(failedVersion));
        record.AddDetail("Resolution", kOffendingResolution);
    }
    // Wake calls the facade and the trigger manager, so it runs with the lock released.
    if (next != 0) Wake(next, now);
}

bool CVersionManager::IsDownloading(int32_t agentId) {
    CScopedLock lock(m_lock);
    const auto found = m_pending.find(agentId);
    return found != m_pending.end() && found->second.state == Downloading;
}

// ---------------------------------------------------------------- console notifications

void CVersionManager::Reload() {
    // The database read happens outside the lock; only the store is guarded.
    const int32_t version = m_facade.InitVersionInfo();
    CScopedLock lock(m_lock);
    m_defaultVersion = version;
}

void CVersionManager::AgentReleased(int32_t agentId, int64_t /*time*/) {
    int32_t next = 0;
    {
        CScopedLock lock(m_lock);
        m_waiting.erase(agentId);
        // A slot is reserved only for an agent that is there to take it.
        const int32_t held = static_cast<int32_t>(m_pending.size()) + m_reservedSlots - m_offending;
        if (!m_waiting.empty() && held < m_slotLimit) {
            ++m_reservedSlots;
            next = TakeNextWaitingLocked();
        }
    }
    if (next != 0) Wake(next, m_clock.Now());
}

int32_t CVersionManager::DefaultDeployGroup() {
    return kDefaultGroup;
}

CVersionManager::Counts CVersionManager::counts() {
    CScopedLock lock(m_lock);
    return {m_pending.size(), m_waiting.size(), m_offending, m_activeDownloads, m_reservedSlots};
}

// ---------------------------------------------------------------- internals

void CVersionManager::ExpireLocked(int64_t now, int64_t heartbeat) {
    // There is at most one pass per kExpiryInterval seconds; a zero m_lastExpiry makes the first
    // call always run.
    if (m_lastExpiry != 0 && now - m_lastExpiry < kExpiryInterval) return;
    m_lastExpiry = now;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        // The iterator is advanced before RemoveLocked erases the current element, which would
        // invalidate it.
        const auto current = it++;
        // With a heartbeat of 60, a Told, Failed or Offending entry idle for 120 seconds is
        // removed; Downloading entries never expire here.
        if (current->second.state != Downloading && now - current->second.time >= 2 * heartbeat) {
            m_waiting.erase(current->first);
            RemoveLocked(current);
        }
    }
}

void CVersionManager::MarkOffendingLocked(PendingEntry& entry, int64_t now) {
    entry.state = Offending;
    entry.time = now;
    ++m_offending;
}

void CVersionManager::RemoveLocked(std::map<int32_t, PendingEntry>::iterator found) {
    // The entry is removed only through here, so m_offending stays equal to the number of
    // offending entries.
    if (found->second.state == Offending) --m_offending;
    m_pending.erase(found);
}

int32_t CVersionManager::TakeNextWaitingLocked() {
    if (m_waiting.empty()) return 0;
    // std::set is ordered, so begin() is the lowest AgentId.
    const int32_t agentId = *m_waiting.begin();
    m_waiting.erase(m_waiting.begin());
    return agentId;
}

void CVersionManager::Wake(int32_t agentId, int64_t now) {
    const CDravenorDatabase::Preferences preferences = m_facade.GetPreferences();
    // When server triggers are disabled nothing is sent, but the agent has already left the
    // waiting set.
    if (!preferences.IsServerTriggerEnabled) return;
    try {
        CAgentHandle agent = m_facade.GetAgent(agentId);
        // The deadline is one heartbeat ahead, past which the trigger manager drops the request
        // unsent.
        m_triggers.Trigger(agent.entry(), now + preferences.HeartbeatFrequency, kTriggerKindAgentData);
    } catch (const CDravenorDatabase::CDatabaseInvalidAgentId& e) {
        DiagnosticRecord record(SeverityDebug, e, "CVersionManager::WakeNextWaitingAgent");
        record.AddDetail("AgentId", std::to_string(agentId));
        record.AddDetail("Resolution", "Agent is no longer known and is not woken.");
    }
}

void CVersionManager::WriteSystemEvent(int32_t eventType, int32_t agentId, const Details& parameters) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId, parameters);
}

}  // namespace KorvaneConsole
