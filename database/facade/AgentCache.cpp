/*
 * Keeps an in-memory map of live agents and mirrors their changes to the Agent table. Load fills
 * the map and the name set from the rows not marked deleted. Add inserts a row and publishes the
 * entry already locked for its caller. Later work (Get, Update, Sync, Evict, the disconnect pass)
 * runs under each entry's record lock, while the map mutex guards only lookups and copies. The
 * AgentId counter starts at the table's highest id, read once at construction, and only grows.
 * Failures are rethrown after undoing the name reservation, retried once for a rejected VersionId,
 * or logged with an empty handle returned.
 */
#include "database/facade/AgentCache.h"

#include <arpa/inet.h>

#include <algorithm>

#include "common/DiagnosticRecord.h"
#include "database/CPersistentObjectSession.h"
#include "database/FormatText.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

using KorvaneCommon::MutexLock;

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityError;
using KorvaneCommon::SeverityWarning;

namespace {

// Converts an IPv4 address held in network byte order to dotted text. The zero-filled buffer
// leaves an empty string if inet_ntop writes nothing.
std::string DottedAddress(uint32_t networkOrderAddress) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrderAddress;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// Name width is the catalog's AgentName length when it is positive, capped at kMaxNameLength. A
// column of 20 gives 20 when the cap is larger. A missing field or a length of 0 gives the cap
// itself.
size_t NameLength(const ACatalog& catalog) {
    const FieldType* field = catalog.Get("Agent").FindField("AgentName");
    const size_t width =
        field && field->len > 0 ? static_cast<size_t>(field->len) : CAgentNameSet::kMaxNameLength;
    return std::min(width, CAgentNameSet::kMaxNameLength);
}

}  // namespace

// m_names is sized from the catalog before the body runs. Reading the highest id opens a session,
// so constructing the cache needs a reachable database.
CAgentCache::CAgentCache(CFacadeContext& context)
    : m_context(context), m_names(NameLength(context.catalog())), m_heartbeats(context) {
    ReadHighestAgentId();
}

CAgentCache::~CAgentCache() {
    MutexLock lock(m_cacheLock);
    m_cache.clear();
}

void CAgentCache::ReadHighestAgentId() {
    // Runs in an autocommit session of its own; nothing else is read or written here.
    CFacadeSession session = m_context.OpenSession(SessionTypeAutoCommit);
    CBoundStatement statement(session);
    statement.Run("SELECT MAX(AgentId) FROM Agent");
    // With no row the counter starts at 0, so the first NextAgentId returns 1.
    const int32_t highest = statement.Next() ? statement.Long(1) : 0;
    MutexLock lock(m_agentIdLock);
    m_highestAgentId = highest;
}

void CAgentCache::Load() {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    const RowType& agentType = m_context.Row("Agent");
    CPersistentKey notDeleted(agentType);
    notDeleted.Add("IsDeleted", CountedPtr<AbstractFieldValue>(new CBitFieldValue(false)));
    CBoundStatement agents(session, agentType);
    agents.Select(&notDeleted);
    // Rows are gathered in a local map while the query runs without the map mutex. They are merged
    // under the lock at the end, and an entry with the same AgentId is overwritten.
    std::map<int32_t, std::shared_ptr<CAgentCacheEntry>> loaded;
    while (agents.Next()) {
        auto record = std::make_unique<CAgentRecord>(agentType);
        record->LoadFrom(agents.Row());
        m_names.Insert(record->GetString("AgentName"));
        const int32_t agentId = record->agentId();
        loaded[agentId] = std::make_shared<CAgentCacheEntry>(std::move(record));
    }
    MutexLock lock(m_cacheLock);
    for (auto& [agentId, entry] : loaded) m_cache[agentId] = std::move(entry);
}

// Pre-increment under its own mutex. With the highest id at 17, concurrent callers receive 18, 19
// and so on, each once. Nothing here hands an id back, even when Add fails.
int32_t CAgentCache::NextAgentId() {
    MutexLock lock(m_agentIdLock);
    return ++m_highestAgentId;
}

size_t CAgentCache::Count() {
    MutexLock lock(m_cacheLock);
    return m_cache.size();
}

bool CAgentCache::IsCached(int32_t agentId) {
    MutexLock lock(m_cacheLock);
    return m_cache.count(agentId) != 0;
}

// Returns a shared reference, so the entry stays alive for the caller even if Evict erases it from
// the map meanwhile.
std::shared_ptr<CAgentCacheEntry> CAgentCache::Find(int32_t agentId) {
    MutexLock lock(m_cacheLock);
    auto found = m_cache.find(agentId);
    return found == m_cache.end() ? nullptr : found->second;
}

// Copies the entries under the mutex so a pass can walk them, and wait on their record locks, with
// the map released.
std::vector<std::shared_ptr<CAgentCacheEntry>> CAgentCache::Snapshot() {
    MutexLock lock(m_cacheLock);
    std::vector<std::shared_ptr<CAgentCacheEntry>> entries;
    entries.reserve(m_cache.size());
    for (const auto& [agentId, entry] : m_cache) entries.push_back(entry);
    return entries;
}

// The steps are ordered for the undo path. The name is reserved before the row is built, and
// nameTaken records that so the catch block frees it. The entry enters the map only after the
// commit, so no reader ever finds an agent whose row was not written.
CAgentHandle CAgentCache::Add(int32_t agentId, int32_t hipsStatus, int32_t ipsOpMode, int32_t versionId,
                              int32_t upTime, uint32_t ipAddress, const std::string& computerName,
                              int32_t udpPort, int32_t agentPackageTypeId, int32_t installTypeId,
                              const Facade::Preferences& preferences) {
    std::string agentName;
    bool nameTaken = false;
    std::unique_ptr<CFacadeSession> session;
    try {
        session = std::make_unique<CFacadeSession>(m_context.OpenSession(SessionTypePersistentObject));
        const int32_t deployGroup = m_context.services().DefaultDeployGroup();
        {
            CPersistentKey versionKey(m_context.Row("Version"));
            versionKey.AddLong("VersionId", versionId);
            CBoundStatement version(*session, m_context.Row("Version"));
            version.Select(&versionKey);
            // A VersionId with no Version row is stored as 0 instead.
            if (!version.Next()) versionId = 0;
        }

        agentName = m_names.Choose(computerName, agentId);
        nameTaken = true;

        auto record = std::make_unique<CAgentRecord>(m_context.Row("Agent"));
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
        record->SetLong("LastConnectionTime", static_cast<int32_t>(m_context.Now()));
        record->SetLong("IPSRequestedOpMode", preferences.InitialIPSOperatingMode);
        record->SetBit("HIPSRequestedStatus", preferences.InitialHIPSStatus);
        record->SetLong("UdpPort", udpPort);
        record->SetLong("VersionDeployGroupId", deployGroup);
        record->SetLong("RequestedAgentState", 1);
        // With VersionId below 1500, or InstallTypeId of 10 or more, the firewall and NIPS
        // requests are forced off and IsFWNIPSEnabled is false. For example, VersionId 1600 with
        // InstallTypeId 3 takes them from the preferences.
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
            // The record is copied into a fresh row, attached to the session's objects and
            // inserted as new. The transaction is committed before the record accepts its changes,
            // so AcceptChanges runs only after a successful commit.
            CAgentRowObject row(record->rowType());
            record->WriteTo(row, false);
            CAttachment attached(row, session->objects());
            row.MarkNew();
            row.Insert(true);
            session->objects().Commit();
        }
        record->AcceptChanges();

        auto entry = std::make_shared<CAgentCacheEntry>(std::move(record));
        // The lock is acquired before the entry is published in the map, so no other thread can
        // take the record before the caller has its handle.
        entry->lock().Acquire(AccessHandler);
        CAgentHandle handle(entry, AccessHandler);
        MutexLock lock(m_cacheLock);
        m_cache[agentId] = entry;
        return handle;
    } catch (const CException& failure) {
        // A rollback error is swallowed so that the original failure is the one rethrown.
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
}

// A missing entry, a failed Acquire, or an entry removed while waiting all end in
// CDatabaseInvalidAgentId.
CAgentHandle CAgentCache::Get(int32_t agentId, int32_t lockKind) {
    std::shared_ptr<CAgentCacheEntry> entry = Find(agentId);
    // The map's mutex is not held while waiting: a remover holding the record needs it.
    if (entry && entry->lock().Acquire(lockKind)) {
        // Evict sets Removed while holding the record exclusively, so once this lock is held the
        // flag is settled. If it is set, the lock is released before throwing.
        if (!entry->Removed.load()) return CAgentHandle(std::move(entry), lockKind);
        entry->lock().Release(lockKind);
    }
    throw Facade::CDatabaseInvalidAgentId(
        "CDravenorDatabase::GetAgent(): possibly incorrect AgentId not found in cache.", agentId);
}

void CAgentCache::Update(CAgentRecord& record) {
    // The value returned by Exclude is kept until Update returns, across the retry as well.
    const auto excluded = m_heartbeats.Exclude(record.agentId());
    for (int32_t attempt = 1;; ++attempt) {
        try {
            CFacadeSession session = m_context.OpenSession(SessionTypeAutoCommit);
            CAgentRowObject row(record.rowType());
            record.WriteTo(row, false);
            row.AcceptChanges();  // the stored state; the UPDATE names the changed columns only
            // The first WriteTo plus AcceptChanges set the row's baseline; this second write marks
            // what differs. UpdateText therefore names only the changed columns, and the returned
            // stamp is passed to the record's AcceptChanges.
            const uint64_t stamp = record.WriteTo(row, true);
            const std::string sql = row.UpdateText();
            // When nothing changed, no statement runs, but the record still accepts the stamp.
            if (!sql.empty()) {
                CSqlStatement statement(session.plain().Connection());
                statement.ExecuteStatement(sql);
            }
            record.AcceptChanges(stamp);
            return;
        } catch (const CException& failure) {
            // Only the first attempt retries, and only when the message carries SQLSTATE 23000. A
            // second failure, or any other error, propagates.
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
            // The next attempt writes VersionId as NULL through the same changed-column update.
            record.SetNull("VersionId");
        }
    }
}

void CAgentCache::UpdateStatus(CAgentRecord& record) {
    // Queue returns false when the batch does not take the change; the row is then written
    // directly.
    if (!m_heartbeats.Queue(record)) Update(record);
}

// The local Release struct frees the reload lock on every exit, including the throw when the
// agent's row is missing.
void CAgentCache::Sync(CAgentCacheEntry& entry) {
    CAgentRecordLock& lock = entry.lock();
    lock.Acquire(AccessReload);
    struct Release {
        CAgentRecordLock& lock;
        ~Release() { lock.Release(AccessReload); }
    } release{lock};

    CAgentRecord& record = entry.record();
    // The row may lag behind the heartbeat batch, whose writes wait meanwhile: the record
    // keeps the newer values.
    const auto held = m_heartbeats.HoldWrites();
    // Pending values are put back after LoadFrom. For example, a row showing UpTime 100 with 140
    // pending leaves 140 in the record.
    const std::optional<CHeartbeat> pending = m_heartbeats.Pending(record.agentId());
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    CPersistentKey key(record.rowType());
    key.AddLong("AgentId", record.agentId());
    CBoundStatement agent(session, record.rowType());
    agent.Select(&key);
    if (!agent.Next())
        throw CDatabaseFetchDataException("CDravenorDatabase::SyncCache: agent fetch failed", 0);
    // The name is captured before LoadFrom overwrites it, so a rename can be detected.
    const std::string previousName = record.GetString("AgentName");
    record.LoadFrom(agent.Row());
    if (pending) {
        record.StoreLong("LastConnectionTime", pending->lastConnectionTime);
        record.StoreLong("UpTime", pending->upTime);
    }
    // The console may have renamed the agent: the name set follows, or the old name would
    // stay taken for good and the new one could be given to another agent.
    const std::string name = record.GetString("AgentName");
    if (name != previousName) {
        m_names.Remove(previousName);
        m_names.Insert(name);
    }
}

CAgentHandle CAgentCache::Evict(int32_t agentId) {
    std::shared_ptr<CAgentCacheEntry> entry = Find(agentId);
    if (!entry) return CAgentHandle();
    entry->lock().Acquire(AccessRemoval);
    // The handle is built right after Acquire, so every early return releases the removal lock.
    // Only the final return passes it on to the caller.
    CAgentHandle held(entry, AccessRemoval);
    // Another Evict may have removed the entry while this one waited for the lock.
    if (entry->Removed.load()) return CAgentHandle();
    CAgentRecord& record = entry->record();

    try {
        CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
        CAgentRowObject row(record.rowType());
        // After AcceptChanges the row's only change is IsDeleted, so the save concerns that
        // column.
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
        // The entry stays cached and unmarked; the empty handle tells the caller that nothing was
        // removed.
        return CAgentHandle();
    }

    // Removed is set before the erase, so a Get that already found the entry and is waiting on its
    // lock sees the agent as gone.
    entry->Removed = true;
    {
        MutexLock lock(m_cacheLock);
        m_cache.erase(agentId);
    }
    m_names.Remove(record.GetString("AgentName"));
    return held;
}

// Runs inside the caller's session and transaction; committing is left to the caller.
bool CAgentCache::DeleteRow(const CFacadeSession& session, int32_t agentId) {
    CPersistentKey row(m_context.Row("Agent"));
    row.AddLong("AgentId", agentId);
    return row.Delete(session.objects());
}

// Every mark goes into one transaction committed at the end. The rows and attachments vectors keep
// each row alive until then. The handles keep the marked records exclusive until their cached
// copies are updated.
std::vector<int32_t> CAgentCache::MarkDisconnected(int64_t cutoff,
                                                   const std::function<void(int32_t)>& uninstallRequested) {
    std::vector<std::shared_ptr<CAgentCacheEntry>> marked;
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    std::vector<std::unique_ptr<CAgentRowObject>> rows;
    std::vector<std::unique_ptr<CAttachment>> attachments;
    std::vector<CAgentHandle> held;  // marked records stay exclusive until the cache learns the state
    for (const std::shared_ptr<CAgentCacheEntry>& entry : Snapshot()) {
        // A record some handler holds belongs to an agent that is talking to us now.
        if (!entry->lock().Acquire(AccessRemoval, 0)) continue;
        CAgentHandle handle(entry, AccessRemoval);
        if (entry->Removed.load()) continue;
        const CAgentRecord& record = entry->record();
        const int32_t agentId = record.agentId();
        int32_t state = record.GetLong("AgentState");
        // State 1 with HIPSStatus off counts as state 0, so such an agent can be marked like any
        // other.
        if (state == 1 && !record.GetBit("HIPSStatus")) state = 0;
        // An agent already in state 3 is only checked for an uninstall request; an agent in state
        // 2 is never marked.
        if (state == 3) {
            if (record.GetLong("RequestedAgentState") == 2) uninstallRequested(agentId);
        } else if (state != 2) {
            // The value is read through uint32_t, so a stored time above INT32_MAX compares as
            // positive. For example, -1 in the column reads as 4294967295.
            const int64_t lastConnection = static_cast<uint32_t>(record.GetLong("LastConnectionTime"));
            if (lastConnection < cutoff && !m_context.services().IsDownloadingVersion(agentId)) {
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
    // If Commit throws, no cached record has changed yet, and the handles release as the stack
    // unwinds.
    session.objects().Commit();
    std::vector<int32_t> agentIds;
    for (const std::shared_ptr<CAgentCacheEntry>& entry : marked) {
        // The cached copies take state 3 only after the commit, so they match the committed rows.
        entry->record().StoreLong("AgentState", 3);
        agentIds.push_back(entry->record().agentId());
    }
    return agentIds;
}

// Builds one SQL batch: delete all of the agent's application rows, insert each given one with its
// name escaped, then run an update that sets _versionNo to itself. The batch runs as a single text
// and is committed together. An empty list only clears the rows.
void CAgentCache::SetApplications(int32_t agentId,
                                  const std::vector<Facade::AgentApplication>& applications) {
    std::string sql = FormatText("Delete From AgentApplication Where AgentId=%d;", agentId);
    for (const Facade::AgentApplication& application : applications) {
        sql += FormatText("Insert Into AgentApplication (AgentID,IsActive,Application) VALUES (%d,%d,'",
                          agentId, application.isActive) +
               SqlEscape(application.application) + "');";
    }
    sql += FormatText("UPDATE Agent SET _versionNo = _versionNo where AgentId=%d;", agentId);

    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    CBoundStatement(session).Run(sql);
    session.objects().Commit();
}

Facade::AgentModes CAgentCache::Modes(int32_t agentId) {
    // The record is held in the handler kind only while the modes are copied. An agent that is not
    // cached throws as in Get.
    CAgentHandle agent = Get(agentId, AccessHandler);
    const CAgentRecord& record = agent.record();
    Facade::AgentModes modes;
    modes.IPSOpMode = record.GetLong("IPSOpMode");
    modes.IPSRequestedOpMode = record.GetLong("IPSRequestedOpMode");
    modes.FirewallOpMode = record.GetLong("FirewallOpMode");
    modes.FirewallRequestedOpMode = record.GetLong("FirewallRequestedOpMode");
    modes.NIPSStatus = record.GetBit("NIPSStatus");
    modes.NIPSRequestedStatus = record.GetBit("NIPSRequestedStatus");
    modes.FirewallStatus = record.GetBit("FirewallStatus");
    modes.FirewallRequestedStatus = record.GetBit("FirewallRequestedStatus");
    return modes;
}

}  // namespace KorvaneConsole
