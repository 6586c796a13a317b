/*
 * Serves an agent's request for a version's installation file: it reads the 4-byte version id,
 * asks the database facade for the file stored for that version and the header's package type, and
 * replies with a header of body type 205 followed by the file. The lookup and the building of the
 * response share one try block, so any CException there becomes an error reply instead of the
 * file. The version manager hears of the download only after the response exists, and it is told
 * of the download's end whether the send succeeds or fails.
 */
#include "server/handlers/CNewVersionProtocolHandler.h"

#include <memory>

#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"
#include "database/CDravenorDatabase.h"
#include "database/DatabaseExceptions.h"
#include "server/tasks/CVersionManager.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

// The version id is the whole payload, which is why PayloadSize reports exactly 4 bytes.
void CNewVersionRequest::Serialize(uint8_t*& cursor) const {
    writeInt(m_versionId, cursor);
}

void CNewVersionRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readInt(m_versionId, cursor, remaining);
}

// Only an exact match passes; an 8-byte payload, for example, throws CSocketRecvException carrying
// 8.
void CNewVersionRequest::CheckMessageSize(uint32_t size) const {
    if (size != PayloadSize()) {
        throw CSocketRecvException("CNewVersionRequest::CheckMessageSize: bad message size", int32_t(size));
    }
}

void CNewVersionProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    constexpr const char* kSource = "CNewVersionProtocolHandler::HandleSession";
    CNewVersionRequest request;
    // The body is read before the agent id is checked, so a request from AgentId 0 is consumed in
    // full before it is refused.
    request.Recv(socket);
    const int32_t agentId = header.agentId();
    if (agentId == 0) {
        throw CInvalidAgentIdReceived(std::string(kSource) + ": agent has sent an invalid agent id", 0);
    }

    std::unique_ptr<CNewVersionResponse> response;
    try {
        const std::string path =
            m_context.Facade().GetAgentVersionFileName(request.versionId(), header.agentPackageType());
        // An empty path means no file is recorded for this version and package type; throwing here
        // sends that case through the same error reply as a failed lookup.
        if (path.empty()) {
            throw CDatabaseFetchDataException(
                std::string(kSource) + ": no installation file for the version and package type",
                request.versionId());
        }
        // The response is built inside the try, so a failure in its constructor is also answered
        // with an error reply, before StartVersionDownload is ever called.
        response = std::make_unique<CNewVersionResponse>(path);
    } catch (const CException& e) {
        {
            // The record has its own block, so its lifetime ends before SendError runs.
            DiagnosticRecord record(SeverityError, e, kSource);
            record.AddDetail("Version", "Requested version %d may be invalid.", request.versionId());
            record.AddDetail("Header info", header.Text());
            record.AddDetail("Resolution", "Server is sending the agent an error reply. Agent message ignored.");
        }
        SendError(socket, header, e.errorCode(), e.message());
        return;
    }

    CVersionManager& versions = m_context.Versions();
    // This runs only once a response exists, so a version that cannot be served never reaches the
    // version manager.
    versions.StartVersionDownload(agentId, request.versionId());
    try {
        CHeader(header, CNewVersionResponse::kBodyType).Send(socket);
        response->Send(socket);
    } catch (...) {
        versions.NotifyEndVersionDownload(agentId, false);
        throw;
    }
    versions.NotifyEndVersionDownload(agentId, true);
}

}  // namespace KorvaneConsole
