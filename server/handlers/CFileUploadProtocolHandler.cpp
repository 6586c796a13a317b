/*
 * Stores an uploaded file in the agent's directory within the upload area and records it as a
 * system event. HandleSession checks the AgentId, creates both directories with MakeDirectory, and
 * then points the file body at the agent directory before receiving, so the body writes straight
 * there. Each refusal made before that point drains the body with Discard before throwing. Once
 * the file is in place, a database failure while writing the event is only logged, and the OK
 * reply still goes out.
 */
#include "server/handlers/CFileUploadProtocolHandler.h"

#include <cerrno>

#include "common/CConfiguration.h"
#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SystemCalls.h"
#include "database/CSharedDatabase.h"
#include "database/DatabaseExceptions.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kSource = "CFileUploadProtocolHandler::HandleSession";
// Uploads are collected for investigation: not for every local user to read.
constexpr mode_t kDirectoryMode = 0750;

// An existing directory is fine; anything else in its place is not (the file could not
// be stored there, and that is better said before the file is received).
void MakeDirectory(const std::string& path, const char* failure) {
    // A mkdir failure with EEXIST is accepted only when stat shows a directory. Anything else in
    // that place is reported as ENOTDIR, and any other errno is thrown unchanged.
    if (Sys().mkdir(path.c_str(), kDirectoryMode) == 0) return;
    // errno is saved first because the stat call below may change it.
    int error = errno;
    struct stat info {};
    if (error == EEXIST) {
        if (Sys().stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
        error = ENOTDIR;
    }
    throw CMakeDirException(failure, error);
}

}  // namespace

std::string CFileUploadProtocolHandler::UploadDirectory(CConfiguration& configuration) {
    // Example: InstallPath /opt/k gives /opt/k/Upload/, and the agent directory appends the
    // AgentId and another separator, such as /opt/k/Upload/7/.
    return configuration.InstallPath() + "/Upload/";
}

void CFileUploadProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CFileUploadRequest request;
    const int32_t agentId = header.agentId();
    if (agentId == 0) {
        request.Discard(socket);
        throw CInvalidAgentIdReceived(
            "CFileUploadProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    const std::string uploadDirectory = UploadDirectory(m_context.Configuration());
    const std::string agentDirectory = uploadDirectory + std::to_string(agentId) + "/";
    try {
        MakeDirectory(uploadDirectory,
                      "CFileUploadProtocolHandler::HandleSession() failed to create the upload directory.");
        MakeDirectory(
            agentDirectory,
            "CFileUploadProtocolHandler::HandleSession(): failed to create the agent specific upload "
            "directory.");
    } catch (const CMakeDirException&) {
        request.Discard(socket);
        throw;
    }
    request.setTargetDirectory(agentDirectory);
    request.Recv(socket);
    try {
        CSharedDatabase::WriteSystemEvent(kFileUploadedEvent, "Agent Server", agentId,
                                          {{"file location", request.localPath()}});
    } catch (const CDatabaseException& e) {
        DiagnosticRecord record(SeverityError, e, kSource);
        record.AddDetail("Header info", header.Text());
        record.AddDetail("Resolution", "The file is stored; the agent is told so.");
    }
    SendOKResponse(socket, header);
}

}  // namespace KorvaneConsole
