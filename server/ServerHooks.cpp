// The points where the layers join the process runtime: the server's components, the log
// object class (with the database output) and the key generator.
#include "common/CDebug.h"
#include "common/CSecuredSocket.h"
#include "database/CServerDebug.h"
#include "server/DravenorComponents.h"
#include "server/ServerComponents.h"
#include "server/ServerKeys.h"

namespace KorvaneConsole {

std::unique_ptr<ServerComponents> CreateServerComponents() { return std::make_unique<DravenorComponents>(); }

std::unique_ptr<KorvaneCommon::CDebug> CreateLogObject(uint32_t policy, const std::string& logFilePath) {
    return std::make_unique<CServerDebug>(policy, logFilePath);
}

void InstallServerKeys(const std::string& privateKeyPath, const std::string& publicKeyPath) {
    KorvaneCommon::CSecuredSocket::InstallKeys(privateKeyPath, publicKeyPath);
}

}  // namespace KorvaneConsole
