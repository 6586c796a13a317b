// ASessionManager: the listener thread of the agent protocol service. Init opens the
// listening socket and starts the thread; the thread starts the fixed pool of worker
// threads, then accepts connections and puts them into the bounded session queue,
// from which the workers take them. A full queue holds the listener in Put; further
// clients wait in the listen backlog.
//
// Stopping: the listener's stop request connects to the listener once (HelpClose) so the
// blocking accept returns; the loop ends, the listener waits until the queue is drained,
// asks every worker to stop and queues one null marker per worker. The owner then waits
// for the workers (StopWorkers) and cuts the connections of workers that overrun the
// limit, so that no worker outlives the manager. Once the workers are stopping, nobody
// will serve what is still queued: StopWorkers closes it, and a listener still waiting
// for the queue to drain closes what it finds there, so that it ends too.
//
// The concrete class chooses the kind of listening socket (and with it the kind of every
// accepted connection) and the worker class.
//
// Thread-safety: Init, StopWorkers and the destructor run on the owner's thread; Run on
// the listener thread; RequestStop (and so HelpClose) and RaisePriority on any thread.
// m_listenerThreadId and m_priorityRequested are guarded by m_priorityLock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/AThread.h"
#include "common/Sync.h"
#include "common/ThreadGroup.h"
#include "server/session/ASession.h"
#include "server/session/SessionQueue.h"

namespace KorvaneCommon {
class CSocket;
class CServerSessionManager;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class ASessionManager : public AThread {
public:
    // workerCount: the setting ServerThreads (at least 1 is used).
    ASessionManager(uint16_t port, int32_t workerCount);
    ~ASessionManager() override;

    // Listens on the port (0: any free port; see port()) and starts the listener thread.
    // A listen failure is logged and its error code returned; the thread is then not
    // started. 0 on success.
    int32_t Init();

    int32_t Execute() override { return Run(); }
    int32_t Run();
    void OnStopRequested() override { HelpClose(); }
    void HelpClose();

    // Asks the platform to run the listener above normal priority. Without the right to
    // raise it the listener simply keeps its priority.
    void RaisePriority();

    // Waits up to the limit for every worker to end; workers still serving a connection
    // then have it cut and are waited for once more, then given up.
    void StopWorkers(int32_t milliseconds);

    // The port actually listened on (the configured one, or the one chosen for port 0).
    uint16_t port() const { return m_port; }
    int32_t workerCount() const { return m_workerCount; }
    SessionQueue& queue() { return m_queue; }
    ThreadGroup& workers() { return m_workerGroup; }

protected:
    virtual std::unique_ptr<KorvaneCommon::CSocket> CreateListeningSocket() = 0;
    virtual std::vector<std::unique_ptr<ASession>> CreateWorkers(int32_t count) = 0;
    // Called after every pass of the accept loop.
    virtual void OnAcceptPass() {}
    // The secure-session manager the workers attach connections to.
    virtual KorvaneCommon::CServerSessionManager* SecureSessions() = 0;

private:
    void AcceptOne();
    void ApplyPriority(pid_t threadId);

    uint16_t m_port;
    const int32_t m_workerCount;
    std::vector<std::unique_ptr<ASession>> m_workers;
    SessionQueue m_queue;
    ThreadGroup m_workerGroup;
    std::unique_ptr<KorvaneCommon::CSocket> m_listener;

    std::atomic<bool> m_workersStopping{false};  // set by StopWorkers; read by the listener

    CMutex m_priorityLock;
    pid_t m_listenerThreadId GUARDED_BY(m_priorityLock) = 0;
    bool m_priorityRequested GUARDED_BY(m_priorityLock) = false;
};

}  // namespace KorvaneConsole
