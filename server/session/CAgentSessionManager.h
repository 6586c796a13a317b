// CAgentSessionManager: the agent protocol listener. Every connection it accepts is a
// secured socket, served by a CAgentSession worker after the secured handshake. It owns
// the server side of the secured channel (CServerSessionManager), initialised from the
// private key of the installation directory and the channel settings when the manager
// is built; a missing or unreadable key fails the construction. Its workers log handshake
// and framing failures through one CNetworkRecordLimiter on the context's clock.
//
// Thread-safety: as ASessionManager. The secure-session manager synchronises itself and
// is shared by all workers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/CServerSessionManager.h"
#include "server/handlers/HandlerContext.h"
#include "server/session/ASessionManager.h"
#include "server/session/CNetworkRecordLimiter.h"

namespace KorvaneConsole {

class CAgentSessionManager : public ASessionManager {
public:
    // The secured channel's settings; the configuration supplies them in the server.
    struct ChannelSettings {
        std::string privateKeyPath;
        int32_t waitLimitSeconds;
        int32_t persistentKeyValidTime;
        int32_t persistentKeyVariance;
        size_t cacheLimit = KorvaneCommon::CServerSessionManager::DefaultCacheLimit;
        FrontEndLimits limits = {};
    };
    // From the configuration: <InstallPath>/privatekey, SeccomTimeout (also every deadline
    // of the front end), PersistentKeyValidTime, PersistentKeyVariance, MaxConnections,
    // MaxHandshakesPerAddress, and the session cache's limit: MaxCachedSessions, or else
    // twice the agents the context's database knows (at least the default limit).
    static ChannelSettings ConfiguredChannel(const HandlerContext& context);

    // The handlers of its workers get the given context (none: an empty one).
    CAgentSessionManager(uint16_t port, int32_t workerCount, const HandlerContext& context = {});
    CAgentSessionManager(uint16_t port, int32_t workerCount, const ChannelSettings& channel,
                         const HandlerContext& context = {});
    ~CAgentSessionManager() override;

    // The process's agent listener, or none before one was built (its secure-session
    // manager is what the session loop shares).
    static CAgentSessionManager* Instance();

    KorvaneCommon::CServerSessionManager& secureSessions() { return m_secureSessions; }
    const HandlerContext& context() const { return m_context; }

protected:
    std::unique_ptr<KorvaneCommon::CSocket> CreateListeningSocket() override;
    std::vector<std::unique_ptr<ASession>> CreateWorkers(int32_t count) override;
    KorvaneCommon::CServerSessionManager* SecureSessions() override { return &m_secureSessions; }
    CNetworkRecordLimiter* RecordLimiter() override { return &m_records; }
    KorvaneCommon::AClock& Clock() override { return *m_context.clock; }

private:
    KorvaneCommon::CServerSessionManager m_secureSessions;
    const HandlerContext m_context;
    CNetworkRecordLimiter m_records{*m_context.clock};  // shared by the front end and the workers
};

}  // namespace KorvaneConsole
