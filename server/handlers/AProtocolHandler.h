// AProtocolHandler: the base of every agent request handler. A factory creates one handler
// for one request; the session loop calls HandleSession once and frees it.
//
// HandleSession reads exactly the one request body that follows the header and either
// writes its reply (a header made from the request header, then the reply body) or
// throws; either way the connection is then positioned at the next header.
// SendError writes the error reply (body type 301) that the session loop sends when a
// handler refuses or fails a request.
//
// Thread-safety: a handler is used by the one worker thread that created it; handlers
// keep no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace KorvaneCommon {
class CSocket;
class CHeader;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class AProtocolHandler {
public:
    AProtocolHandler() = default;
    virtual ~AProtocolHandler() = default;
    AProtocolHandler(const AProtocolHandler&) = delete;
    AProtocolHandler& operator=(const AProtocolHandler&) = delete;

    virtual void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) = 0;

    // Sends an error reply built from the request header. A socket failure is logged as
    // a Warning and not passed on: the connection is closed by the caller anyway.
    static void SendError(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request,
                          int32_t errorCode, const std::string& message);
    // Sends the reply header and the empty acknowledgement (body type 300); socket
    // failures propagate.
    static void SendOKResponse(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request);
};

}  // namespace KorvaneConsole
