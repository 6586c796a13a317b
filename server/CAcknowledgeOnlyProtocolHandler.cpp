/*
 * Answers a session whose request body is not used: the body is read by its length prefix and
 * discarded, then an OK reply goes back.
 */
#include "server/CAcknowledgeOnlyProtocolHandler.h"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "common/ABody.h"
#include "common/CHeader.h"
#include "common/CSocket.h"
#include "common/SocketExceptions.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
// The default body limit of the frame: no request may make the server read more.
constexpr uint32_t kMaxDiscardedBody = 32100;
}  // namespace

void CAcknowledgeOnlyProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    uint32_t length = 0;
    // The 4-byte length comes first, in network byte order; any other read count ends the session
    // with an exception.
    if (socket.Recv(&length, 4) != 4) {
        throw CSocketRecvException("CAcknowledgeOnlyProtocolHandler::HandleSession: received unexpected buffer size",
                                   0);
    }
    length = ntohl(length);
    // Checked before allocating, so a length such as 40000 throws with that length as the error
    // code and nothing more is read.
    if (length > kMaxDiscardedBody) {
        throw CSocketRecvException(
            "CAcknowledgeOnlyProtocolHandler::HandleSession: message size to be received is too big",
            int32_t(length));
    }
    if (length > 0) {
        std::vector<char> discarded(length);
        if (socket.Recv(discarded.data(), int32_t(length)) != int32_t(length)) {
            throw CSocketRecvException(
                "CAcknowledgeOnlyProtocolHandler::HandleSession: received unexpected buffer size", 0);
        }
    }
    // The reply header is built from the request header with the OK body type and is sent before
    // the OK body.
    CHeader reply(header, COKResponse::kBodyType);
    reply.Send(socket);
    COKResponse().Send(socket);
}

}  // namespace KorvaneConsole
