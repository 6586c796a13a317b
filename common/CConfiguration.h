// CConfiguration: the server's settings, one read operation per setting.
//
// Every setting comes from the configuration store (ARegistry) and has a default that
// applies when the value is missing or unreadable; only ErrorPolicy has none and raises
// CRegistryException. Five settings are read once and kept for the life of the object
// (InstallPath, ServerThreads, TriggerWaitFactor, HeartBeatFactor,
// MaxEventLatencyFactor): changing them takes a restart. Every other setting is read
// again at each call, so a change takes effect at its next read.
//
// Thread-safety: every operation may be called from any thread. The cached integers are
// atomics written once from -1 to the value read; the cached install path is guarded by
// m_lock. Concurrent first reads read the same value and store the same result.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class CConfiguration {
public:
    CConfiguration() = default;
    virtual ~CConfiguration() = default;
    CConfiguration(const CConfiguration&) = delete;
    CConfiguration& operator=(const CConfiguration&) = delete;

    // The process's configuration object, created on first use and kept to process end.
    static CConfiguration& Instance();

    // One byte per severity (Fatal Error first): flag 1 log file, flag 4 database.
    // Raises CRegistryException when the value cannot be read.
    uint32_t ErrorPolicy() const;
    // Default "."; one trailing '/' or '\' is removed so callers can append "/name".
    std::string InstallPath();
    int32_t ServerThreads();          // default 40
    int32_t TriggerWaitFactor();      // default 2000, milliseconds per trigger
    int32_t HeartBeatFactor();        // default 58, per 1000 agents
    int32_t MaxEventLatencyFactor();  // default 5, per 1000 agents
    int32_t UploadSizeLimit() const;  // default 50, megabytes
    int32_t UploadFileLimit() const;  // default 100 files
    // The value "korvane4": the ODBC data source name, default "korvane4".
    std::string DataSourceName() const;
    int32_t PersistentKeyValidTime() const;  // default 0, seconds
    int32_t PersistentKeyVariance() const;   // default 0, seconds
    int32_t SeccomTimeout() const;           // default 30, seconds
    int32_t NotifyServerPeriod() const;      // default 5, seconds
    int32_t DisconnectMarkerPeriod() const;  // default 300, seconds
    int32_t StowmerePeriod() const;          // default 86400, seconds
    uint16_t ServerPort() const;             // default 5000; the low 16 bits of the value
    std::string ConsoleVersion() const;      // default "5."
    std::string InstallType() const;         // default "Local"
    // Time limit of every database call and connect, seconds (0: none). Default 15.
    int32_t DatabaseTimeout() const;
    // Cap on the cached secured-channel sessions; 0 (the default) lets the server derive
    // it from the number of agents it knows.
    int32_t MaxCachedSessions() const;
    // Open agent connections at most; one more is closed at once. Default 20000.
    int32_t MaxConnections() const;
    // Connections from one peer address still in the handshake at most. Default 64.
    int32_t MaxHandshakesPerAddress() const;

private:
    static int32_t ReadInt(const char* name, int32_t defaultValue);
    static std::string ReadStr(const char* name, const char* defaultValue);
    static int32_t Cached(std::atomic<int32_t>& slot, const char* name, int32_t defaultValue);

    KorvaneCommon::Mutex m_lock;
    bool m_installPathRead GUARDED_BY(m_lock) = false;
    std::string m_installPath GUARDED_BY(m_lock);
    std::atomic<int32_t> m_serverThreads{-1};
    std::atomic<int32_t> m_triggerWaitFactor{-1};
    std::atomic<int32_t> m_heartBeatFactor{-1};
    std::atomic<int32_t> m_maxEventLatencyFactor{-1};
};

}  // namespace KorvaneConsole
