#include "server/session/AgentServiceComponents.h"

#include "server/session/ActiveSessionCount.h"

namespace KorvaneConsole {

int32_t AgentServiceComponents::StartListener(uint16_t port, int32_t workerThreads) {
    // Building the manager loads the private key: a missing key raises here and becomes
    // the start status through the server's exception table.
    m_sessionManager = std::make_unique<CAgentSessionManager>(port, workerThreads, m_context);
    return m_sessionManager->Init();
}

void AgentServiceComponents::RaiseListenerPriority() {
    if (m_sessionManager) m_sessionManager->RaisePriority();
}

void AgentServiceComponents::StopListener(int32_t milliseconds) {
    if (m_sessionManager) m_sessionManager->Stop(milliseconds);
}

void AgentServiceComponents::WaitForWorkers(int32_t milliseconds) {
    if (m_sessionManager) m_sessionManager->StopWorkers(milliseconds);
}

void AgentServiceComponents::DestroySingletons() {
    m_sessionManager.reset();
}

int32_t AgentServiceComponents::ActiveSessionCount() {
    return KorvaneConsole::ActiveSessionCount::Get();
}

}  // namespace KorvaneConsole
