// File upload (body type 104): an agent sends one file (a file body), which is stored in
// the agent's own directory of the upload area, <InstallPath>/Upload/<AgentId>/, and
// recorded as system event 50005 with its "file location".
//
// The upload area and the agent directory are created as needed; one that exists already
// is fine, any other failure to create them is a CMakeDirException. The file's name is
// the agent's, checked by the file body so that it cannot leave the agent directory (no
// separators, no "..", no NUL). A request from AgentId 0 is refused with
// CInvalidAgentIdReceived. Whenever the handler refuses before the file was received, it
// reads the rest of the body first, so that the error reply follows the whole request on
// the stream. A failure to write the system event is logged; the agent is still told
// that the file arrived, since it did.
//
// Thread-safety: request and handler are used by one worker thread for one request.
// Uploads of different agents write into different directories; two uploads of one
// agent under one name replace each other whole (the file body writes a temporary and
// renames it).
#pragma once

#include <cstdint>
#include <string>

#include "common/AFileBody.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class CFileUploadRequest : public KorvaneCommon::AFileBody {
public:
    static constexpr int32_t kBodyType = 104;
    // For receiving.
    CFileUploadRequest() : AFileBody(kBodyType) {}
    // For sending the file at localPath (the agent's side).
    explicit CFileUploadRequest(const std::string& localPath) : AFileBody(kBodyType, localPath) {}
};

class CFileUploadProtocolHandler : public AProtocolHandler {
public:
    static constexpr int32_t kFileUploadedEvent = 50005;  // 0xC355

    explicit CFileUploadProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

    // <InstallPath>/Upload/, ending in a separator.
    static std::string UploadDirectory(CConfiguration& configuration);

private:
    HandlerContext m_context;
};

}  // namespace KorvaneConsole
