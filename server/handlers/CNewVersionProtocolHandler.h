// The new-version request (body type 105) and its handler: an agent that was told to run
// another version downloads that version's installation file.
//
// CNewVersionRequest carries the wanted VersionId; its payload is exactly 4 bytes. The
// reply is the installation file stored for the version and the agent's package type
// (AgentVersion.FileName, used as stored) as a file body of type 205. The version manager
// learns of the download before the file is sent and of its end afterwards (succeeded or
// not), so that the agent's download slot is kept while it lasts. A version that cannot
// be served (unknown, no file for the package type, file unreadable) is answered with an
// error reply and leaves the version manager untouched.
//
// Thread-safety: bodies and handler are used by one worker thread for one request.
#pragma once

#include <string>

#include "common/ABody.h"
#include "common/AFileBody.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class CNewVersionRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 105;
    CNewVersionRequest() : ABody(kBodyType) {}
    explicit CNewVersionRequest(int32_t versionId) : ABody(kBodyType), m_versionId(versionId) {}
    uint32_t PayloadSize() const override { return 4; }
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;
    void CheckMessageSize(uint32_t size) const override;

    int32_t versionId() const { return m_versionId; }

private:
    int32_t m_versionId = 0;
};

class CNewVersionResponse : public KorvaneCommon::AFileBody {
public:
    static constexpr int32_t kBodyType = 205;
    // Opens the file to learn its size: an unreadable file fails here, before anything is
    // sent.
    explicit CNewVersionResponse(const std::string& path) : AFileBody(kBodyType, path) {}
};

class CNewVersionProtocolHandler : public AProtocolHandler {
public:
    explicit CNewVersionProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

private:
    const HandlerContext m_context;
};

}  // namespace KorvaneConsole
