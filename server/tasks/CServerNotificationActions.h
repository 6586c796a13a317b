// CServerNotificationActions: the server's side of the notification poll: wake-ups go to
// the trigger manager, version changes to the version manager, instant updates and the
// directory gateway to their launchers, a changed instant-update schedule to the
// scheduler.
//
// Thread-safety: called by the poll on the scheduler's thread; the objects it drives
// synchronise themselves.
#pragma once

#include "database/NotificationActions.h"

namespace KorvaneConsole {

class CTriggerManager;
class CVersionManager;
class CInstantUpdateLauncher;
class CDirectoryGatewayLauncher;
class CTimedExecute;

class CServerNotificationActions : public ANotificationActions {
public:
    CServerNotificationActions(CTriggerManager& triggers, CVersionManager& versions,
                               CInstantUpdateLauncher& instantUpdate, CDirectoryGatewayLauncher& directoryGateway,
                               CTimedExecute& scheduler)
        : m_triggers(triggers),
          m_versions(versions),
          m_instantUpdate(instantUpdate),
          m_directoryGateway(directoryGateway),
          m_scheduler(scheduler) {}

    void Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind) override;
    void ReloadVersions() override;
    void AgentUpdateNow(bool useStoredPath) override;
    void RescheduleInstantUpdate(int64_t now) override;
    void StartDirectoryGateway() override;
    void AgentReleased(int32_t agentId, int64_t now) override;

private:
    CTriggerManager& m_triggers;
    CVersionManager& m_versions;
    CInstantUpdateLauncher& m_instantUpdate;
    CDirectoryGatewayLauncher& m_directoryGateway;
    CTimedExecute& m_scheduler;
};

}  // namespace KorvaneConsole
