// DravenorComponents: the complete server's components: the agent protocol service of
// AgentServiceComponents plus the database facade (created with the server object, its
// notifications reset, its agent cache loaded at start), the trigger and version managers
// with the facade services that answer from them, the periodic tasks with the program
// launchers, and the server's own system events (50000 at start, 50001 at stop).
//
// Lifetime: the managers go with DestroySingletons (after the facade services have been
// taken back from the facade); the tasks live as long as this object, which the server
// destroys after its scheduler, so no scheduled task outlives its object.
//
// Thread-safety: as ServerComponents.
#pragma once

#include <memory>

#include "server/session/AgentServiceComponents.h"

namespace KorvaneConsole {

class CTriggerManager;
class CVersionManager;
class CServerFacadeServices;
class CProgramLauncher;
class CDirectoryGatewayLauncher;
class CInstantUpdateLauncher;
class CServerNotificationActions;
class CGUIListener;
class CMarkDisconnectedAgents;
class CStowmereLauncher;
class UploadFileMaintThread;

class DravenorComponents : public AgentServiceComponents {
public:
    // The clock of the managers and of the poll's deadlines (tests put their own).
    explicit DravenorComponents(KorvaneCommon::AClock& clock = KorvaneCommon::CSystemClock::Instance());
    ~DravenorComponents() override;

    void CreateSingletons() override;
    void InitializeDatabase() override;
    void StartTriggerManager() override;
    void ScheduleInstantUpdate(CTimedExecute& scheduler) override;
    std::vector<PeriodicTask> PeriodicTasks(CConfiguration& configuration) override;
    void WriteSystemEvent(int32_t eventType) override;
    void StopTriggerManager(int32_t milliseconds) override;
    void DestroySingletons() override;

    CTriggerManager* triggers() { return m_triggers.get(); }
    CInstantUpdateLauncher* instantUpdate() { return m_instantUpdate.get(); }
    CDirectoryGatewayLauncher* directoryGateway() { return m_directoryGateway.get(); }
    UploadFileMaintThread* uploadMaintenance() { return m_uploadMaintenance.get(); }

private:
    KorvaneCommon::AClock& m_clock;
    std::unique_ptr<CTriggerManager> m_triggers;
    std::unique_ptr<CVersionManager> m_versions;
    std::unique_ptr<CServerFacadeServices> m_services;
    std::unique_ptr<CProgramLauncher> m_launcher;
    std::unique_ptr<CDirectoryGatewayLauncher> m_directoryGateway;
    std::unique_ptr<CInstantUpdateLauncher> m_instantUpdate;
    std::unique_ptr<CServerNotificationActions> m_actions;
    std::unique_ptr<CGUIListener> m_poller;
    std::unique_ptr<CMarkDisconnectedAgents> m_disconnectMarker;
    std::unique_ptr<CStowmereLauncher> m_stowmere;
    std::unique_ptr<UploadFileMaintThread> m_uploadMaintenance;
};

}  // namespace KorvaneConsole
