#include "server/DravenorComponents.h"

#include "common/CConfiguration.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"
#include "server/CTimedExecute.h"
#include "server/tasks/CDirectoryGatewayLauncher.h"
#include "server/tasks/CGUIListener.h"
#include "server/tasks/CInstantUpdateLauncher.h"
#include "server/tasks/CMarkDisconnectedAgents.h"
#include "server/tasks/CProgramLauncher.h"
#include "server/tasks/CServerFacadeServices.h"
#include "server/tasks/CServerNotificationActions.h"
#include "server/tasks/CStowmereLauncher.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "server/tasks/UploadFileMaintThread.h"

namespace KorvaneConsole {
namespace {

// How long a status query's heartbeat-only row change may wait to be written with other
// agents' (what a crash can lose of the last connection times).
constexpr int32_t kHeartbeatBatchMs = 1000;

}  // namespace

DravenorComponents::DravenorComponents(KorvaneCommon::AClock& clock) : m_clock(clock) {}

DravenorComponents::~DravenorComponents() = default;

void DravenorComponents::CreateSingletons() {
    // An unreachable database fails here with CDatabaseConnectException (status 1065).
    CDravenorDatabase& facade = CDravenorDatabase::Instance();
    facade.ResetNotifications();
    CConfiguration& configuration = CConfiguration::Instance();
    // The version manager wakes agents through the trigger manager, so that one exists first.
    m_triggers = std::make_unique<CTriggerManager>(configuration, m_clock);
    m_versions = std::make_unique<CVersionManager>(facade, *m_triggers, configuration, m_clock);

    m_launcher = std::make_unique<CProgramLauncher>(configuration);
    m_directoryGateway = std::make_unique<CDirectoryGatewayLauncher>(*m_launcher, configuration);
    m_instantUpdate = std::make_unique<CInstantUpdateLauncher>(facade, *m_launcher);
    m_disconnectMarker = std::make_unique<CMarkDisconnectedAgents>(facade);
    m_stowmere = std::make_unique<CStowmereLauncher>(*m_launcher);

    // Installed before the cache is loaded: loading reads the preferences, whose
    // directory-gateway rate the launcher keeps until it has its scheduler.
    m_services = std::make_unique<CServerFacadeServices>(
        *m_versions, [gateway = m_directoryGateway.get()](int32_t days) { gateway->SetPeriod(days); });
    facade.SetServices(m_services.get());

    m_context.facade = &facade;
    m_context.configuration = &configuration;
    m_context.versions = m_versions.get();
    m_context.triggers = m_triggers.get();
    m_context.clock = &m_clock;
    // Reads its limits and the install directory through the context, so it comes last.
    m_uploadMaintenance = std::make_unique<UploadFileMaintThread>(m_context);
}

void DravenorComponents::InitializeDatabase() {
    CDravenorDatabase& facade = CDravenorDatabase::Instance();
    facade.Init();
    facade.StartHeartbeatBatch(kHeartbeatBatchMs);
}

void DravenorComponents::StartTriggerManager() { m_triggers->Start(); }

void DravenorComponents::ScheduleInstantUpdate(CTimedExecute& scheduler) {
    m_actions = std::make_unique<CServerNotificationActions>(*m_triggers, *m_versions, *m_instantUpdate,
                                                             *m_directoryGateway, scheduler);
    m_poller = std::make_unique<CGUIListener>(CDravenorDatabase::Instance(), *m_actions);
    m_directoryGateway->Attach(scheduler);
    m_instantUpdate->Reschedule(scheduler, m_clock.Now());
}

std::vector<PeriodicTask> DravenorComponents::PeriodicTasks(CConfiguration& configuration) {
    return {
        {m_poller.get(), configuration.NotifyServerPeriod(), 0},
        {m_disconnectMarker.get(), configuration.DisconnectMarkerPeriod(), 0},
        {m_stowmere.get(), configuration.StowmerePeriod(), CStowmereLauncher::kFirstDelay},
        {m_uploadMaintenance.get(), UploadFileMaintThread::kPeriod, 0},
    };
}

void DravenorComponents::WriteSystemEvent(int32_t eventType) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", 0, {});
}

void DravenorComponents::StopTriggerManager(int32_t milliseconds) {
    if (m_triggers) m_triggers->Stop(milliseconds);
}

void DravenorComponents::DestroySingletons() {
    AgentServiceComponents::DestroySingletons();
    // No worker writes any more: what the batch holds goes to the database now.
    if (m_context.facade) m_context.facade->StopHeartbeatBatch();
    // The facade is the process's and stays: it must not call into the managers any more.
    if (m_services) CDravenorDatabase::Instance().SetServices(nullptr);
    m_context.versions = nullptr;
    m_context.triggers = nullptr;
    m_services.reset();
    m_versions.reset();
    m_triggers.reset();
}

}  // namespace KorvaneConsole
