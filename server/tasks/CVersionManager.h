// CVersionManager: decides which agent version each agent should run and rolls new
// versions out a few agents at a time. An agent that should move to another version gets
// a pending entry (a download slot) while slots are free; otherwise it keeps its version
// and joins the waiting set, from which agents are woken (lowest AgentId first) through the
// trigger manager when a slot frees. An agent told to update that keeps asking without
// downloading, or whose downloads keep failing, is marked offending: its slot goes to
// others until its entry expires (two heartbeats without activity).
//
// Slots: ServerThreads / 5, read once; every pending entry but an offending one holds
// one. Version 0 stands for "nothing deployed": an agent whose group (and the default
// group) has no version keeps its own.
//
// Thread-safety: every operation may be called from any thread. The state is guarded by
// m_lock. No facade, log or trigger-manager operation is called with m_lock held: the
// version reads, the records, the system event and the wake-up of a waiting agent happen
// after it is released. An entry that the same agent's other connection created
// meanwhile wins over the answer being prepared.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "common/CException.h"
#include "common/Clock.h"
#include "common/Sync.h"

namespace KorvaneConsole {

class CDravenorDatabase;
class CTriggerManager;
class CConfiguration;

class CVersionManager {
public:
    static constexpr int32_t kSystemEventNoInstallationFile = 50024;
    // Unanswered status queries and failed downloads after which an agent is offending.
    static constexpr int32_t kMaxUnansweredQueries = 6;
    static constexpr int32_t kMaxFailedDownloads = 5;  // offending when exceeded
    static constexpr int64_t kExpiryInterval = 10;     // seconds between expiry passes

    // Reads the slot limit (ServerThreads / 5) and the default version (facade.InitVersionInfo) once.
    CVersionManager(CDravenorDatabase& facade, CTriggerManager& triggers, CConfiguration& configuration,
                    KorvaneCommon::AClock& clock);
    CVersionManager(const CVersionManager&) = delete;
    CVersionManager& operator=(const CVersionManager&) = delete;

    // The version the agent should report in its status reply: its current one, or the
    // one it is to download.
    int32_t GetAgentVersion(int32_t agentId, int32_t versionDeployGroupId, int32_t currentVersionId,
                            int32_t agentPackageTypeId);
    // The agent starts downloading (before the file is sent).
    void StartVersionDownload(int32_t agentId, int32_t versionId);
    // The file was sent (true) or sending failed (false).
    void NotifyEndVersionDownload(int32_t agentId, bool succeeded);
    // The default group's version read again (the console changed it).
    void Reload();
    // The console released the agent: it leaves the waiting set, and a free slot is
    // reserved for the next waiting agent, which is woken.
    void AgentReleased(int32_t agentId, int64_t time);
    bool IsDownloading(int32_t agentId);
    int32_t DefaultDeployGroup();

    // Snapshot of the state, for diagnostics and tests.
    struct Counts {
        size_t pending = 0;
        size_t waiting = 0;
        int32_t offending = 0;
        int32_t activeDownloads = 0;
        int32_t reservedSlots = 0;
    };
    Counts counts();
    int32_t slotLimit() const { return m_slotLimit; }

private:
    enum State : int32_t { Told = 0, Downloading = 1, Offending = 2, Failed = 3 };
    struct PendingEntry {
        int32_t state = Told;
        int64_t time = 0;  // last activity, seconds since 1970
        int32_t version = 0;
        int32_t queryCount = 0;
        int32_t failureCount = 0;
    };

    // What GetAgentVersion answers an agent with a pending entry, and what it logs about it
    // once the lock is released.
    struct Answer {
        enum Note { None, Updated, Offending };
        bool valid = false;
        int32_t version = 0;
        Note note = None;
        int32_t entryVersion = 0;
    };
    Answer AnswerPendingLocked(std::map<int32_t, PendingEntry>::iterator found, int32_t currentVersionId,
                               int64_t now) REQUIRES(m_lock);
    int32_t Report(const Answer& answer, int32_t agentId, int32_t versionDeployGroupId,
                   int32_t currentVersionId);
    void ExpireLocked(int64_t now, int64_t heartbeat) REQUIRES(m_lock);
    void MarkOffendingLocked(PendingEntry& entry, int64_t now) REQUIRES(m_lock);
    void RemoveLocked(std::map<int32_t, PendingEntry>::iterator found) REQUIRES(m_lock);
    // Takes the lowest waiting AgentId out of the waiting set (0: none waits).
    int32_t TakeNextWaitingLocked() REQUIRES(m_lock);
    // Triggers the agent so that it calls in for its version, when triggers are enabled.
    void Wake(int32_t agentId, int64_t now);
    static void WriteSystemEvent(int32_t eventType, int32_t agentId,
                                 const KorvaneCommon::Details& parameters);

    CDravenorDatabase& m_facade;
    CTriggerManager& m_triggers;
    KorvaneCommon::AClock& m_clock;
    const int32_t m_slotLimit;
    static constexpr int32_t kDefaultGroup = 1;

    CMutex m_lock;
    std::map<int32_t, PendingEntry> m_pending GUARDED_BY(m_lock);
    std::set<int32_t> m_waiting GUARDED_BY(m_lock);
    int32_t m_offending GUARDED_BY(m_lock) = 0;
    int32_t m_activeDownloads GUARDED_BY(m_lock) = 0;
    int32_t m_reservedSlots GUARDED_BY(m_lock) = 0;
    int32_t m_defaultVersion GUARDED_BY(m_lock) = 0;
    int64_t m_lastExpiry GUARDED_BY(m_lock) = 0;
    int32_t m_lastEventAgent GUARDED_BY(m_lock) = 0;  // agent of the last event 50024
};

}  // namespace KorvaneConsole
