/*
 * Keeps the preference row cached and maintains its recommended heartbeat and event latency. A
 * read-only refresh selects the row, rolls back and stores it. A writing refresh runs under
 * m_refreshLock: it computes both values from the agent count and the configuration's factors, and
 * it returns early when unforced and unchanged. Otherwise it updates the row through the
 * statement's current object, commits, and stores the row together with the written values. Both
 * paths end by passing OSGroupRefreshRate to the services.
 */
#include "database/facade/PreferenceCache.h"

#include "common/CConfiguration.h"
#include "database/CPersistentObjectSession.h"
#include "database/DatabaseExceptions.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

using KorvaneCommon::MutexLock;

namespace {

// The preference row's columns; the statement stays on the row.
Facade::Preferences FetchRow(CBoundStatement& preference) {
    // With no key every row is selected, and the first one is taken as the preference row.
    preference.Select();
    if (!preference.Next()) {
        // An empty table raises a fetch exception rather than producing default preferences.
        throw CDatabaseFetchDataException(
            "CDravenorDatabase::RefreshPreferenceData: failed fetching Preference row", 0);
    }
    const APersistentObject& row = preference.Row();
    Facade::Preferences read;
    read.IsServerTriggerEnabled = row.GetBit("IsServerTriggerEnabled");
    read.IsManualHeartbeat = row.GetBit("IsManualHeartbeat");
    read.IsManualMaxEventLatency = row.GetBit("IsManualMaxEventLatency");
    read.InitialHIPSStatus = row.GetLong("InitialHIPSStatus") != 0;
    read.InitialIPSOperatingMode = row.GetLong("InitialIPSOperatingMode");
    read.InitialNIPSStatus = row.GetLong("InitialNIPSStatus") != 0;
    read.InitialFWStatus = row.GetLong("InitialFWStatus") != 0;
    read.InitialFWOperatingMode = row.GetLong("InitialFWOperatingMode");
    // The cast is modular, so a stored -1 becomes 4294967295.
    read.HeartbeatFrequency = static_cast<uint32_t>(row.GetLong("HeartbeatFrequency"));
    read.RecommendedHeartbeatFrequency = static_cast<uint32_t>(row.GetLong("RecommendedHeartbeatFrequency"));
    read.MaxEventLatency = static_cast<uint32_t>(row.GetLong("MaxEventLatency"));
    read.RecommendedMaxEventLatency = static_cast<uint32_t>(row.GetLong("RecommendedMaxEventLatency"));
    read.OSGroupRefreshRate = row.GetLong("OSGroupRefreshRate");
    return read;
}

}  // namespace

CPreferenceCache::CPreferenceCache(CFacadeContext& context, std::function<size_t()> agentCount)
    : m_context(context), m_agentCount(std::move(agentCount)) {}

Facade::Preferences CPreferenceCache::Get() {
    MutexLock lock(m_preferencesLock);
    return m_preferences;
}

void CPreferenceCache::Refresh(bool readOnly) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    // force is true here, so the public single-argument refresh always reaches the row.
    Refresh(readOnly, session, true);
}

void CPreferenceCache::Refresh(bool readOnly, const CFacadeSession& session, bool force) {
    if (readOnly) {
        Read(session);
    } else {
        Write(session, force);
    }
}

void CPreferenceCache::Read(const CFacadeSession& session) {
    CBoundStatement preference(session, m_context.Row("AgentPreference"));
    const Facade::Preferences read = FetchRow(preference);
    // Nothing was changed, so the transaction is rolled back rather than committed.
    session.objects().RollBack();
    {
        MutexLock lock(m_preferencesLock);
        m_preferences = read;
    }
    // The services are called after m_preferencesLock is released.
    m_context.services().SetDirectoryGatewayPeriod(read.OSGroupRefreshRate);
}

void CPreferenceCache::Write(const CFacadeSession& session, bool force) {
    MutexLock writing(m_refreshLock);
    // The count is read once under m_refreshLock, so the values computed, written and remembered
    // all come from the same count.
    const int64_t agents = static_cast<int64_t>(m_agentCount());
    CConfiguration& configuration = m_context.configuration();
    // With 2000 agents and a factor of 30, this gives 2000*30/1000+10 = 70. The remainder of the
    // division is dropped, and agents being int64_t keeps the product at least 64-bit. Latency
    // uses +5 instead.
    const auto recommendedHeartbeat =
        static_cast<uint32_t>(agents * configuration.HeartBeatFactor() / 1000 + 10);
    const auto recommendedLatency =
        static_cast<uint32_t>(agents * configuration.MaxEventLatencyFactor() / 1000 + 5);
    {
        MutexLock lock(m_preferencesLock);
        // When unforced and both values match those last written, nothing is read or written and
        // the session is left as it was.
        if (!force && recommendedHeartbeat == m_writtenHeartbeat && recommendedLatency == m_writtenLatency)
            return;
    }

    CPersistentObjectSession& objects = session.objects();
    CBoundStatement preference(session, m_context.Row("AgentPreference"));
    Facade::Preferences read = FetchRow(preference);
    APersistentObject* changed = preference.Current();  // owned by the session
    // Each SetLong is given the session, so the change is recorded on it before Save.
    changed->SetLong("RecommendedHeartbeatFrequency", static_cast<int32_t>(recommendedHeartbeat), &objects);
    read.RecommendedHeartbeatFrequency = recommendedHeartbeat;
    // A heartbeat set by hand keeps its value; only its recommendation column changes.
    if (!read.IsManualHeartbeat) {
        changed->SetLong("HeartbeatFrequency", static_cast<int32_t>(recommendedHeartbeat), &objects);
        read.HeartbeatFrequency = recommendedHeartbeat;
    }
    changed->SetLong("RecommendedMaxEventLatency", static_cast<int32_t>(recommendedLatency), &objects);
    read.RecommendedMaxEventLatency = recommendedLatency;
    if (!read.IsManualMaxEventLatency) {
        changed->SetLong("MaxEventLatency", static_cast<int32_t>(recommendedLatency), &objects);
        read.MaxEventLatency = recommendedLatency;
    }
    // The cache and the remembered values are updated only after the commit succeeds, so a failure
    // keeps the old ones and the next refresh tries again.
    changed->Save(true, &objects);
    objects.Commit();
    {
        MutexLock lock(m_preferencesLock);
        m_preferences = read;
        m_writtenHeartbeat = recommendedHeartbeat;
        m_writtenLatency = recommendedLatency;
    }
    m_context.services().SetDirectoryGatewayPeriod(read.OSGroupRefreshRate);
}

}  // namespace KorvaneConsole
