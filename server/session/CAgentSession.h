// CAgentSession: the worker of the agent protocol service. ServeRequest handles one request
// of a connection: it reads the header, lets the factory for the channel's kind (secured or
// not) create the handler of the body type and runs it. The front end has buffered the
// request (or, for file bodies, its header: the handler then streams the file under the
// minimum-rate rule), so the handler's reads do not wait for the agent.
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

    // Handles one request; false when the connection must close (the peer closed it, or
    // the request failed). header is the connection's last header, updated by the read.
    // Framing failures are logged through the limiter when there is one; file bodies move
    // under the rate rule when there is one.
    static bool ServeRequest(KorvaneCommon::CSecuredSocket& socket, KorvaneCommon::CHeader& header,
                             const HandlerContext& context, CNetworkRecordLimiter* limiter = nullptr,
                             const KorvaneCommon::CSecuredSocket::RateRule* fileRate = nullptr,
                             const AThread* worker = nullptr);

protected:
    bool HandleRequest(CConnection& connection) override {
        return ServeRequest(*connection.socket, connection.header, m_context, recordLimiter(),
                            &limits().fileRate, this);
    }

private:
    const HandlerContext& m_context;
};

}  // namespace KorvaneConsole
