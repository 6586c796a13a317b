/*
 * Implements the two reply helpers every handler shares. Each builds a reply header from the
 * request header and the reply's body type, then sends that header and the body on the same
 * socket.
 */
#include "server/handlers/AProtocolHandler.h"

#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/SocketExceptions.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

void AProtocolHandler::SendError(CSocket& socket, const CHeader& request, int32_t errorCode,
                                 const std::string& message) {
    try {
        CErrorResponse body(errorCode, message);
        // Both parts are built before anything is sent, so a failure while building them puts no
        // bytes on the wire.
        CHeader reply(request, CErrorResponse::kBodyType);
        reply.Send(socket);
        body.Send(socket);
    } catch (const CSocketException& e) {
        DiagnosticRecord record(SeverityWarning, e, "AProtocolHandler::SendError");
    }
}

void AProtocolHandler::SendOKResponse(CSocket& socket, const CHeader& request) {
    CHeader reply(request, COKResponse::kBodyType);
    reply.Send(socket);
    COKResponse().Send(socket);
}

}  // namespace KorvaneConsole
