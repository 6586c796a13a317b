// AFacadeServices: what the database facade asks of the server around it, without
// depending on the server's code: the version manager's default deployment group and
// whether an agent is downloading a version right now, the scheduler's directory-gateway
// task whose period follows a preference, and the system-event writer. The server
// installs its own implementation once those objects exist; until then
// CDefaultFacadeServices answers "group 1, not downloading", schedules nothing and
// writes system events through the shared system-event writer (CSharedDatabase).
//
// Thread-safety: implementations are called from session threads and the scheduler's
// thread at once and must be safe for that.
#pragma once

#include <cstdint>

#include "common/CException.h"

namespace KorvaneConsole {

class AFacadeServices {
public:
    virtual ~AFacadeServices() = default;
    // The version deploy group a new agent joins.
    virtual int32_t DefaultDeployGroup() = 0;
    // True while the agent is downloading a new version (never marked disconnected then).
    virtual bool IsDownloadingVersion(int32_t agentId) = 0;
    // The preference OSGroupRefreshRate (days; 0 = no directory synchronisation) was read.
    virtual void SetDirectoryGatewayPeriod(int32_t osGroupRefreshRateDays) = 0;
    // Writes one system event for an agent (source "Agent Server").
    virtual void WriteSystemEvent(int32_t eventType, int32_t agentId,
                                  const KorvaneCommon::Details& parameters) = 0;
};

class CDefaultFacadeServices : public AFacadeServices {
public:
    int32_t DefaultDeployGroup() override { return 1; }
    bool IsDownloadingVersion(int32_t) override { return false; }
    void SetDirectoryGatewayPeriod(int32_t) override {}
    // Through the shared system-event writer; failures are logged there.
    void WriteSystemEvent(int32_t eventType, int32_t agentId,
                          const KorvaneCommon::Details& parameters) override;
};

}  // namespace KorvaneConsole
