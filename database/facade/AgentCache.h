// CAgentCache: the facade's agents: every agent whose row is not deleted, each as a
// cache entry holding its record and record lock; the names in use; the allocation of
// AgentIds. It writes the Agent rows (insert, update, the deleted and disconnected
// marks) and the agent's applications, and reads the modes from the cached record. The
// status query's heartbeat-only changes may go through its heartbeat batch (see
// CHeartbeatBatch), which the facade starts and stops.
//
// Locks: the map's mutex, the AgentId counter's and the name set's are short-lived and
// never held while waiting for a record lock: Get takes a reference to the entry, lets
// the map go, waits for the record, then checks that the agent was not removed
// meanwhile. Evict and MarkDisconnected are cache-wide passes: the caller serialises
// them (the facade lock) and they take record locks exclusively.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/ThreadAnnotations.h"
#include "database/AgentCacheEntry.h"
#include "database/AgentNameSet.h"
#include "database/facade/FacadeContext.h"
#include "database/facade/FacadeTypes.h"
#include "database/facade/HeartbeatBatch.h"

namespace KorvaneConsole {

class CAgentCache {
public:
    // Reads the highest AgentId in use.
    explicit CAgentCache(CFacadeContext& context);
    ~CAgentCache();
    CAgentCache(const CAgentCache&) = delete;
    CAgentCache& operator=(const CAgentCache&) = delete;

    // Loads every agent that is not deleted.
    void Load();
    int32_t NextAgentId();
    size_t Count();
    bool IsCached(int32_t agentId);

    // Inserts the Agent row of a new agent, its initial modes taken from the preferences,
    // and caches it; returns the entry with the record held in kind 2. Failures are logged
    // as warnings and rethrown; the name is free again.
    CAgentHandle Add(int32_t agentId, int32_t hipsStatus, int32_t ipsOpMode, int32_t versionId,
                     int32_t upTime, uint32_t ipAddress, const std::string& computerName, int32_t udpPort,
                     int32_t agentPackageTypeId, int32_t installTypeId,
                     const Facade::Preferences& preferences);
    // The entry with its record locked in the given kind (waits without limit);
    // CDatabaseInvalidAgentId for an agent not cached.
    CAgentHandle Get(int32_t agentId, int32_t lockKind);
    // Writes the record's changed columns in one statement that is its own transaction. A
    // VersionId the database rejects (SQLSTATE 23000) is logged and written as NULL.
    void Update(CAgentRecord& record);
    // As Update, except that a change of the heartbeat columns alone goes into the
    // heartbeat batch when that is started.
    void UpdateStatus(CAgentRecord& record);
    CHeartbeatBatch& heartbeats() { return m_heartbeats; }
    void Sync(CAgentCacheEntry& entry);

    // Marks the agent's row deleted and takes it out of the cache; returns its entry still
    // held exclusively (for the caller's remaining steps), or an empty handle when the
    // agent was not cached or the row could not be marked (logged as an error).
    CAgentHandle Evict(int32_t agentId);
    // Deletes the agent's row within the session's transaction; false when that failed.
    bool DeleteRow(const CFacadeSession& session, int32_t agentId);
    // Marks agents silent since before the cutoff as disconnected and returns their ids. A
    // record that someone holds is skipped (its agent is talking to the server). Agents in
    // state 3 that asked to be uninstalled are handed to uninstallRequested.
    std::vector<int32_t> MarkDisconnected(int64_t cutoff,
                                          const std::function<void(int32_t)>& uninstallRequested);

    void SetApplications(int32_t agentId, const std::vector<Facade::AgentApplication>& applications);
    Facade::AgentModes Modes(int32_t agentId);

private:
    void ReadHighestAgentId();
    std::shared_ptr<CAgentCacheEntry> Find(int32_t agentId);
    std::vector<std::shared_ptr<CAgentCacheEntry>> Snapshot();

    CFacadeContext& m_context;

    KorvaneCommon::Mutex m_cacheLock;
    std::map<int32_t, std::shared_ptr<CAgentCacheEntry>> m_cache GUARDED_BY(m_cacheLock);

    KorvaneCommon::Mutex m_agentIdLock;
    int32_t m_highestAgentId GUARDED_BY(m_agentIdLock) = 0;

    CAgentNameSet m_names;  // takes the AgentName column's width from the catalog
    CHeartbeatBatch m_heartbeats;
};

}  // namespace KorvaneConsole
