// CServerFacadeServices: what the running server answers the database facade. New
// agents join the version manager's default deploy group; an agent downloading a
// version is never marked disconnected; the period of the directory-gateway task goes
// to whatever the owner plugged in (the scheduler's side); system events go through the
// shared system-event writer, as without a server.
//
// The owner builds it once the version manager exists and installs it with
// CDravenorDatabase::SetServices; it must outlive that installation.
//
// Thread-safety: every operation may be called from any thread. The directory-gateway
// handler is guarded by m_lock and called after the lock is released.
#pragma once

#include <cstdint>
#include <functional>

#include "common/ThreadAnnotations.h"
#include "database/FacadeServices.h"

namespace KorvaneConsole {

class CVersionManager;

class CServerFacadeServices : public CDefaultFacadeServices {
public:
    // Receives OSGroupRefreshRate (days; 0: no directory synchronisation).
    using DirectoryGatewayHandler = std::function<void(int32_t osGroupRefreshRateDays)>;

    explicit CServerFacadeServices(CVersionManager& versions, DirectoryGatewayHandler directoryGateway = {});

    // Replaces the handler; an empty one ignores the period.
    void SetDirectoryGatewayHandler(DirectoryGatewayHandler directoryGateway);

    int32_t DefaultDeployGroup() override;
    bool IsDownloadingVersion(int32_t agentId) override;
    void SetDirectoryGatewayPeriod(int32_t osGroupRefreshRateDays) override;

private:
    CVersionManager& m_versions;
    KorvaneCommon::Mutex m_lock;
    DirectoryGatewayHandler m_directoryGateway GUARDED_BY(m_lock);
};

}  // namespace KorvaneConsole
