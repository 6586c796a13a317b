#include "database/facade/PreferenceCache.h"

#include "common/CConfiguration.h"
#include "database/CPersistentObjectSession.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

CPreferenceCache::CPreferenceCache(CFacadeContext& context, std::function<size_t()> agentCount)
    : m_context(context), m_agentCount(std::move(agentCount)) {}

Facade::Preferences CPreferenceCache::Get() {
    std::lock_guard<std::mutex> lock(m_preferencesLock);
    return m_preferences;
}

void CPreferenceCache::Refresh(bool readOnly) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    Refresh(readOnly, session, true);
}

void CPreferenceCache::Refresh(bool readOnly, const CFacadeSession& facadeSession, bool force) {
    CPersistentObjectSession& session = facadeSession.objects();
    std::unique_lock<std::mutex> writing(m_refreshLock, std::defer_lock);
    if (!readOnly) writing.lock();
    uint32_t recommendedHeartbeat = 0;
    uint32_t recommendedLatency = 0;
    if (!readOnly) {
        const int64_t agents = static_cast<int64_t>(m_agentCount());
        CConfiguration& configuration = m_context.configuration();
        recommendedHeartbeat = static_cast<uint32_t>(agents * configuration.HeartBeatFactor() / 1000 + 10);
        recommendedLatency = static_cast<uint32_t>(agents * configuration.MaxEventLatencyFactor() / 1000 + 5);
        std::lock_guard<std::mutex> lock(m_preferencesLock);
        if (!force && recommendedHeartbeat == m_writtenHeartbeat && recommendedLatency == m_writtenLatency)
            return;
    }

    CBoundStatement preference(facadeSession, m_context.Row("AgentPreference"));
    preference.Select();
    if (!preference.Next()) {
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
    read.HeartbeatFrequency = static_cast<uint32_t>(row.GetLong("HeartbeatFrequency"));
    read.RecommendedHeartbeatFrequency = static_cast<uint32_t>(row.GetLong("RecommendedHeartbeatFrequency"));
    read.MaxEventLatency = static_cast<uint32_t>(row.GetLong("MaxEventLatency"));
    read.RecommendedMaxEventLatency = static_cast<uint32_t>(row.GetLong("RecommendedMaxEventLatency"));
    read.OSGroupRefreshRate = row.GetLong("OSGroupRefreshRate");

    if (readOnly) {
        session.RollBack();
    } else {
        APersistentObject* changed = preference.Current();  // owned by the session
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
    m_context.services().SetDirectoryGatewayPeriod(read.OSGroupRefreshRate);
}

}  // namespace KorvaneConsole
