/*
 * Answers the empty public key request with a header of body type 210 followed by the key file.
 * The file is the path given at construction or, when that path is empty, "publickey" under the
 * configured install path.
 */
#include "server/handlers/CPublicKeyProtocolHandler.h"

#include "common/CConfiguration.h"
#include "common/CHeader.h"
#include "common/SocketExceptions.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

void CPublicKeyRequest::CheckMessageSize(uint32_t size) const {
    if (size != 0) {
        throw CSocketRecvException("CPublicKeyRequest::CheckMessageSize: wrong message size", int32_t(size));
    }
}

std::string CPublicKeyProtocolHandler::PublicKeyPath(CConfiguration& configuration) {
    return configuration.InstallPath() + "/publickey";
}

void CPublicKeyProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CPublicKeyRequest request;
    request.Recv(socket);
    // Configuration() is reached only when m_keyPath is empty. A handler built from a path
    // therefore never touches its default context, whose configuration is null.
    CPublicKeyResponse response(m_keyPath.empty() ? PublicKeyPath(m_context.Configuration()) : m_keyPath);
    CHeader reply(header, CPublicKeyResponse::kBodyType);
    reply.Send(socket);
    response.Send(socket);
}

}  // namespace KorvaneConsole
