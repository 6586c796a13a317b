// Agent records, the agent cache and the housekeeping around them.
#include "database/CDravenorDatabase.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "common/SystemCalls.h"
#include "database/CDBResultSet.h"
#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/DiagnosticText.h"
#include "database/FacadeSession.h"
#include "database/SessionFactories.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityError;
using KorvaneCommon::SeverityWarning;

namespace {

constexpr int32_t kSystemEventAgentRemoved = 50003;
constexpr int32_t kSystemEventAgentDisconnected = 50006;

std::string DottedAddress(uint32_t networkOrderAddress) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrderAddress;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

int64_t Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

size_t NameLength(const ACatalog& catalog) {
    const FieldType* field = catalog.Get("Agent").FindField("AgentName");
    const size_t width =
        field && field->len > 0 ? static_cast<size_t>(field->len) : CAgentNameSet::kMaxNameLength;
    return std::min(width, CAgentNameSet::kMaxNameLength);
}

}  // namespace

// ---------------------------------------------------------------- construction

CDravenorDatabase::CDravenorDatabase(std::string dataSourceName, CConfiguration* configuration,
                                     AFacadeServices* services)
    : m_catalog(std::make_unique<CSchemaCatalog>()),
      m_factory(std::make_unique<CPersistentSessionFactory>()),
      m_database(std::make_unique<CWinDatabase>(m_factory.get(), false)),
      m_dataSourceName(std::move(dataSourceName)),
      m_configuration(configuration),
      m_services(services),
      m_names(NameLength(*m_catalog)) {
    RefreshPackageTypes();
    ReadHighestAgentId();
}

CDravenorDatabase::~CDravenorDatabase() {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    m_cache.clear();
}

CDravenorDatabase& CDravenorDatabase::Instance() {
    static std::mutex creation;
    static std::unique_ptr<CDravenorDatabase> instance;
    std::lock_guard<std::mutex> lock(creation);
    if (!instance) {
        instance = std::make_unique<CDravenorDatabase>(CConfiguration::Instance().DataSourceName());
    }
    return *instance;
}

void CDravenorDatabase::SetServices(AFacadeServices* services) {
    m_services.store(services);
}

AFacadeServices& CDravenorDatabase::services() {
    AFacadeServices* installed = m_services.load();
    return installed ? *installed : m_defaultServices;
}

CConfiguration& CDravenorDatabase::configuration() {
    return m_configuration ? *m_configuration : CConfiguration::Instance();
}

const RowType& CDravenorDatabase::Row(const char* name) const {
    return m_catalog->Get(name);
}

CFacadeSession CDravenorDatabase::OpenSession(int32_t type) {
    return CFacadeSession(m_database->CreateSession(type, m_dataSourceName, "", ""));
}

void CDravenorDatabase::ReadHighestAgentId() {
    CFacadeSession session = OpenSession(SessionTypeAutoCommit);
    std::unique_ptr<CWinDatabaseStatement> statement(session.plain().CreateStatement(CursorForwardOnly));
    const SQLHSTMT handle = statement->Handle();
    static const char kSql[] = "SELECT MAX(AgentId) FROM Agent";
    const SQLRETURN executed = Odbc().ExecDirect(handle, (SQLCHAR*)kSql, SQL_NTS);
    if (executed != SQL_SUCCESS && executed != SQL_SUCCESS_WITH_INFO) {
        throw CDatabaseQueryExecuteException("CDravenorDatabase::ReadHighestAgentId: SQLExecDirect failed" +
                                                 DiagnosticText(SQL_HANDLE_STMT, handle),
                                             0);
    }
    int32_t highest = 0;
    if (statement->Fetch()) {
        SQLINTEGER value = 0;
        SQLLEN indicator = 0;
        const SQLRETURN got = Odbc().GetData(handle, 1, SQL_C_SLONG, &value, sizeof value, &indicator);
        if ((got == SQL_SUCCESS || got == SQL_SUCCESS_WITH_INFO) && indicator != SQL_NULL_DATA)
            highest = value;
    }
    std::lock_guard<std::mutex> lock(m_agentIdLock);
    m_highestAgentId = highest;
}

// ---------------------------------------------------------------- the cache

void CDravenorDatabase::Init() {
    {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        const RowType& agentType = Row("Agent");
        CPersistentKey notDeleted(agentType);
        notDeleted.Add("IsDeleted", CountedPtr<AbstractFieldValue>(new CBitFieldValue(false)));
        CQueryCursor cursor(session.objects(), agentType);
        std::map<int32_t, std::shared_ptr<CAgentCacheEntry>> loaded;
        for (bool more = cursor.Select(&notDeleted); more; more = cursor.Next()) {
            auto record = std::make_unique<CAgentRecord>(agentType);
            record->LoadFrom(cursor.Row());
            m_names.Insert(record->GetString("AgentName"));
            const int32_t agentId = record->agentId();
            loaded[agentId] = std::make_shared<CAgentCacheEntry>(std::move(record));
        }
        std::lock_guard<std::mutex> lock(m_cacheLock);
        for (auto& [agentId, entry] : loaded) m_cache[agentId] = std::move(entry);
    }
    // The driver held the whole Agent table while it was read; give those pages back.
    malloc_trim(0);
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    RefreshPreferenceData(false, session.objects());
}

int32_t CDravenorDatabase::NextAgentId() {
    std::lock_guard<std::mutex> lock(m_agentIdLock);
    return ++m_highestAgentId;
}

size_t CDravenorDatabase::CachedAgentCount() {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    return m_cache.size();
}

bool CDravenorDatabase::IsCached(int32_t agentId) {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    return m_cache.count(agentId) != 0;
}

std::shared_ptr<CAgentCacheEntry> CDravenorDatabase::FindEntry(int32_t agentId) {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    auto found = m_cache.find(agentId);
    return found == m_cache.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<CAgentCacheEntry>> CDravenorDatabase::Snapshot() {
    std::lock_guard<std::mutex> lock(m_cacheLock);
    std::vector<std::shared_ptr<CAgentCacheEntry>> entries;
    entries.reserve(m_cache.size());
    for (const auto& [agentId, entry] : m_cache) entries.push_back(entry);
    return entries;
}

CAgentHandle CDravenorDatabase::AddAgent(int32_t agentId, int32_t hipsStatus, int32_t ipsOpMode,
                                         int32_t versionId, int32_t upTime, uint32_t ipAddress,
                                         const std::string& computerName, int32_t udpPort,
                                         int32_t agentPackageTypeId, int32_t installTypeId) {
    std::string agentName;
    bool nameTaken = false;
    std::unique_ptr<CFacadeSession> session;
    CAgentHandle handle;
    try {
        session = std::make_unique<CFacadeSession>(OpenSession(SessionTypePersistentObject));
        const int32_t deployGroup = services().DefaultDeployGroup();
        {
            CPersistentKey versionKey(Row("Version"));
            versionKey.AddLong("VersionId", versionId);
            CQueryCursor version(session->objects(), Row("Version"));
            if (!version.Select(&versionKey)) versionId = 0;
        }

        agentName = m_names.Choose(computerName, agentId);
        nameTaken = true;
        const Preferences preferences = GetPreferences();

        auto record = std::make_unique<CAgentRecord>(Row("Agent"));
        record->SetLong("AgentId", agentId);
        record->SetText("AgentName", agentName);
        record->SetText("ComputerName", computerName);
        record->SetLong("VersionId", versionId);
        record->SetBit("HIPSStatus", hipsStatus != 0);
        record->SetLong("IPSOpMode", ipsOpMode);
        record->SetBit("NIPSStatus", false);
        record->SetBit("FirewallStatus", false);
        record->SetLong("FirewallOpMode", 0);
        record->SetLong("UpTime", upTime);
        record->SetLong("AgentPackageTypeId", agentPackageTypeId);
        record->SetLong("InstallTypeId", installTypeId);
        record->SetText("IP", DottedAddress(ipAddress));
        record->SetLong("LastRulesUID", 0);
        record->SetLong("ConfigModifiedOn", 0);
        record->SetBit("IsDeleted", false);
        record->SetLong("AgentState", 0);
        // The agent is calling in right now; without this the next disconnect pass would
        // mark a brand-new agent disconnected.
        record->SetLong("LastConnectionTime", static_cast<int32_t>(Now()));
        record->SetLong("IPSRequestedOpMode", preferences.InitialIPSOperatingMode);
        record->SetBit("HIPSRequestedStatus", preferences.InitialHIPSStatus);
        record->SetLong("UdpPort", udpPort);
        record->SetLong("VersionDeployGroupId", deployGroup);
        record->SetLong("RequestedAgentState", 1);
        if (versionId < 1500 || installTypeId >= 10) {
            record->SetLong("FirewallRequestedOpMode", 0);
            record->SetBit("NIPSRequestedStatus", false);
            record->SetBit("FirewallRequestedStatus", false);
            record->SetBit("IsFWNIPSEnabled", false);
        } else {
            record->SetLong("FirewallRequestedOpMode", preferences.InitialFWOperatingMode);
            record->SetBit("NIPSRequestedStatus", preferences.InitialNIPSStatus);
            record->SetBit("FirewallRequestedStatus", preferences.InitialFWStatus);
            record->SetBit("IsFWNIPSEnabled", true);
        }

        {
            CAgentRowObject row(record->rowType());
            record->WriteTo(row, false);
            CAttachment attached(row, session->objects());
            row.MarkNew();
            row.Insert(true);
            session->objects().Commit();
        }
        record->AcceptChanges();

        auto entry = std::make_shared<CAgentCacheEntry>(std::move(record));
        entry->lock().Acquire(AccessSharedB);
        handle = CAgentHandle(entry, AccessSharedB);
        std::lock_guard<std::mutex> lock(m_cacheLock);
        m_cache[agentId] = entry;
    } catch (const CException& failure) {
        handle = CAgentHandle();
        if (session) {
            try {
                session->objects().RollBack();
            } catch (const CException&) {
                // The session's end rolls back as well.
            }
        }
        if (nameTaken) m_names.Remove(agentName);
        DiagnosticRecord record(SeverityWarning, failure, "CDravenorDatabase::AddAgent");
        throw;
    }

    // The agent is stored: a failure to recompute the automatic values must not undo it.
    try {
        RefreshPreferenceData(false, session->objects());
    } catch (const CException& failure) {
        DiagnosticRecord record(SeverityWarning, failure, "CDravenorDatabase::AddAgent");
        record.AddDetail("AgentId", std::to_string(agentId));
        record.AddDetail(
            "Resolution",
            "Agent was added. However, automatic hearbeat & max. event latency were not updated.");
    }
    return handle;
}

CAgentHandle CDravenorDatabase::GetAgent(int32_t agentId, int32_t lockKind) {
    std::shared_ptr<CAgentCacheEntry> entry = FindEntry(agentId);
    // The map's mutex is not held while waiting: a remover holding the record needs it.
    if (entry && entry->lock().Acquire(lockKind)) {
        if (!entry->Removed.load()) return CAgentHandle(std::move(entry), lockKind);
        entry->lock().Release(lockKind);
    }
    throw CDatabaseInvalidAgentId(
        "CDravenorDatabase::GetAgent(): possibly incorrect AgentId not found in cache.", agentId);
}

void CDravenorDatabase::UpdateAgent(CAgentRecord& record) {
    for (int32_t attempt = 1;; ++attempt) {
        try {
            CFacadeSession session = OpenSession(SessionTypePersistentObject);
            uint64_t stamp = 0;
            {
                CAgentRowObject row(record.rowType());
                record.WriteTo(row, false);
                row.AcceptChanges();  // the stored state; the UPDATE names the changed columns only
                stamp = record.WriteTo(row, true);
                CAttachment attached(row, session.objects());
                row.Save(true, &session.objects());
                session.objects().Commit();
            }
            record.AcceptChanges(stamp);
            return;
        } catch (const CException& failure) {
            if (attempt > 1 || failure.message().find(" state code: 23000") == std::string::npos) throw;
            DiagnosticRecord warning(SeverityWarning, failure, "CDravenorDatabase::UpdateAgent");
            warning.AddDetail("VersionId", "Associated VersionId %d may be invalid.",
                              record.GetLong("VersionId"));
            warning.AddDetail("AgentId", std::to_string(record.agentId()));
            warning.AddDetail(
                "Resolution",
                "The server will ignore the invalid version. Agent should request proper version based "
                "on its version deployment group.");
            warning.Log();
            record.SetNull("VersionId");
        }
    }
}

void CDravenorDatabase::SyncCache(CAgentCacheEntry& entry) {
    CAgentRecordLock& lock = entry.lock();
    lock.Acquire(AccessExclusiveA);
    struct Release {
        CAgentRecordLock& lock;
        ~Release() { lock.Release(AccessExclusiveA); }
    } release{lock};

    CAgentRecord& record = entry.record();
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    CQueryCursor cursor(session.objects(), record.rowType());
    CPersistentKey key(record.rowType());
    key.AddLong("AgentId", record.agentId());
    if (!cursor.Select(&key))
        throw CDatabaseFetchDataException("CDravenorDatabase::SyncCache: agent fetch failed", 0);
    const std::string previousName = record.GetString("AgentName");
    record.LoadFrom(cursor.Row());
    // The console may have renamed the agent: the name set follows, or the old name would
    // stay taken for good and the new one could be given to another agent.
    const std::string name = record.GetString("AgentName");
    if (name != previousName) {
        m_names.Remove(previousName);
        m_names.Insert(name);
    }
}

bool CDravenorDatabase::RemoveCachedAgent(int32_t agentId, bool deleteRow) {
    CScopedLock facade(m_facadeLock);
    std::shared_ptr<CAgentCacheEntry> entry = FindEntry(agentId);
    if (!entry) return false;
    entry->lock().Acquire(AccessExclusiveBoth);
    CAgentHandle held(entry, AccessExclusiveBoth);
    if (entry->Removed.load()) return false;
    CAgentRecord& record = entry->record();

    try {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        CAgentRowObject row(record.rowType());
        record.WriteTo(row, false);
        row.AcceptChanges();
        row.SetBit("IsDeleted", true);
        CAttachment attached(row, session.objects());
        row.Save(true, &session.objects());
        session.objects().Commit();
    } catch (const CException& failure) {
        DiagnosticRecord error(SeverityError, failure, "CDravenorDatabase::RemoveAgent");
        error.AddDetail("AgentId", std::to_string(agentId));
        error.AddDetail("Resolution", "Agent was not removed.");
        return false;
    }

    entry->Removed = true;
    {
        std::lock_guard<std::mutex> lock(m_cacheLock);
        m_cache.erase(agentId);
    }
    m_names.Remove(record.GetString("AgentName"));

    try {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        CPersistentKey notifications(Row("NotifyServer"));
        notifications.AddLong("AgentId", agentId);
        if (!notifications.Delete(session.objects())) {
            throw CDatabaseQueryExecuteException(
                "CDravenorDatabase::RemoveAgent: deleting notifications failed", agentId);
        }
        if (deleteRow) {
            CPersistentKey row(record.rowType());
            row.AddLong("AgentId", agentId);
            if (!row.Delete(session.objects())) {
                throw CDatabaseQueryExecuteException(
                    "CDravenorDatabase::RemoveAgent: deleting the agent failed", agentId);
            }
        }
        // Committed before the preference refresh, whose failure must not bring the
        // deleted notifications back to name an agent that is gone.
        session.objects().Commit();
    } catch (const CException& failure) {
        DiagnosticRecord warning(SeverityWarning, failure, "CDravenorDatabase::RemoveAgent");
        warning.AddDetail("AgentId", std::to_string(agentId));
        warning.AddDetail("Resolution",
                          "Agent was successfully removed. However, its notifications were not deleted.");
    }
    try {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        RefreshPreferenceData(false, session.objects());
    } catch (const CException& failure) {
        DiagnosticRecord warning(SeverityWarning, failure, "CDravenorDatabase::RemoveAgent");
        warning.AddDetail("AgentId", std::to_string(agentId));
        warning.AddDetail(
            "Resolution",
            "Agent was successfully removed. However, automatic hearbeat & max. event latency were not "
            "updated.");
    }
    return true;
}

void CDravenorDatabase::RemoveAgent(int32_t agentId, bool deleteRow) {
    RemoveCachedAgent(agentId, deleteRow);
}

// ---------------------------------------------------------------- preferences and types

CDravenorDatabase::Preferences CDravenorDatabase::GetPreferences() {
    std::lock_guard<std::mutex> lock(m_preferencesLock);
    return m_preferences;
}

void CDravenorDatabase::RefreshPreferenceData(bool readOnly) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    RefreshPreferenceData(readOnly, session.objects(), true);
}

void CDravenorDatabase::RefreshPreferenceData(bool readOnly, CPersistentObjectSession& session, bool force) {
    std::unique_lock<std::mutex> writing(m_refreshLock, std::defer_lock);
    if (!readOnly) writing.lock();
    uint32_t recommendedHeartbeat = 0;
    uint32_t recommendedLatency = 0;
    if (!readOnly) {
        const int64_t agents = static_cast<int64_t>(CachedAgentCount());
        recommendedHeartbeat = static_cast<uint32_t>(agents * configuration().HeartBeatFactor() / 1000 + 10);
        recommendedLatency =
            static_cast<uint32_t>(agents * configuration().MaxEventLatencyFactor() / 1000 + 5);
        std::lock_guard<std::mutex> lock(m_preferencesLock);
        if (!force && recommendedHeartbeat == m_writtenHeartbeat && recommendedLatency == m_writtenLatency)
            return;
    }

    CQueryCursor cursor(session, Row("AgentPreference"));
    if (!cursor.Select()) {
        throw CDatabaseFetchDataException(
            "CDravenorDatabase::RefreshPreferenceData: failed fetching Preference row", 0);
    }
    const APersistentObject& row = cursor.Row();
    Preferences read;
    read.IsServerTriggerEnabled = row.GetBit("IsServerTriggerEnabled");
    read.IsManualHeartbeat = row.GetBit("IsManualHeartbeat");
    read.IsManualMaxEventLatency = row.GetBit("IsManualMaxEventLatency");
    read.InitialHIPSStatus = row.GetLong("InitialHIPSStatus") != 0;
    read.InitialIPSOperatingMode = row.GetLong("InitialIPSOperatingMode");
    read.InitialNIPSStatus = row.GetLong("InitialNIPSStatus") != 0;
    read.InitialFWStatus = row.GetLong("InitialFWStatus") != 0;
    read.InitialFWOperatingMode = row.GetLong("InitialFWOperatingMode");
    read.HeartbeatFrequency = static_cast<uint32_t>(row.GetLong("HeartbeatFrequency"));
    read.RecommendedHeartbeatFrequency = static_cast<uint32_t>(row.GetLong("RecommendedHeartbeatFrequency"));
    read.MaxEventLatency = static_cast<uint32_t>(row.GetLong("MaxEventLatency"));
    read.RecommendedMaxEventLatency = static_cast<uint32_t>(row.GetLong("RecommendedMaxEventLatency"));
    read.OSGroupRefreshRate = row.GetLong("OSGroupRefreshRate");

    if (readOnly) {
        session.RollBack();
    } else {
        APersistentObject* changed = cursor.Current();  // owned by the session
        changed->SetLong("RecommendedHeartbeatFrequency", static_cast<int32_t>(recommendedHeartbeat),
                         &session);
        read.RecommendedHeartbeatFrequency = recommendedHeartbeat;
        if (!read.IsManualHeartbeat) {
            changed->SetLong("HeartbeatFrequency", static_cast<int32_t>(recommendedHeartbeat), &session);
            read.HeartbeatFrequency = recommendedHeartbeat;
        }
        changed->SetLong("RecommendedMaxEventLatency", static_cast<int32_t>(recommendedLatency), &session);
        read.RecommendedMaxEventLatency = recommendedLatency;
        if (!read.IsManualMaxEventLatency) {
            changed->SetLong("MaxEventLatency", static_cast<int32_t>(recommendedLatency), &session);
            read.MaxEventLatency = recommendedLatency;
        }
        changed->Save(true, &session);
        session.Commit();
    }
    {
        std::lock_guard<std::mutex> lock(m_preferencesLock);
        m_preferences = read;
        if (!readOnly) {
            m_writtenHeartbeat = recommendedHeartbeat;
            m_writtenLatency = recommendedLatency;
        }
    }
    services().SetDirectoryGatewayPeriod(read.OSGroupRefreshRate);
}

void CDravenorDatabase::RefreshPackageTypes() {
    CScopedLock facade(m_facadeLock);
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    std::map<int32_t, int32_t> packageTypes;
    std::set<int32_t> installTypes;
    {
        CQueryCursor cursor(session.objects(), Row("AgentPackageType"));
        for (bool more = cursor.Select(); more; more = cursor.Next()) {
            packageTypes[cursor.Row().GetLong("AgentPackageTypeId")] =
                cursor.Row().GetLong("SignatureTypeId");
        }
    }
    {
        CQueryCursor cursor(session.objects(), Row("InstallType"));
        for (bool more = cursor.Select(); more; more = cursor.Next()) {
            installTypes.insert(cursor.Row().GetLong("InstallTypeId"));
        }
    }
    std::lock_guard<std::mutex> lock(m_typesLock);
    m_packageTypes.swap(packageTypes);
    m_installTypes.swap(installTypes);
}

bool CDravenorDatabase::IsValidPackageType(int32_t agentPackageTypeId, int32_t installTypeId) {
    std::lock_guard<std::mutex> lock(m_typesLock);
    if (m_installTypes.count(installTypeId) == 0) return false;
    return m_packageTypes.count(agentPackageTypeId) != 0;
}

int32_t CDravenorDatabase::SignatureTypeOf(int32_t agentPackageTypeId) {
    std::lock_guard<std::mutex> lock(m_typesLock);
    auto found = m_packageTypes.find(agentPackageTypeId);
    return found == m_packageTypes.end() ? 0 : found->second;
}

int32_t CDravenorDatabase::InitVersionInfo() {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    CPersistentKey key(Row("VersionDeployGroup"));
    key.AddLong("VersionDeployGroupId", 1);
    CQueryCursor cursor(session.objects(), Row("VersionDeployGroup"));
    if (!cursor.Select(&key)) {
        throw CDatabaseFetchDataException(
            "CDravenorDatabase::InitVersionInfo: Default VersionDeployGroup missing", 0);
    }
    return cursor.Row().GetLong("VersionId");
}

// ---------------------------------------------------------------- housekeeping

void CDravenorDatabase::MarkDisconnectedAgents(int64_t now) {
    const int64_t cutoff = now - 2 * static_cast<int64_t>(GetPreferences().HeartbeatFrequency);
    std::vector<std::shared_ptr<CAgentCacheEntry>> marked;
    {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        CScopedLock facade(m_facadeLock);
        std::vector<std::unique_ptr<CAgentRowObject>> rows;
        std::vector<std::unique_ptr<CAttachment>> attachments;
        std::vector<CAgentHandle> held;  // marked records stay exclusive until the cache learns the state
        for (const std::shared_ptr<CAgentCacheEntry>& entry : Snapshot()) {
            // A record some handler holds belongs to an agent that is talking to us now.
            if (!entry->lock().Acquire(AccessExclusiveBoth, 0)) continue;
            CAgentHandle handle(entry, AccessExclusiveBoth);
            if (entry->Removed.load()) continue;
            const CAgentRecord& record = entry->record();
            const int32_t agentId = record.agentId();
            int32_t state = record.GetLong("AgentState");
            if (state == 1 && !record.GetBit("HIPSStatus")) state = 0;
            if (state == 3) {
                if (record.GetLong("RequestedAgentState") == 2) QueueUninstalledAgent(agentId, cutoff);
            } else if (state != 2) {
                const int64_t lastConnection = static_cast<uint32_t>(record.GetLong("LastConnectionTime"));
                if (lastConnection < cutoff && !services().IsDownloadingVersion(agentId)) {
                    rows.push_back(std::make_unique<CAgentRowObject>(record.rowType()));
                    CAgentRowObject& row = *rows.back();
                    record.WriteTo(row, false);
                    row.AcceptChanges();
                    row.SetLong("AgentState", 3);
                    attachments.push_back(std::make_unique<CAttachment>(row, session.objects()));
                    row.Save(true, &session.objects());
                    marked.push_back(entry);
                    held.push_back(std::move(handle));
                }
            }
        }
        session.objects().Commit();
        for (const std::shared_ptr<CAgentCacheEntry>& entry : marked)
            entry->record().StoreLong("AgentState", 3);
    }
    for (const std::shared_ptr<CAgentCacheEntry>& entry : marked) {
        services().WriteSystemEvent(kSystemEventAgentDisconnected, entry->record().agentId(), {});
    }
}

void CDravenorDatabase::QueueUninstalledAgent(int32_t agentId, int64_t time) {
    std::lock_guard<std::mutex> lock(m_queueLock);
    // An agent asking to be uninstalled repeats that at every call: keep its first time.
    for (const auto& queued : m_uninstallQueue) {
        if (queued.second == agentId) return;
    }
    m_uninstallQueue.emplace_back(time, agentId);
}

size_t CDravenorDatabase::UninstallQueueLength() {
    std::lock_guard<std::mutex> lock(m_queueLock);
    return m_uninstallQueue.size();
}

void CDravenorDatabase::RemoveUninstalledAgents(int64_t now) {
    const int64_t wait = 2 * static_cast<int64_t>(GetPreferences().HeartbeatFrequency);
    for (;;) {
        int32_t agentId = 0;
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            if (m_uninstallQueue.empty() || now - m_uninstallQueue.front().first < wait) return;
            agentId = m_uninstallQueue.front().second;
        }
        const bool removed = RemoveCachedAgent(agentId, false);
        {
            std::lock_guard<std::mutex> lock(m_queueLock);
            m_uninstallQueue.pop_front();
        }
        if (removed) services().WriteSystemEvent(kSystemEventAgentRemoved, agentId, {});
    }
}

void CDravenorDatabase::SetAgentApplications(int32_t agentId,
                                             const std::vector<AgentApplication>& applications) {
    char text[160];
    std::snprintf(text, sizeof text, "Delete From AgentApplication Where AgentId=%d;", agentId);
    std::string sql = text;
    for (const AgentApplication& application : applications) {
        sql += "Insert Into AgentApplication (AgentID,IsActive,Application) VALUES (";
        std::snprintf(text, sizeof text, "%d,%d,'", agentId, application.isActive);
        sql += text;
        sql += SqlEscape(application.application) + "');";
    }
    std::snprintf(text, sizeof text, "UPDATE Agent SET _versionNo = _versionNo where AgentId=%d;", agentId);
    sql += text;

    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    session.Statement()->ExecuteStatement(sql);
    session.objects().Commit();
}

std::string CDravenorDatabase::GetAgentVersionFileName(int32_t versionId, int32_t agentPackageTypeId) {
    CFacadeSession session = OpenSession(SessionTypeAutoCommit);
    std::unique_ptr<CWinDatabaseStatement> statement(session.plain().CreateStatement(CursorForwardOnly));
    const SQLHSTMT handle = statement->Handle();
    SQLINTEGER version = versionId;
    SQLINTEGER packageType = agentPackageTypeId;
    SQLLEN versionLength = sizeof version;
    SQLLEN packageLength = sizeof packageType;
    Odbc().BindParameter(handle, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &version, sizeof version,
                         &versionLength);
    Odbc().BindParameter(handle, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &packageType,
                         sizeof packageType, &packageLength);
    static const char kSql[] = "SELECT FileName FROM AgentVersion WHERE VersionId=? AND AgentPackageTypeID=?";
    const SQLRETURN executed = Odbc().ExecDirect(handle, (SQLCHAR*)kSql, SQL_NTS);
    if (executed != SQL_SUCCESS && executed != SQL_SUCCESS_WITH_INFO) {
        throw CDatabaseQueryExecuteException(
            "CDravenorDatabase::GetAgentVersionFileName: SQLExecDirect failed" +
                DiagnosticText(SQL_HANDLE_STMT, handle),
            versionId);
    }
    if (!statement->Fetch()) return "";
    char fileName[1026] = {};
    SQLLEN indicator = 0;
    const SQLRETURN got = Odbc().GetData(handle, 1, SQL_C_CHAR, fileName, sizeof fileName, &indicator);
    if ((got != SQL_SUCCESS && got != SQL_SUCCESS_WITH_INFO) || indicator == SQL_NULL_DATA) return "";
    return fileName;
}

void CDravenorDatabase::PurgeDeletedVersionFiles() {
    try {
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        std::vector<std::string> files;
        {
            std::unique_ptr<CSqlStatement> statement = session.Statement();
            statement->ExecuteStatement(
                "select FileName from AgentVersion where versionid not in (select versionID from Version) ");
            CDBResultSet rows(statement->Handle());
            while (rows.next()) files.push_back(rows.getString(1, 260));
        }
        for (const std::string& file : files) {
            if (!file.empty()) KorvaneCommon::Sys().unlink(file.c_str());  // failures ignored
        }
        session.Statement()->ExecuteStatement(
            "delete from AgentVersion where versionid not in (select versionID from Version) ");
        session.objects().Commit();
    } catch (const CDatabaseException& failure) {
        DiagnosticRecord error(SeverityError, failure, "CDravenorDatabase::PurgeDeletedVersionFiles");
    }
}

namespace {

// Runs a statement with the AgentId as its one integer parameter and commits.
void ExecuteForAgent(CFacadeSession& session, const char* sql, int32_t agentId) {
    std::unique_ptr<CSqlStatement> statement = session.Statement();
    SQLINTEGER value = agentId;
    SQLLEN length = sizeof value;
    Odbc().BindParameter(statement->Handle(), 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &value,
                         sizeof value, &length);
    statement->ExecuteStatement(sql);
    session.objects().Commit();
}

}  // namespace

void CDravenorDatabase::MarkNotificationsInformed(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    ExecuteForAgent(session, "UPDATE NotifyServer SET isInformed=1 Where AgentId=? and isRead=1", agentId);
}

void CDravenorDatabase::DeleteInformedNotifications(int32_t agentId) {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    ExecuteForAgent(session, "DELETE FROM NotifyServer WHERE AgentId=? and isRead=1 and isInformed=1",
                    agentId);
}

void CDravenorDatabase::ResetNotifications() {
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    session.Statement()->ExecuteStatement("UPDATE NotifyServer SET isRead=0, isInformed=0");
    session.objects().Commit();
}

}  // namespace KorvaneConsole
