// CServer: the server-process object. It owns the scheduler and, through
// ServerComponents, the listener, the workers, the managers and the periodic tasks; it
// starts them in a fixed order, stops them with bounded waits and ends the process.
//
// Lifecycle: created by StartServer (one per process, CServer::Instance), started with
// Start, stopped by the thread that waited for the stop event (Stop, then Terminate,
// which deletes the object and ends the process). Any thread asks for that with
// RequestStop, which only signals the stop event.
//
// Thread-safety: RequestStop, BusyThreshold and the accessors may be used from any
// thread; Start, Stop and Terminate from the starting/stopping thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "common/AServer.h"
#include "server/CTimedExecute.h"
#include "server/ServerComponents.h"

namespace KorvaneConsole {

class CServer : public KorvaneCommon::AServer {
public:
    // Stop limits, milliseconds.
    static constexpr int32_t kListenerStopLimit = 6000;
    static constexpr int32_t kSchedulerStopLimit = 2000;
    static constexpr int32_t kTriggerManagerStopLimit = 2000;
    static constexpr int32_t kWorkerGroupStopLimit = 5000;
    static constexpr int32_t kServerStartedEvent = 50000;
    static constexpr int32_t kServerStoppedEvent = 50001;

    // Creates the singletons the server depends on, then reads ServerThreads. The
    // scheduler's clock may be replaced (tests).
    explicit CServer(std::unique_ptr<ServerComponents> components,
                     KorvaneCommon::AClock& clock = KorvaneCommon::CSystemClock::Instance());
    // Destroys the components' singletons, then the scheduler, then the components.
    ~CServer() override;

    // The start operation: 0, or a status (the listener's error code).
    int32_t Start();
    // Signals the stop event.
    void RequestStop() override;
    // Stops the listener, scheduler, trigger manager and workers within their limits,
    // then writes system event 50001. The parameter has no effect.
    void Stop(bool restartRequested) override;
    // Stops if needed, deletes this object and ends the process (ExitServerProcess).
    [[noreturn]] void Terminate(int32_t exitCode) override;

    // ServerThreads * 3 / 4: the query handler's measure of a busy server.
    int32_t BusyThreshold() const { return m_busyThreshold; }
    int32_t ActiveSessionCount() { return m_components->ActiveSessionCount(); }
    CTimedExecute& Scheduler() { return *m_scheduler; }
    ServerComponents& Components() { return *m_components; }

    // The process's server object, or nullptr.
    static CServer* Instance();

private:
    std::unique_ptr<ServerComponents> m_components;
    std::unique_ptr<CTimedExecute> m_scheduler;
    int32_t m_serverThreads;
    int32_t m_busyThreshold;
};

}  // namespace KorvaneConsole
