// AgentServiceComponents: the agent protocol service's part of the running server. The
// server's start operation opens the listener through it (building the session manager
// with its secured channel), raises the listener's priority, and its stop drives the
// listener and the worker group within their limits. Destroying the components destroys
// the session manager first.
//
// The server's complete components derive from this class and add the database facade,
// the managers and the periodic tasks; overriders of the listener operations call these.
//
// Thread-safety: as ServerComponents: called from the thread that starts or stops the
// server; ActiveSessionCount from any thread.
#pragma once

#include <memory>

#include "server/session/CAgentSessionManager.h"
#include "server/ServerComponents.h"

namespace KorvaneConsole {

class AgentServiceComponents : public ServerComponents {
public:
    int32_t StartListener(uint16_t port, int32_t workerThreads) override;
    void RaiseListenerPriority() override;
    void StopListener(int32_t milliseconds) override;
    void WaitForWorkers(int32_t milliseconds) override;
    void DestroySingletons() override;
    int32_t ActiveSessionCount() override;

    CAgentSessionManager* sessionManager() { return m_sessionManager.get(); }

protected:
    // What the handlers get; the complete server fills it before the listener starts.
    HandlerContext m_context;

private:
    std::unique_ptr<CAgentSessionManager> m_sessionManager;
};

}  // namespace KorvaneConsole
