/*
 * Passes the facade's questions on to the version manager. Sends the refresh rate to a replaceable
 * handler, which is copied under m_lock and called outside it.
 */
#include "server/tasks/CServerFacadeServices.h"

#include <utility>

#include "server/tasks/CVersionManager.h"

namespace KorvaneConsole {

CServerFacadeServices::CServerFacadeServices(CVersionManager& versions, DirectoryGatewayHandler directoryGateway)
    : m_versions(versions), m_directoryGateway(std::move(directoryGateway)) {}

void CServerFacadeServices::SetDirectoryGatewayHandler(DirectoryGatewayHandler directoryGateway) {
    KorvaneCommon::MutexLock lock(m_lock);
    m_directoryGateway = std::move(directoryGateway);
}

int32_t CServerFacadeServices::DefaultDeployGroup() {
    return m_versions.DefaultDeployGroup();
}

bool CServerFacadeServices::IsDownloadingVersion(int32_t agentId) {
    return m_versions.IsDownloading(agentId);
}

void CServerFacadeServices::SetDirectoryGatewayPeriod(int32_t osGroupRefreshRateDays) {
    DirectoryGatewayHandler handler;
    {
        KorvaneCommon::MutexLock lock(m_lock);
        // The copy lets the handler run without m_lock, so it may block, or even replace the
        // handler, without holding up other callers.
        handler = m_directoryGateway;
    }
    if (handler) handler(osGroupRefreshRateDays);
}

}  // namespace KorvaneConsole
