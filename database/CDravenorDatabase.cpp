// The facade: composes the parts and does the steps that span two of them.
#include "database/CDravenorDatabase.h"

#include <malloc.h>

#include <memory>
#include <mutex>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "database/SignatureRuleFile.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityWarning;

namespace {

// System event code written once for each uninstalled agent that RemoveUninstalledAgents actually
// removed from the cache.
constexpr int32_t kSystemEventAgentRemoved = 50003;
// System event code written once for each agent that MarkDisconnectedAgents reports as newly
// marked.
constexpr int32_t kSystemEventAgentDisconnected = 50006;

// Logs a failed step that follows the addition or removal of an agent (the preference
// refresh, the deletion of its notifications): the change itself stands.
void LogFollowUpFailure(const CException& failure, const char* operation, int32_t agentId,
                        const char* resolution) {
    // The record is built at warning severity from the failure and the operation name. The agent
    // and the resolution text are attached as details, so the caller's own path goes on after the
    // catch.
    DiagnosticRecord warning(SeverityWarning, failure, operation);
    warning.AddDetail("AgentId", std::to_string(agentId));
    warning.AddDetail("Resolution", resolution);
}

}  // namespace

// Members are built in their declaration order, which this list follows. m_context comes first
// because every part takes it, and m_cache is built before m_preferences, whose agent-count
// callback reads the cache through this.
CDravenorDatabase::CDravenorDatabase(std::string dataSourceName, CConfiguration* configuration,
                                     AFacadeServices* services, KorvaneCommon::AClock& clock)
    : m_context(std::move(dataSourceName), configuration, services, clock),
      m_cache(m_context),
      m_preferences(m_context, [this] { return m_cache.Count(); }),
      m_types(m_context),
      m_notifications(m_context),
      m_queries(m_context),
      m_versions(m_context),
      m_events(m_context) {
    // Runs in the body, after every member exists, because it takes m_facadeLock and fills
    // m_types. A database failure here propagates out of the constructor.
    RefreshPackageTypes();
}

CDravenorDatabase::~CDravenorDatabase() = default;

CDravenorDatabase& CDravenorDatabase::Instance() {
    // The mutex serialises first use. If the constructor throws, instance stays null, so the next
    // call builds it again instead of returning a half-built facade.
    static std::mutex creation;
    static std::unique_ptr<CDravenorDatabase> instance;
    std::lock_guard<std::mutex> lock(creation);
    if (!instance) {
        // Leaves the configuration, services and clock at their defaults: the process's
        // configuration, the default services and the system clock.
        instance = std::make_unique<CDravenorDatabase>(CConfiguration::Instance().DataSourceName());
    }
    return *instance;
}

void CDravenorDatabase::SetServices(AFacadeServices* services) {
    m_context.SetServices(services);
}

CFacadeSession CDravenorDatabase::OpenSession(int32_t type) {
    return m_context.OpenSession(type);
}

// ---------------------------------------------------------------- agents

void CDravenorDatabase::Init() {
    m_cache.Load();
    // The driver held the whole Agent table while it was read; give those pages back.
    malloc_trim(0);
    // The refresh comes after Load so that the agent-count callback given to the preferences sees
    // every loaded agent. Passing false makes it recompute and write the automatic values.
    m_preferences.Refresh(false, m_context.OpenSession(SessionTypePersistentObject));
}

int32_t CDravenorDatabase::NextAgentId() {
    return m_cache.NextAgentId();
}

size_t CDravenorDatabase::CachedAgentCount() {
    return m_cache.Count();
}

bool CDravenorDatabase::IsCached(int32_t agentId) {
    return m_cache.IsCached(agentId);
}

CAgentHandle CDravenorDatabase::AddAgent(int32_t agentId, int32_t hipsStatus, int32_t ipsOpMode,
                                         int32_t versionId, int32_t upTime, uint32_t ipAddress,
                                         const std::string& computerName, int32_t udpPort,
                                         int32_t agentPackageTypeId, int32_t installTypeId) {
    // The cache stores the agent using the preferences as they stood before this agent counted.
    // The refresh below then recomputes them with the new count.
    CAgentHandle handle =
        m_cache.Add(agentId, hipsStatus, ipsOpMode, versionId, upTime, ipAddress, computerName, udpPort,
                    agentPackageTypeId, installTypeId, m_preferences.Get());
    // The agent is stored: a failure to recompute the automatic values must not undo it.
    try {
        // Only CException is caught here. Any other exception from the refresh propagates, and the
        // caller loses the handle of an agent that is already stored.
        m_preferences.Refresh(false, m_context.OpenSession(SessionTypePersistentObject));
    } catch (const CException& failure) {
        LogFollowUpFailure(
            failure, "CDravenorDatabase::AddAgent", agentId,
            "Agent was added. However, automatic hearbeat & max. event latency were not updated.");
    }
    return handle;
}

CAgentHandle CDravenorDatabase::GetAgent(int32_t agentId, int32_t lockKind) {
    return m_cache.Get(agentId, lockKind);
}

void CDravenorDatabase::UpdateAgent(CAgentRecord& record) {
    m_cache.Update(record);
}

void CDravenorDatabase::UpdateAgentStatus(CAgentRecord& record) {
    m_cache.UpdateStatus(record);
}

void CDravenorDatabase::StartHeartbeatBatch(int32_t intervalMs) {
    m_cache.heartbeats().Start(intervalMs);
}

void CDravenorDatabase::StopHeartbeatBatch() {
    m_cache.heartbeats().Stop();
}

void CDravenorDatabase::FlushHeartbeats() {
    m_cache.heartbeats().Flush();
}

void CDravenorDatabase::SyncCache(CAgentCacheEntry& entry) {
    m_cache.Sync(entry);
}

bool CDravenorDatabase::RemoveCachedAgent(int32_t agentId, bool deleteRow) {
    // The facade lock is held for the whole removal, including both follow-up steps. This keeps
    // removal from overlapping disconnect marking or a package-type reload. Lock order is facade,
    // then record, then the preferences' refresh lock.
    CScopedLock facade(m_facadeLock);
    const CAgentHandle held = m_cache.Evict(agentId);
    // An agent that is not cached is left alone. Nothing is deleted, no refresh runs, and false
    // tells RemoveUninstalledAgents to write no event.
    if (!held) return false;

    try {
        // One session carries both deletions, so the single Commit below covers the notifications
        // and the agent row together.
        CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
        if (!m_notifications.DeleteOfAgent(session, agentId)) {
            // Throwing jumps past the Commit, so neither deletion is committed by this method.
            throw CDatabaseQueryExecuteException(
                "CDravenorDatabase::RemoveAgent: deleting notifications failed", agentId);
        }
        // With deleteRow false, which the uninstall path passes, the Agent row is left in place
        // and only the notifications are deleted.
        if (deleteRow && !m_cache.DeleteRow(session, agentId)) {
            throw CDatabaseQueryExecuteException("CDravenorDatabase::RemoveAgent: deleting the agent failed",
                                                 agentId);
        }
        // Committed before the preference refresh, whose failure must not bring the
        // deleted notifications back to name an agent that is gone.
        session.objects().Commit();
    } catch (const CException& failure) {
        LogFollowUpFailure(failure, "CDravenorDatabase::RemoveAgent", agentId,
                           "Agent was successfully removed. However, its notifications were not deleted.");
    }
    // This is a separate try, so the preference refresh runs even when the notification step
    // failed.
    try {
        m_preferences.Refresh(false, m_context.OpenSession(SessionTypePersistentObject));
    } catch (const CException& failure) {
        LogFollowUpFailure(failure, "CDravenorDatabase::RemoveAgent", agentId,
                           "Agent was successfully removed. However, automatic hearbeat & max. event latency "
                           "were not updated.");
    }
    // Returns true whenever the agent was evicted, whatever happened in the two follow-up steps.
    return true;
}

void CDravenorDatabase::RemoveAgent(int32_t agentId, bool deleteRow) {
    RemoveCachedAgent(agentId, deleteRow);
}

void CDravenorDatabase::MarkDisconnectedAgents(int64_t now) {
    // Worked example: with now 1000 and a HeartbeatFrequency of 60, the cutoff is 880, so agents
    // silent since before 880 are candidates. The same unit is used for now and the frequency.
    const int64_t cutoff = now - 2 * static_cast<int64_t>(GetPreferences().HeartbeatFrequency);
    std::vector<int32_t> marked;
    {
        CScopedLock facade(m_facadeLock);
        // The callback runs while the facade lock is held. It queues agents with the cutoff as
        // their time, not now.
        marked = m_cache.MarkDisconnected(
            cutoff, [this, cutoff](int32_t agentId) { m_uninstallQueue.Add(agentId, cutoff); });
    }
    // The system events are written after the facade lock is released, so the services never run
    // under it.
    for (int32_t agentId : marked)
        m_context.services().WriteSystemEvent(kSystemEventAgentDisconnected, agentId, {});
}

void CDravenorDatabase::QueueUninstalledAgent(int32_t agentId, int64_t time) {
    m_uninstallQueue.Add(agentId, time);
}

size_t CDravenorDatabase::UninstallQueueLength() {
    return m_uninstallQueue.Length();
}

void CDravenorDatabase::RemoveUninstalledAgents(int64_t now) {
    // Each pass reads the frequency once. A later preference change only takes effect on the next
    // pass.
    const int64_t wait = 2 * static_cast<int64_t>(GetPreferences().HeartbeatFrequency);
    while (const std::optional<int32_t> agentId = m_uninstallQueue.Due(now, wait)) {
        const bool removed = RemoveCachedAgent(*agentId, false);
        // The front entry is popped only after the removal call returns, whether or not the agent
        // was still cached. An agent that is gone from the cache is therefore dropped from the
        // queue without an event.
        m_uninstallQueue.PopFront();
        if (removed) m_context.services().WriteSystemEvent(kSystemEventAgentRemoved, *agentId, {});
    }
}

void CDravenorDatabase::SetAgentApplications(int32_t agentId,
                                             const std::vector<AgentApplication>& applications) {
    m_cache.SetApplications(agentId, applications);
}

CDravenorDatabase::AgentModes CDravenorDatabase::GetAgentModes(int32_t agentId) {
    return m_cache.Modes(agentId);
}

void CDravenorDatabase::GetAgentModes(int32_t agentId, KorvaneCommon::KorDataMap& dataMap) {
    // Reads the modes once through the value-returning overload, then copies them under the keys
    // the firewall exchange uses.
    const AgentModes modes = GetAgentModes(agentId);
    dataMap.setInt32(61, modes.IPSOpMode);
    dataMap.setInt32(62, modes.IPSRequestedOpMode);
    dataMap.setInt32(63, modes.FirewallOpMode);
    dataMap.setInt32(64, modes.FirewallRequestedOpMode);
    dataMap.setBool(65, modes.NIPSStatus);
    dataMap.setBool(66, modes.NIPSRequestedStatus);
    dataMap.setBool(67, modes.FirewallStatus);
    dataMap.setBool(68, modes.FirewallRequestedStatus);
}

// ---------------------------------------------------------------- preferences, types, versions

CDravenorDatabase::Preferences CDravenorDatabase::GetPreferences() {
    return m_preferences.Get();
}

void CDravenorDatabase::RefreshPreferenceData(bool readOnly) {
    m_preferences.Refresh(readOnly);
}

void CDravenorDatabase::RefreshPackageTypes() {
    // The reload takes the facade lock, so it cannot run while a removal or a disconnect pass
    // walks the cache.
    CScopedLock facade(m_facadeLock);
    m_types.Refresh();
}

bool CDravenorDatabase::IsValidPackageType(int32_t agentPackageTypeId, int32_t installTypeId) {
    return m_types.IsValid(agentPackageTypeId, installTypeId);
}

int32_t CDravenorDatabase::SignatureTypeOf(int32_t agentPackageTypeId) {
    return m_types.SignatureTypeOf(agentPackageTypeId);
}

int32_t CDravenorDatabase::InitVersionInfo() {
    return m_versions.DefaultVersion();
}

std::string CDravenorDatabase::GetAgentVersionFileName(int32_t versionId, int32_t agentPackageTypeId) {
    return m_versions.FileName(versionId, agentPackageTypeId);
}

void CDravenorDatabase::PurgeDeletedVersionFiles() {
    m_versions.PurgeDeletedFiles();
}

// ---------------------------------------------------------------- notifications

void CDravenorDatabase::ResetNotifications() {
    m_notifications.Reset();
}

void CDravenorDatabase::MarkNotificationsInformed(int32_t agentId) {
    m_notifications.MarkInformed(agentId);
}

void CDravenorDatabase::DeleteInformedNotifications(int32_t agentId) {
    m_notifications.DeleteInformed(agentId);
}

// ---------------------------------------------------------------- rule and policy queries

std::vector<CPolicyRecord> CDravenorDatabase::GetPolicies(int32_t agentId) {
    return m_queries.Policies(agentId);
}

std::vector<CExceptionRecord> CDravenorDatabase::GetExceptions(int32_t agentId) {
    return m_queries.Exceptions(agentId);
}

std::vector<CExceptionRecord> CDravenorDatabase::GetTrustedApps(int32_t agentId) {
    return m_queries.TrustedApps(agentId);
}

std::vector<CDravenorDatabase::SeverityOverride> CDravenorDatabase::GetSeverityLevels(
    int32_t agentId, int32_t signatureTypeId) {
    return m_queries.SeverityLevels(agentId, signatureTypeId);
}

std::vector<int32_t> CDravenorDatabase::GetLogDisabledSignatures(int32_t agentId) {
    return m_queries.LogDisabledSignatures(agentId);
}

CDravenorDatabase::ChangedSignatures CDravenorDatabase::GetChangedSignatures(int32_t agentId,
                                                                             int32_t signatureTypeId) {
    int32_t lastRulesUid = 0;
    time_t configModifiedOn = 0;
    {
        CAgentHandle agent = GetAgent(agentId, AccessHandler);
        lastRulesUid = agent.record().GetLong("LastRulesUID");
        // The stored value is converted through uint32_t, so it is taken modulo 2^32 as unsigned.
        // A stored -1 becomes 4294967295 and never a negative time.
        configModifiedOn = static_cast<uint32_t>(agent.record().GetLong("ConfigModifiedOn"));
    }
    return m_queries.ChangedSignatures(agentId, signatureTypeId, lastRulesUid, configModifiedOn);
}

std::vector<CDravenorDatabase::RuleText> CDravenorDatabase::GetRuleTexts(int32_t signatureId) {
    return m_queries.RuleTexts(signatureId);
}

void CDravenorDatabase::GetRuleFiles(int32_t agentId, int32_t agentPackageTypeId,
                                     KorvaneCommon::CTclFilesResponse& files) {
    // An unknown package type yields signature type 0, and the query is run with that type.
    const ChangedSignatures changed = GetChangedSignatures(agentId, SignatureTypeOf(agentPackageTypeId));
    for (int32_t signatureId : changed.toSend)
        files.AddFile(std::make_unique<CSignatureRuleFile>(*this, signatureId));
    for (int32_t signatureId : changed.toWithdraw) {
        // A withdrawn signature gets a file with the same name a sent rule file would have, but
        // empty content.
        files.AddFile(
            std::make_unique<KorvaneCommon::CTclMemoryFile>(CSignatureRuleFile::FileName(signatureId), ""));
    }
}

std::vector<CDravenorDatabase::FirewallRuleRow> CDravenorDatabase::GetFirewallRules(int32_t agentId) {
    return m_queries.FirewallRules(agentId);
}

CDravenorDatabase::NetworkSignatureSettings CDravenorDatabase::GetNetworkSignatureSettings(int32_t agentId) {
    return m_queries.NetworkSignatureSettings(agentId);
}

// ---------------------------------------------------------------- events

void CDravenorDatabase::WriteSecurityEvent(int32_t agentId, const SecurityEventData& event) {
    m_events.WriteSecurityEvent(agentId, event);
}

void CDravenorDatabase::WriteFirewallEvent(int32_t agentId, const FirewallEventData& event) {
    m_events.WriteFirewallEvent(agentId, event);
}

FirewallEventData CDravenorDatabase::FirewallEventFromMap(const KorvaneCommon::KorDataMap& eventMap) {
    // Static and independent of any facade state; it only converts the map.
    return CEventWriters::FirewallEventFromMap(eventMap);
}

void CDravenorDatabase::WriteFirewallEvent(int32_t agentId, const KorvaneCommon::KorDataMap& eventMap) {
    // The map is converted in full before anything is written, so a missing key stops the call
    // with no partial event.
    WriteFirewallEvent(agentId, FirewallEventFromMap(eventMap));
}

}  // namespace KorvaneConsole
