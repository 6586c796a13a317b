// CAgentSession: the worker of the agent protocol service. RunLoop serves one connection:
// it reads a header, lets the factory for the channel's kind (secured or not) create the
// handler of the body type, runs it, and repeats until the agent closes the connection.
//
// A failure ends the connection after one handling step chosen by its class: refused or
// failed requests get an error reply (body type 301). The persistent secure session of a
// connection that ends in a failure is made to expire (its cipher stream may have lost
// step with the agent's), so the agent negotiates anew next time.
//
// Thread-safety: RunLoop runs on the worker's thread and keeps all its state local; the
// context is shared read-only by all workers.
#pragma once

#include <cstdint>

#include "server/handlers/HandlerContext.h"
#include "server/session/ASession.h"

namespace KorvaneConsole {

class CAgentSession : public ASession {
public:
    // The context is the session manager's and outlives the worker.
    explicit CAgentSession(const HandlerContext& context) : m_context(context) {}

    // Returns the last header read result: 0 when the peer closed the connection. Framing
    // failures are logged through the limiter when there is one.
    static int32_t RunLoop(KorvaneCommon::CSecuredSocket& socket, const HandlerContext& context,
                           CNetworkRecordLimiter* limiter = nullptr);

protected:
    int32_t HandleConnection(KorvaneCommon::CSecuredSocket& socket) override {
        return RunLoop(socket, m_context, recordLimiter());
    }

private:
    const HandlerContext& m_context;
};

}  // namespace KorvaneConsole
