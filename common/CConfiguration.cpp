/*
 * Reads settings from the configuration store, creating one ARegistry per read, and caches a few
 * of them. Cached integers go through Cached, which uses an atomic slot with -1 as the
 * not-yet-read marker. The install path uses a flag and a string guarded by m_lock. Every other
 * getter reads the store at each call.
 */
#include "common/CConfiguration.h"

#include "common/ARegistry.h"

namespace KorvaneConsole {

CConfiguration& CConfiguration::Instance() {
    // Never destroyed: records may still be logged, and settings read, while the process ends.
    static CConfiguration* instance = new CConfiguration();
    return *instance;
}

int32_t CConfiguration::ReadInt(const char* name, int32_t defaultValue) {
    return ARegistry(name).readInt(defaultValue);
}

std::string CConfiguration::ReadStr(const char* name, const char* defaultValue) {
    return ARegistry(name).readStr(defaultValue);
}

int32_t CConfiguration::Cached(std::atomic<int32_t>& slot, const char* name, int32_t defaultValue) {
    int32_t value = slot.load();
    // Because -1 is the unread marker, a setting whose stored value is -1 is never cached and is
    // read again at every call.
    if (value == -1) {
        value = ReadInt(name, defaultValue);
        slot.store(value);
    }
    return value;
}

uint32_t CConfiguration::ErrorPolicy() const {
    // The value is converted to unsigned, keeping the bit pattern of the four per-severity policy
    // bytes.
    return static_cast<uint32_t>(ARegistry("ErrorPolicy").readInt());
}

std::string CConfiguration::InstallPath() {
    KorvaneCommon::MutexLock lock(m_lock);
    if (!m_installPathRead) {
        std::string path = ReadStr("InstallPath", ".");
        // Only one trailing separator is removed: "/opt/k//" becomes "/opt/k/", and "/" becomes
        // the empty string.
        if (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        m_installPath = std::move(path);
        m_installPathRead = true;
    }
    return m_installPath;
}

int32_t CConfiguration::ServerThreads() {
    return Cached(m_serverThreads, "ServerThreads", 40);
}
int32_t CConfiguration::TriggerWaitFactor() {
    return Cached(m_triggerWaitFactor, "TriggerWaitFactor", 2000);
}
int32_t CConfiguration::HeartBeatFactor() {
    return Cached(m_heartBeatFactor, "HeartBeatFactor", 58);
}
int32_t CConfiguration::MaxEventLatencyFactor() {
    return Cached(m_maxEventLatencyFactor, "MaxEventLatencyFactor", 5);
}
int32_t CConfiguration::UploadSizeLimit() const {
    return ReadInt("UploadSizeLimit", 50);
}
int32_t CConfiguration::UploadFileLimit() const {
    return ReadInt("UploadFileLimit", 100);
}
std::string CConfiguration::DataSourceName() const {
    return ReadStr("korvane4", "korvane4");
}
int32_t CConfiguration::PersistentKeyValidTime() const {
    return ReadInt("PersistentKeyValidTime", 0);
}
int32_t CConfiguration::PersistentKeyVariance() const {
    return ReadInt("PersistentKeyVariance", 0);
}
int32_t CConfiguration::SeccomTimeout() const {
    return ReadInt("SeccomTimeout", 30);
}
int32_t CConfiguration::NotifyServerPeriod() const {
    return ReadInt("NotifyServerPeriod", 5);
}
int32_t CConfiguration::DisconnectMarkerPeriod() const {
    return ReadInt("DisconnectMarkerPeriod", 300);
}
int32_t CConfiguration::StowmerePeriod() const {
    return ReadInt("StowmerePeriod", 86400);
}
uint16_t CConfiguration::ServerPort() const {
    // Only the low 16 bits are kept: a stored 70000 gives port 4464, and -1 gives 65535.
    return static_cast<uint16_t>(static_cast<uint32_t>(ReadInt("ServerPort", 5000)) & 0xFFFF);
}
std::string CConfiguration::ConsoleVersion() const {
    return ReadStr("ConsoleVersion", "5.");
}
std::string CConfiguration::InstallType() const {
    return ReadStr("InstallType", "Local");
}
int32_t CConfiguration::DatabaseTimeout() const {
    return ReadInt("DatabaseTimeout", 15);
}
int32_t CConfiguration::MaxCachedSessions() const {
    return ReadInt("MaxCachedSessions", 0);
}
int32_t CConfiguration::MaxConnections() const {
    return ReadInt("MaxConnections", 20000);
}
int32_t CConfiguration::MaxHandshakesPerAddress() const {
    return ReadInt("MaxHandshakesPerAddress", 64);
}

}  // namespace KorvaneConsole
