// The capability request (body type 120): the agent sends a data map the server does not
// look at and gets the server's capability map back (body type 218): keys 100, 101 and
// 102 always true, 103 the console version. The acknowledgement request asks for the
// same map with its acknowledgement kind 2 (CConfigAckProtocolHandler), so the reply is
// built and sent here for both. The header's AgentId is not checked.
//
// Thread-safety: used by one worker thread for one request.
#pragma once

#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class CCapabilityProtocolHandler : public AProtocolHandler {
public:
    static constexpr int32_t kReplyBodyType = 218;

    explicit CCapabilityProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

    // The reply header (from the request header) and the capability map.
    static void SendCapabilities(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request,
                                 const HandlerContext& context);

private:
    const HandlerContext& m_context;
};

}  // namespace KorvaneConsole
