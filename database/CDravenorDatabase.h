// CDravenorDatabase: the server's database facade, one object for the whole process.
//
// It holds the schema catalog, the ODBC database object and the data source name; the
// agent cache (every agent whose row is not deleted, loaded at Init); the allocation of
// AgentIds; the names in use; the package and install types; the cached preferences with
// the automatic heartbeat and event latency; the uninstall queue. Every operation opens
// its own database session and ends it before returning. Around it are the per-agent
// rule and policy queries and the event writers.
//
// Locks, in the order they may be taken: the facade lock (cache-wide passes: removal,
// disconnect marking, package-type reload), then a record lock (held by a caller for as
// long as it uses the record), then the refresh lock (held across a writing preference
// refresh and its database work), then the short-lived mutexes: the cache map, the AgentId
// counter, the name set, the types, the preferences and the uninstall queue. The cache
// map's mutex is never held while waiting for a record lock: GetAgent takes a reference
// to the entry, lets the map go, waits for the record, then checks that the agent was
// not removed meanwhile. A caller holding a record handle must release it before
// calling RemoveAgent (which takes the facade lock and the record exclusively), and must
// not hold kind 0 or 1 when it calls SyncCache (which takes kind 1).
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/CTclFilesResponse.h"
#include "common/ExceptionRecord.h"
#include "common/KorDataMap.h"
#include "common/PolicyRecord.h"
#include "common/Sync.h"
#include "database/AgentCacheEntry.h"
#include "database/AgentNameSet.h"
#include "database/CSchemaCatalog.h"
#include "database/DatabaseExceptions.h"
#include "database/EventStatements.h"
#include "database/FacadeServices.h"
#include "database/FacadeSession.h"
#include "database/NotificationActions.h"

namespace KorvaneConsole {

class CWinDatabase;
class CPersistentObjectSession;
class CPersistentSessionFactory;
class CConfiguration;

class CDravenorDatabase {
public:
    KORVANE_EXCEPTION(CDatabaseInvalidAgentId, CDatabaseException, "Invalid Agent Id");

    struct Preferences {
        bool IsServerTriggerEnabled = false;
        bool IsManualHeartbeat = false;
        bool IsManualMaxEventLatency = false;
        bool InitialHIPSStatus = false;
        bool InitialNIPSStatus = false;
        bool InitialFWStatus = false;
        int32_t InitialIPSOperatingMode = 0;
        int32_t InitialFWOperatingMode = 0;
        uint32_t HeartbeatFrequency = 0;
        uint32_t RecommendedHeartbeatFrequency = 0;
        uint32_t MaxEventLatency = 0;
        uint32_t RecommendedMaxEventLatency = 0;
        int32_t OSGroupRefreshRate = 0;
    };

    struct AgentApplication {
        int32_t isActive = 0;
        std::string application;
    };

    struct SeverityOverride {
        int32_t signatureId = 0;
        int32_t severityLevelId = 0;
    };

    struct ChangedSignatures {
        std::vector<int32_t> toSend;      // in query order, no repeats
        std::vector<int32_t> toWithdraw;  // in query order, no repeats, none also in toSend
    };

    struct RuleText {
        int32_t ruleId = 0;
        std::string text;
    };

    // The FirewallRule columns of one rule, in the rule file's order.
    struct FirewallRuleRow {
        int32_t FirewallRuleID = 0;
        std::string RuleName;
        int64_t DefinitionDate = 0;  // seconds since 1970, 0 when NULL
        bool IsEnabled = false;
        int32_t AccessLevel = 0;
        int32_t Reaction = 0;
        int32_t Direction = 0;
        int32_t IPProtocol = 0;
        int32_t NonIPProtocol = 0;
        int32_t RemoteAddrType = 0;
        std::string RemoteIPAddr;
        int32_t LocalServiceType = 0;
        std::string LocalService;
        int32_t RemoteServiceType = 0;
        std::string RemoteService;
        std::string Process;
        int32_t RuleType = 0;
        int32_t TimeInterval = 0;
        bool IsLogEnabled = false;
    };

    struct NetworkSignatureSettings {
        std::vector<std::pair<int32_t, int32_t>> effectiveSeverities;  // (SignatureID, level)
        int32_t reactionInfo = 0;
        int32_t reactionLow = 0;
        int32_t reactionMedium = 0;
        int32_t reactionHigh = 0;
        std::set<int32_t> exceptedSignatures;
        std::map<int32_t, std::vector<std::string>> sourceExceptions;  // SignatureID -> values
    };

    // Agent modes as GetAgentModes reads them from the cached record.
    struct AgentModes {
        int32_t IPSOpMode = 0;
        int32_t IPSRequestedOpMode = 0;
        int32_t FirewallOpMode = 0;
        int32_t FirewallRequestedOpMode = 0;
        bool NIPSStatus = false;
        bool NIPSRequestedStatus = false;
        bool FirewallStatus = false;
        bool FirewallRequestedStatus = false;
    };

    // Builds the catalog and the database object, loads the package and install types
    // and reads the highest AgentId. An unreachable database raises
    // CDatabaseConnectException. The configuration and the services are not owned;
    // nullptr means the process's configuration and the default services.
    explicit CDravenorDatabase(std::string dataSourceName, CConfiguration* configuration = nullptr,
                               AFacadeServices* services = nullptr);
    ~CDravenorDatabase();
    CDravenorDatabase(const CDravenorDatabase&) = delete;
    CDravenorDatabase& operator=(const CDravenorDatabase&) = delete;

    // The process's facade, created on first use with the configured data source name.
    // A construction failure propagates and the next call tries again.
    static CDravenorDatabase& Instance();

    // The server's services (version manager, scheduler, system events); nullptr
    // restores the defaults. Not owned; must outlive its installation.
    void SetServices(AFacadeServices* services);

    // ---- agent records and cache
    // Loads every agent that is not deleted, then recomputes the automatic heartbeat.
    void Init();
    int32_t NextAgentId();
    // Registers a new agent (AgentId from NextAgentId) and returns its entry with the
    // record held in kind 2. ipAddress is the IPv4 address as its 4 bytes arrive on the
    // wire (network order), stored as dotted text. A version unknown to the database is
    // stored as 0. Failures are logged as warnings and rethrown; the name is free again.
    CAgentHandle AddAgent(int32_t agentId, int32_t hipsStatus, int32_t ipsOpMode, int32_t versionId,
                          int32_t upTime, uint32_t ipAddress, const std::string& computerName,
                          int32_t udpPort, int32_t agentPackageTypeId, int32_t installTypeId);
    // The entry with its record locked in the given kind (waits without limit). Session
    // handlers use kind 2, which neither the poller's reload (kind 1) nor another
    // handler excludes.
    CAgentHandle GetAgent(int32_t agentId, int32_t lockKind = AccessSharedB);
    void UpdateAgent(CAgentRecord& record);
    // As UpdateAgent, for the status query's write of a few columns: the changed columns
    // go out as one statement that is its own transaction (one round trip to the database
    // instead of the statement and a separate commit). A failure falls back to
    // UpdateAgent, whose retry handles a rejected VersionId.
    void UpdateAgentStatus(CAgentRecord& record);
    void SyncCache(CAgentCacheEntry& entry);
    void RemoveAgent(int32_t agentId, bool deleteRow);
    bool IsCached(int32_t agentId);
    size_t CachedAgentCount();

    // The preference row read again (notifications from the console). With readOnly the
    // row is only read; otherwise the automatic heartbeat and event latency are
    // recomputed and written too. Either way the row is read, even when the recomputed
    // values did not change, so that the console's own changes (a manual heartbeat, the
    // trigger switch) take effect.
    void RefreshPreferenceData(bool readOnly);
    Preferences GetPreferences();
    void RefreshPackageTypes();
    bool IsValidPackageType(int32_t agentPackageTypeId, int32_t installTypeId);
    // The signature type of a package type's rules; 0 when the type is unknown.
    int32_t SignatureTypeOf(int32_t agentPackageTypeId);
    int32_t InitVersionInfo();
    // The VersionId of a version deploy group; 0 when the group has none or does not exist.
    int32_t GetDeployGroupVersion(int32_t versionDeployGroupId);
    // Marks agents silent for two heartbeats as disconnected. A record that someone holds
    // is skipped (its agent is talking to the server); the next pass looks at it again.
    void MarkDisconnectedAgents(int64_t now);
    void SetAgentApplications(int32_t agentId, const std::vector<AgentApplication>& applications);
    std::string GetAgentVersionFileName(int32_t versionId, int32_t agentPackageTypeId);
    void PurgeDeletedVersionFiles();
    void QueueUninstalledAgent(int32_t agentId, int64_t time);
    void RemoveUninstalledAgents(int64_t now);
    size_t UninstallQueueLength();
    // Marks every notification unread and uninformed again (start-up).
    void ResetNotifications();
    // The agent's read notifications are being delivered by the reply in preparation...
    void MarkNotificationsInformed(int32_t agentId);
    // ...and are gone once that reply was sent.
    void DeleteInformedNotifications(int32_t agentId);
    // One poll of the console's notifications: the unread NotifyServer rows in Id order,
    // in batches of 100, each turned into indicators on the agent's cache entry, reloads
    // of cached data or the server's actions; then the batch's rows are deleted or marked
    // read. A row that cannot be processed is logged and skipped, never retried in the
    // same poll.
    void PollNotifyServer(int64_t now, ANotificationActions& actions);

    // ---- instant agent updates
    // The next instant-update time after now (0: none), from InstantUpdateParameters.
    int64_t GetAgentUpdateScheduleTime(int64_t now);
    // The instant updater's arguments: the stored Path, or "/Download".
    std::string AgentUpdateArguments(bool useStoredPath);

    // ---- per-agent rule and policy queries
    std::vector<CPolicyRecord> GetPolicies(int32_t agentId);
    std::vector<CExceptionRecord> GetExceptions(int32_t agentId);
    std::vector<CExceptionRecord> GetTrustedApps(int32_t agentId);
    std::vector<SeverityOverride> GetSeverityLevels(int32_t agentId, int32_t signatureTypeId);
    std::vector<int32_t> GetLogDisabledSignatures(int32_t agentId);
    ChangedSignatures GetChangedSignatures(int32_t agentId, int32_t signatureTypeId);
    std::vector<RuleText> GetRuleTexts(int32_t signatureId);
    // Appends the agent's signature rule files: one "CstmSig<id>.rul" per signature to
    // send (content read when the file is sent) and, when the agent holds a rule set, an
    // empty one per signature to withdraw. The signature type is that of the package type.
    void GetRuleFiles(int32_t agentId, int32_t agentPackageTypeId, KorvaneCommon::CTclFilesResponse& files);
    std::vector<FirewallRuleRow> GetFirewallRules(int32_t agentId);
    NetworkSignatureSettings GetNetworkSignatureSettings(int32_t agentId);
    AgentModes GetAgentModes(int32_t agentId);
    // The modes as the firewall exchange sends them: keys 61 IPSOpMode, 62
    // IPSRequestedOpMode, 63 FirewallOpMode, 64 FirewallRequestedOpMode (numbers), 65
    // NIPSStatus, 66 NIPSRequestedStatus, 67 FirewallStatus, 68 FirewallRequestedStatus
    // (booleans).
    void GetAgentModes(int32_t agentId, KorvaneCommon::KorDataMap& dataMap);

    // ---- event storage
    void WriteSecurityEvent(int32_t agentId, const SecurityEventData& event);
    void WriteFirewallEvent(int32_t agentId, const FirewallEventData& event);
    // The event as the agent sends it (keys 1 to 9, 12, 14, 15). A missing key raises
    // CMissingFieldException before anything is written; database failures are logged.
    void WriteFirewallEvent(int32_t agentId, const KorvaneCommon::KorDataMap& eventMap);
    static FirewallEventData FirewallEventFromMap(const KorvaneCommon::KorDataMap& eventMap);

    const std::string& dataSourceName() const { return m_dataSourceName; }

    // A new session of the given type on the facade's database, for the operations of
    // other parts that read or write tables of their own (the notification poller).
    CFacadeSession OpenSession(int32_t type);

private:
    const RowType& Row(const char* name) const;

    void ReadHighestAgentId();
    // With force clear, nothing happens when the recomputed values equal those written
    // last (the agent count moved too little to matter).
    void RefreshPreferenceData(bool readOnly, CPersistentObjectSession& session, bool force = false);
    std::shared_ptr<CAgentCacheEntry> FindEntry(int32_t agentId);
    std::vector<std::shared_ptr<CAgentCacheEntry>> Snapshot();
    // RemoveAgent; true when the agent was cached and is now marked deleted.
    bool RemoveCachedAgent(int32_t agentId, bool deleteRow);
    AFacadeServices& services();
    CConfiguration& configuration();

    // Constant after construction.
    std::unique_ptr<CSchemaCatalog> m_catalog;
    std::unique_ptr<CPersistentSessionFactory> m_factory;
    std::unique_ptr<CWinDatabase> m_database;
    const std::string m_dataSourceName;
    CConfiguration* const m_configuration;
    CDefaultFacadeServices m_defaultServices;
    std::atomic<AFacadeServices*> m_services;

    CMutex m_facadeLock;

    std::mutex m_cacheLock;
    std::map<int32_t, std::shared_ptr<CAgentCacheEntry>> m_cache;  // guarded by m_cacheLock

    std::mutex m_agentIdLock;
    int32_t m_highestAgentId = 0;  // guarded by m_agentIdLock

    CAgentNameSet m_names;  // constructed after m_catalog: takes the AgentName column's width

    std::mutex m_typesLock;
    std::map<int32_t, int32_t> m_packageTypes;  // guarded by m_typesLock
    std::set<int32_t> m_installTypes;           // guarded by m_typesLock

    // Serialises the writing refreshes, so that the row and the remembered values come
    // from the same agent count even when an addition and a removal refresh at once.
    std::mutex m_refreshLock;

    std::mutex m_preferencesLock;
    Preferences m_preferences;        // guarded by m_preferencesLock
    uint32_t m_writtenHeartbeat = 0;  // guarded by m_preferencesLock
    uint32_t m_writtenLatency = 0;    // guarded by m_preferencesLock

    // A lock of its own rather than the facade lock: handlers queue an agent while they
    // hold its record lock, and the facade lock must never be taken after a record lock.
    std::mutex m_queueLock;
    std::deque<std::pair<int64_t, int32_t>> m_uninstallQueue;  // guarded by m_queueLock
};

}  // namespace KorvaneConsole
