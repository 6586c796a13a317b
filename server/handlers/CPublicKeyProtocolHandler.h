// The public key request (body type 110) and its handler, the only request served on a
// connection whose channel is not secured: an agent fetches the server's DSA public key
// before it can verify the server in the secured handshake.
//
// CPublicKeyRequest is the empty request body; its size check accepts only an empty
// payload. CPublicKeyResponse is the reply: the key file "publickey" of the installation
// directory (InstallPath of the context's configuration) sent as a file body of type 210.
// The header's AgentId is not looked at: any agent, registered or not, may fetch the key.
//
// Thread-safety: bodies and handler are used by one worker thread for one request.
#pragma once

#include <string>

#include "common/ABody.h"
#include "common/AFileBody.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class CPublicKeyRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 110;
    CPublicKeyRequest() : ABody(kBodyType) {}
    uint32_t PayloadSize() const override { return 0; }
    void Serialize(uint8_t*& /*cursor*/) const override {}
    void Deserialize(const uint8_t*& /*cursor*/, uint32_t& /*remaining*/) override {}
    void CheckMessageSize(uint32_t size) const override;
};

class CPublicKeyResponse : public KorvaneCommon::AFileBody {
public:
    static constexpr int32_t kBodyType = 210;
    // Opens the key file to learn its size: a missing key fails here, before anything is
    // sent.
    explicit CPublicKeyResponse(const std::string& path) : AFileBody(kBodyType, path) {}
};

class CPublicKeyProtocolHandler : public AProtocolHandler {
public:
    // Serves the key file of the configured installation directory.
    explicit CPublicKeyProtocolHandler(const HandlerContext& context) : m_context(context) {}
    // Serves the given key file.
    explicit CPublicKeyProtocolHandler(std::string keyPath) : m_keyPath(std::move(keyPath)) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

    // The key file of an installation: its directory + "/publickey".
    static std::string PublicKeyPath(CConfiguration& configuration);

private:
    const HandlerContext m_context;
    const std::string m_keyPath;  // empty: the configuration's
};

}  // namespace KorvaneConsole
