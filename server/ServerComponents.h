// ServerComponents: the parts of the running server that the later layers provide (the
// database facade, the session manager with its listener and workers, the version and
// trigger managers, the periodic tasks, the server's own system events). CServer drives
// them through this interface at fixed points of its start, stop and destruction; the
// defaults do nothing, so the server runs (with its scheduler only) before they exist.
//
// CreateServerComponents (ServerHooks.cpp) builds the process's components; the
// integrator fills it in.
//
// Thread-safety: CServer calls every operation from the thread that starts or stops the
// server; ActiveSessionCount may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace KorvaneCommon {
class CDebug;
}

namespace KorvaneConsole {

class CTimedExecute;
class CConfiguration;
class Runnable;

// One repeating task of the standard schedule.
struct PeriodicTask {
    Runnable* task;  // owned by the components
    int32_t period;
    int32_t firstDelay;  // 0: one period
};

class ServerComponents {
public:
    virtual ~ServerComponents() = default;

    // Constructor of CServer, before the session manager: create the database facade,
    // the version manager and the trigger manager (in that order) if they do not exist.
    virtual void CreateSingletons() {}
    // Start step 1.
    virtual void InitializeDatabase() {}
    // Start step 2: open the listening socket and start the listener thread with its
    // workers; 0 or the listen failure's error code (which becomes the start status).
    virtual int32_t StartListener(uint16_t /*port*/, int32_t /*workerThreads*/) { return 0; }
    // Start step 3.
    virtual void RaiseListenerPriority() {}
    // Start step 4.
    virtual void StartTriggerManager() {}
    // Start step 5: the weekly instant update, read from the database.
    virtual void ScheduleInstantUpdate(CTimedExecute& /*scheduler*/) {}
    // Start step 6: the standard repeating tasks (poller, disconnect marker, archiving
    // launcher, upload maintenance), periods read from the configuration.
    virtual std::vector<PeriodicTask> PeriodicTasks(CConfiguration& /*configuration*/) { return {}; }
    // System events 50000 (started) and 50001 (stopped), source "Agent Server", written
    // without exceptions.
    virtual void WriteSystemEvent(int32_t /*eventType*/) {}
    // Stop steps 1, 3 and 4.
    virtual void StopListener(int32_t /*milliseconds*/) {}
    virtual void StopTriggerManager(int32_t /*milliseconds*/) {}
    virtual void WaitForWorkers(int32_t /*milliseconds*/) {}
    // Destruction of CServer, before the scheduler and the tasks go: the session
    // manager, the database facade, the version manager, the trigger manager.
    virtual void DestroySingletons() {}
    // Connections being served (compared with CServer::BusyThreshold).
    virtual int32_t ActiveSessionCount() { return 0; }
};

// The components of this process's server.
std::unique_ptr<ServerComponents> CreateServerComponents();
// The process's log object: the server's own log object class (which adds the database
// output) with this policy and log file path.
std::unique_ptr<KorvaneCommon::CDebug> CreateLogObject(uint32_t policy, const std::string& logFilePath);

}  // namespace KorvaneConsole
