// CDravenorDatabase: the server's database facade, one object for the whole process.
//
// The operations keep the names the rest of the server knows; the state lives in parts
// under database/facade/, each owning its own: the agent cache (records, names, AgentId
// counter), the preferences, the package and install types, the uninstall queue, the
// notification rows, the rule and policy queries, the version files and the event
// writers, all on one shared context (catalog, database, sessions, configuration,
// services, clock). The facade composes them and does the steps that span two parts:
// adding or removing an agent refreshes the preferences, the disconnect pass queues the
// agents that asked to be uninstalled, removal deletes the agent's notifications, and the
// rule files take the signature type of the package type. Every operation opens its own
// database session and ends it before returning.
//
// Locks, in the order they may be taken: the facade lock (cache-wide passes: removal,
// disconnect marking, package-type reload), then a record lock (held by a caller for as
// long as it uses the record), then the preferences' refresh lock, then the short-lived
// mutexes of the parts. A caller holding a record handle must release it before calling
// RemoveAgent (which takes the facade lock and the record exclusively), and must not hold
// kind 0 or 1 when it calls SyncCache (which takes kind 1).
//
// Thread-safety: every public operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/CTclFilesResponse.h"
#include "common/Clock.h"
#include "common/ExceptionRecord.h"
#include "common/KorDataMap.h"
#include "common/PolicyRecord.h"
#include "common/Sync.h"
#include "database/AgentCacheEntry.h"
#include "database/DatabaseExceptions.h"
#include "database/EventStatements.h"
#include "database/FacadeServices.h"
#include "database/FacadeSession.h"
#include "database/NotificationActions.h"
#include "database/facade/AgentCache.h"
#include "database/facade/AgentVersions.h"
#include "database/facade/EventWriters.h"
#include "database/facade/FacadeContext.h"
#include "database/facade/FacadeTypes.h"
#include "database/facade/NotificationRows.h"
#include "database/facade/PackageTypes.h"
#include "database/facade/PreferenceCache.h"
#include "database/facade/RuleQueries.h"
#include "database/facade/UninstallQueue.h"

namespace KorvaneConsole {

class CConfiguration;

class CDravenorDatabase {
public:
    using CDatabaseInvalidAgentId = Facade::CDatabaseInvalidAgentId;
    using Preferences = Facade::Preferences;
    using AgentApplication = Facade::AgentApplication;
    using SeverityOverride = Facade::SeverityOverride;
    using ChangedSignatures = Facade::ChangedSignatures;
    using RuleText = Facade::RuleText;
    using FirewallRuleRow = Facade::FirewallRuleRow;
    using NetworkSignatureSettings = Facade::NetworkSignatureSettings;
    using AgentModes = Facade::AgentModes;

    // Builds the catalog and the database object, loads the package and install types
    // and reads the highest AgentId. An unreachable database raises
    // CDatabaseConnectException. The configuration and the services are not owned;
    // nullptr means the process's configuration and the default services. The clock
    // (when a new agent last connected) must outlive the facade.
    explicit CDravenorDatabase(std::string dataSourceName, CConfiguration* configuration = nullptr,
                               AFacadeServices* services = nullptr,
                               KorvaneCommon::AClock& clock = KorvaneCommon::CSystemClock::Instance());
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
    CAgentHandle GetAgent(int32_t agentId, int32_t lockKind = AccessHandler);
    // Writes the record's changed columns (one statement, its own transaction); a
    // VersionId the database rejects is logged and written as NULL.
    void UpdateAgent(CAgentRecord& record);
    // As UpdateAgent, for the status query: while the heartbeat batch runs, a change of
    // LastConnectionTime and UpTime alone is written with other agents' by the batch
    // within its interval; any other change is written before this returns.
    void UpdateAgentStatus(CAgentRecord& record);
    // The heartbeat batch: started with the interval of its writes; stopping writes what
    // is pending; flushing writes it now (a failure propagates, the values stay pending).
    void StartHeartbeatBatch(int32_t intervalMs);
    void StopHeartbeatBatch();
    void FlushHeartbeats();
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

    const std::string& dataSourceName() const { return m_context.dataSourceName(); }

    // A new session of the given type on the facade's database, for the operations of
    // other parts that read or write tables of their own (the notification poller).
    CFacadeSession OpenSession(int32_t type);

private:
    // RemoveAgent; true when the agent was cached and is now marked deleted.
    bool RemoveCachedAgent(int32_t agentId, bool deleteRow);

    CFacadeContext m_context;
    CMutex m_facadeLock;
    CAgentCache m_cache;  // constructed after m_context: reads the highest AgentId
    CPreferenceCache m_preferences;
    CPackageTypes m_types;
    CUninstallQueue m_uninstallQueue;
    CNotificationRows m_notifications;
    CRuleQueries m_queries;
    CAgentVersions m_versions;
    CEventWriters m_events;
};

}  // namespace KorvaneConsole
