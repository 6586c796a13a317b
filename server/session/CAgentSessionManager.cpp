/*
 * Builds the agent listener. Channel settings come from the configuration, and the constructor
 * sizes and initialises the secure-session manager from them. The most recently constructed
 * manager is published in a process-wide atomic pointer that Instance reads. The destructor stops
 * the listener and the workers before uninitialising the secure sessions those workers use. Each
 * worker is an agent session holding a reference to the manager's context.
 */
#include "server/session/CAgentSessionManager.h"

#include <algorithm>
#include <atomic>

#include "common/CConfiguration.h"
#include "common/CSecuredSocket.h"
#include "database/CDravenorDatabase.h"
#include "server/session/CAgentSession.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
std::atomic<CAgentSessionManager*> g_instance{nullptr};
}  // namespace

CAgentSessionManager::ChannelSettings CAgentSessionManager::ConfiguredChannel(const HandlerContext& context) {
    CConfiguration& configuration = CConfiguration::Instance();
    ChannelSettings settings{configuration.InstallPath() + "/privatekey", configuration.SeccomTimeout(),
                             configuration.PersistentKeyValidTime(), configuration.PersistentKeyVariance()};
    settings.limits.SetDeadlines(configuration.SeccomTimeout());
    // Values below one are raised to one, so a zero or negative setting still allows one
    // connection or handshake.
    settings.limits.maxConnections = std::max(configuration.MaxConnections(), 1);
    settings.limits.maxHandshakesPerAddress = std::max(configuration.MaxHandshakesPerAddress(), 1);
    // A positive MaxCachedSessions is used as it stands, even below the default. Otherwise, when
    // there is a database facade, the limit is twice its cached agents but never less than the
    // default. For example, 300 agents give the larger of the default and 600.
    if (const int32_t configured = configuration.MaxCachedSessions(); configured > 0) {
        settings.cacheLimit = size_t(configured);
    } else if (context.facade != nullptr) {
        // Room for every agent's session and as many again.
        settings.cacheLimit = std::max(settings.cacheLimit, 2 * context.facade->CachedAgentCount());
    }
    return settings;
}

CAgentSessionManager::CAgentSessionManager(uint16_t port, int32_t workerCount, const HandlerContext& context)
    : CAgentSessionManager(port, workerCount, ConfiguredChannel(context), context) {}

CAgentSessionManager::CAgentSessionManager(uint16_t port, int32_t workerCount, const ChannelSettings& channel,
                                           const HandlerContext& context)
    : ASessionManager(port, workerCount, channel.limits), m_context(context) {
    m_secureSessions.SetCacheLimit(channel.cacheLimit);
    m_secureSessions.Initialize(channel.privateKeyPath, channel.waitLimitSeconds,
                                uint32_t(channel.persistentKeyValidTime),
                                uint32_t(channel.persistentKeyVariance));
    g_instance.store(this);
}

CAgentSessionManager::~CAgentSessionManager() {
    // Workers must be gone before the secure sessions they use.
    Stop(2000);
    StopWorkers(5000);
    CAgentSessionManager* self = this;
    // The pointer is cleared only if it still names this manager, so a manager published after
    // this one stays visible.
    g_instance.compare_exchange_strong(self, nullptr);
    m_secureSessions.Uninitialize();
}

CAgentSessionManager* CAgentSessionManager::Instance() {
    return g_instance.load();
}

std::unique_ptr<CSocket> CAgentSessionManager::CreateListeningSocket() {
    return std::make_unique<CSecuredSocket>();
}

std::vector<std::unique_ptr<ASession>> CAgentSessionManager::CreateWorkers(int32_t count) {
    std::vector<std::unique_ptr<ASession>> workers;
    for (int32_t i = 0; i < count; ++i) {
        workers.push_back(std::make_unique<CAgentSession>(m_context));
    }
    return workers;
}

}  // namespace KorvaneConsole
