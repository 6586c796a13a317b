// The points where the later layers join the process runtime: the server's components,
// the log object class and the key generator. Each body here is the stand-in used until
// its layer exists; the key generator is the secured channel's.
#include "common/CDebug.h"
#include "common/CException.h"
#include "common/CSecuredSocket.h"
#include "server/AgentServiceComponents.h"
#include "server/ServerComponents.h"
#include "server/ServerKeys.h"

namespace KorvaneConsole {

std::unique_ptr<ServerComponents> CreateServerComponents() {
    // The agent listener and its workers; no database, managers or periodic tasks yet.
    return std::make_unique<AgentServiceComponents>();
}

std::unique_ptr<KorvaneCommon::CDebug> CreateLogObject(uint32_t policy, const std::string& logFilePath) {
    // Stand-in: the file log alone; the server's subclass adds the system events.
    return std::make_unique<KorvaneCommon::CDebug>(policy, logFilePath);
}

void InstallServerKeys(const std::string& privateKeyPath, const std::string& publicKeyPath) {
    KorvaneCommon::CSecuredSocket::InstallKeys(privateKeyPath, publicKeyPath);
}

}  // namespace KorvaneConsole
