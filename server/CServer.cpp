/*
 * Runs the server object's life: it registers itself as the process instance, starts the
 * components in a fixed order, stops them in turn with bounded waits, and ends the process.
 */
#include "server/CServer.h"

#include <atomic>

#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "server/CStopEvent.h"
#include "server/ServerProcess.h"

namespace KorvaneConsole {

namespace {
std::atomic<CServer*> g_server{nullptr};
}

CServer* CServer::Instance() {
    return g_server.load();
}

CServer::CServer(std::unique_ptr<ServerComponents> components, KorvaneCommon::AClock& clock)
    : AServer(true),
      m_components(std::move(components)),
      m_scheduler(std::make_unique<CTimedExecute>(clock)) {
    m_components->CreateSingletons();
    CConfiguration& configuration = CConfiguration::Instance();
    m_serverThreads = configuration.ServerThreads();
    // Integer division: 10 threads give 7, and 1 thread gives 0.
    m_busyThreshold = m_serverThreads * 3 / 4;
    CServer* none = nullptr;
    // Only the first server registers; a later one leaves Instance pointing at the first.
    g_server.compare_exchange_strong(none, this);
}

CServer::~CServer() {
    // Each global is cleared only while it still points here, so destroying one server cannot
    // unregister another.
    if (g_server.load() == this) g_server.store(nullptr);
    if (KorvaneCommon::CDebug::Instance().server() == this)
        KorvaneCommon::CDebug::Instance().SetServer(nullptr);
    m_components->DestroySingletons();
    m_scheduler.reset();
    m_components.reset();
}

int32_t CServer::Start() {
    CConfiguration& configuration = CConfiguration::Instance();
    m_components->InitializeDatabase();
    // A nonzero listener status returns at once, leaving the trigger manager, scheduler and start
    // event untouched; the database has already been initialized by then.
    if (const int32_t status = m_components->StartListener(configuration.ServerPort(), m_serverThreads);
        status != 0)
        return status;
    m_components->RaiseListenerPriority();
    m_components->StartTriggerManager();
    m_components->ScheduleInstantUpdate(*m_scheduler);
    for (const PeriodicTask& periodic : m_components->PeriodicTasks(configuration))
        m_scheduler->AddTask(periodic.task, 1, periodic.period, false, false, periodic.firstDelay);
    m_scheduler->Start();
    m_components->WriteSystemEvent(kServerStartedEvent);
    return 0;
}

void CServer::RequestStop() {
    // This only signals; with no stop event nothing happens.
    if (CStopEvent* stop = StopEvent()) stop->set();
}

void CServer::Stop(bool /*restartRequested*/) {
    m_components->StopListener(kListenerStopLimit);
    m_scheduler->Stop(kSchedulerStopLimit);
    m_components->StopTriggerManager(kTriggerManagerStopLimit);
    m_components->WaitForWorkers(kWorkerGroupStopLimit);
    MarkStopped();
    m_components->WriteSystemEvent(kServerStoppedEvent);
}

void CServer::Terminate(int32_t exitCode) {
    if (!stopped()) Stop(true);
    // After the delete no member may be touched, so only the exit call follows.
    delete this;
    ExitServerProcess(exitCode);
}

}  // namespace KorvaneConsole
