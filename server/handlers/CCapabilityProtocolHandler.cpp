/*
 * Builds the capability map and sends it as a 218 reply. HandleSession reads the agent's data-map
 * request and then replies, and the static SendCapabilities is also called by the acknowledgement
 * handler for kind 2.
 */
#include "server/handlers/CCapabilityProtocolHandler.h"

#include "common/CConfiguration.h"
#include "common/CDataMapBody.h"
#include "common/CHeader.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

void CCapabilityProtocolHandler::SendCapabilities(CSocket& socket, const CHeader& request,
                                                  const HandlerContext& context) {
    KorDataMap capabilities;
    capabilities.setBool(100, true);
    capabilities.setBool(101, true);
    capabilities.setBool(102, true);
    capabilities.setString(103, context.Configuration().ConsoleVersion());
    CDataMapResponse reply(kReplyBodyType, &capabilities);
    CHeader(request, kReplyBodyType).Send(socket);
    reply.Send(socket);
}

void CCapabilityProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CDataMapRequest request(header.bodyType());
    // The body is read whole before replying, so the reply follows the full request on the stream.
    request.Recv(socket);
    SendCapabilities(socket, header, m_context);
}

}  // namespace KorvaneConsole
