// ASessionManager: the front end of the agent protocol service. Init opens the listening
// socket and starts the front-end thread; the thread starts the fixed pool of worker
// threads, then accepts connections and owns each one while it waits for its peer
// (one epoll set for all of them). A connection goes to the workers, through the session
// queue, only when its next message has arrived whole: a handshake message, or a request
// decrypted exactly to its end. A worker handles that message and gives the connection
// back to wait for the next one, so no worker ever waits for a slow or silent peer.
//
// Every waiting state has a deadline (the whole handshake, a request once its first byte
// arrived, the quiet time between requests); a connection past it is closed with the
// record a worker would write for the same timeout. Connections past MaxConnections, and
// connections from an address that already has MaxHandshakesPerAddress in the handshake,
// are closed at once, with one Warning a minute per cap that counts them.
//
// Stopping: the stop request wakes the front end (HelpClose), which stops accepting,
// closes every connection that waits (for its peer or for a worker), asks every worker to
// stop and queues one null marker per worker; the workers finish the message they hold.
// The owner then waits for the workers (StopWorkers) and cuts the connections of workers
// that overrun the limit, so that no worker outlives the manager.
//
// The concrete class chooses the kind of listening socket (and with it the kind of every
// accepted connection) and the worker class.
//
// Thread-safety: Init, StopWorkers and the destructor run on the owner's thread; Run on
// the front-end thread, which alone touches the waiting connections and the counts;
// GiveBack and Close on workers; RequestStop (and so HelpClose) and RaisePriority on any
// thread. m_listenerThreadId and m_priorityRequested are guarded by m_priorityLock;
// m_returned and m_frontEndStopped by m_returnLock.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/AThread.h"
#include "common/Clock.h"
#include "common/Sync.h"
#include "common/ThreadGroup.h"
#include "server/session/ASession.h"
#include "server/session/CConnection.h"
#include "server/session/SessionQueue.h"

namespace KorvaneCommon {
class CSocket;
class CServerSessionManager;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class CNetworkRecordLimiter;

class ASessionManager : public AThread, public ConnectionReturn {
public:
    // workerCount: the setting ServerThreads (at least 1 is used).
    ASessionManager(uint16_t port, int32_t workerCount, const FrontEndLimits& limits = {});
    ~ASessionManager() override;

    // Listens on the port (0: any free port; see port()) and starts the front-end thread.
    // A listen failure is logged and its error code returned; the thread is then not
    // started. 0 on success.
    int32_t Init();

    int32_t Execute() override { return Run(); }
    int32_t Run();
    void OnStopRequested() override { HelpClose(); }
    // Wakes the front end so that it sees the stop request.
    void HelpClose();

    // Asks the platform to run the front end above normal priority. Without the right to
    // raise it the thread simply keeps its priority.
    void RaisePriority();

    // Waits up to the limit for every worker to end; workers still serving a connection
    // then have it cut and are waited for once more, then given up.
    void StopWorkers(int32_t milliseconds);

    void GiveBack(std::unique_ptr<CConnection> connection) override;
    void Close(CConnection& connection) override;

    // The port actually listened on (the configured one, or the one chosen for port 0).
    uint16_t port() const { return m_port; }
    int32_t workerCount() const { return m_workerCount; }
    const FrontEndLimits& limits() const { return m_limits; }
    SessionQueue& queue() { return m_queue; }
    ThreadGroup& workers() { return m_workerGroup; }

protected:
    virtual std::unique_ptr<KorvaneCommon::CSocket> CreateListeningSocket() = 0;
    virtual std::vector<std::unique_ptr<ASession>> CreateWorkers(int32_t count) = 0;
    // Called after every connection the front end accepted (and kept or closed).
    virtual void OnAcceptPass() {}
    // Called after a connection's socket was closed and its secure session let go, once
    // the front end has counted it gone.
    virtual void OnConnectionClosed() {}
    // The secure-session manager the workers attach connections to.
    virtual KorvaneCommon::CServerSessionManager* SecureSessions() = 0;
    // Failing connections are logged through it (none: all are logged).
    virtual CNetworkRecordLimiter* RecordLimiter() { return nullptr; }
    // The clock of the once-a-minute cap warnings.
    virtual KorvaneCommon::AClock& Clock() { return KorvaneCommon::CSystemClock::Instance(); }

private:
    // One cap's Warning: at most one a minute, with the connections closed since the last.
    struct CapWarning {
        int64_t lastLogged = 0;
        bool logged = false;
        int64_t closed = 0;
    };

    void StartWorkers();
    void ServeEvents();
    void AcceptAll();
    // Keeps an accepted connection or closes it at a cap.
    void Admit(std::unique_ptr<KorvaneCommon::CSocket> accepted);
    void Readable(int descriptor);
    void TakeReturned();
    // A connection whose message is complete, or that waits: on to a worker or into the set.
    void Dispatch(std::unique_ptr<CConnection> connection);
    void Watch(std::unique_ptr<CConnection> connection);
    std::unique_ptr<CConnection> Unwatch(int descriptor);
    void ExpireDeadlines();
    void TimedOut(CConnection& connection);
    // The front end's bookkeeping for a connection that is gone.
    void Forget(CConnection& connection);
    // The connection no longer counts against its address's handshake cap.
    void Handshaken(CConnection& connection);
    void Refuse(CapWarning& warning, const std::string& message, const std::string& detailName,
                const std::string& detail);
    void CloseEverythingWaiting();
    int NextTimeout() const;
    void ApplyPriority(pid_t threadId);

    uint16_t m_port;
    const int32_t m_workerCount;
    const FrontEndLimits m_limits;
    std::vector<std::unique_ptr<ASession>> m_workers;
    SessionQueue m_queue;
    ThreadGroup m_workerGroup;
    std::unique_ptr<KorvaneCommon::CSocket> m_listener;
    int m_epoll = -1;
    int m_wake = -1;  // eventfd: returned connections and the stop request

    // The front end's own state (its thread only).
    std::unordered_map<int, std::unique_ptr<CConnection>> m_waiting;  // by descriptor
    std::set<std::pair<int64_t, int>> m_deadlines;                    // (deadline, descriptor)
    std::unordered_map<uint32_t, int32_t> m_handshakes;               // by peer address
    int32_t m_open = 0;                                               // waiting or at a worker
    int64_t m_acceptResume = -1;  // after an accept failure: when to accept again
    CapWarning m_connectionCap;
    CapWarning m_addressCap;

    CMutex m_returnLock;
    std::vector<std::unique_ptr<CConnection>> m_returned GUARDED_BY(m_returnLock);
    bool m_frontEndStopped GUARDED_BY(m_returnLock) = false;

    CMutex m_priorityLock;
    pid_t m_listenerThreadId GUARDED_BY(m_priorityLock) = 0;
    bool m_priorityRequested GUARDED_BY(m_priorityLock) = false;
};

}  // namespace KorvaneConsole
