// ASessionManager: the front end of the agent protocol service. Init opens the listening
// socket and starts the front-end thread; the thread starts the fixed pool of worker
// threads, then accepts connections. A connection that waits for its peer is parked in
// one epoll set shared by the workers (one-shot, so exactly one worker takes each event);
// the worker that sees data reads what arrived and, once the next message is whole (a
// handshake message, or a request decrypted exactly to its end), handles it at once on
// its own thread and parks the connection again for the next one. No worker ever waits
// for a slow or silent peer, and a request costs one wake-up, as with a worker blocked in
// its read.
//
// Every waiting state has a deadline (the whole handshake, a request once its first byte
// arrived, the quiet time between requests); the front-end thread closes a connection
// past it with the record a worker would write for the same timeout, after reading what
// arrived meanwhile (while every worker was busy, nobody read it): a message completed in
// time goes to the workers through the session queue instead. Connections past
// MaxConnections, and connections from an address that already has MaxHandshakesPerAddress
// in the handshake, are closed at once, with one Warning a minute per cap that counts them.
//
// An agent that reconnects at once after its reply may name its session while the old
// connection still holds it (its end not yet seen): the handshake then asks the front end
// to close the old connection if it waits idle with nothing of a next request arrived, and
// the session is resumed rather than negotiated anew.
//
// Stopping: the stop request wakes the front end (HelpClose), which stops accepting,
// closes every parked connection, asks every worker to stop and queues one null marker
// per worker; the workers finish the message they hold. The owner then waits for the
// workers (StopWorkers) and cuts the connections of workers that overrun the limit, so
// that no worker outlives the manager.
//
// The concrete class chooses the kind of listening socket (and with it the kind of every
// accepted connection) and the worker class.
//
// Thread-safety: Init, StopWorkers and the destructor run on the owner's thread; Run on
// the front-end thread, which alone accepts and touches the cap warnings; Next, GiveBack
// and Close on workers; RequestStop (and so HelpClose) and RaisePriority on any thread.
// A connection belongs to the thread that took it out of the parked set. The parked set,
// its deadlines and the counts are guarded by m_lock; m_listenerThreadId and
// m_priorityRequested by m_priorityLock.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

class ASessionManager : public AThread, public ConnectionExchange {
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

    std::unique_ptr<CConnection> Next() override;
    void GiveBack(std::unique_ptr<CConnection> connection) override;
    void Close(CConnection& connection) override;

    // The port actually listened on (the configured one, or the one chosen for port 0).
    uint16_t port() const { return m_port; }
    int32_t workerCount() const { return m_workerCount; }
    const FrontEndLimits& limits() const { return m_limits; }
    ThreadGroup& workers() { return m_workerGroup; }

protected:
    virtual std::unique_ptr<KorvaneCommon::CSocket> CreateListeningSocket() = 0;
    virtual std::vector<std::unique_ptr<ASession>> CreateWorkers(int32_t count) = 0;
    // Called after every connection the front end accepted (and kept or closed).
    virtual void OnAcceptPass() {}
    // Called after a connection's socket was closed and its secure session let go, once
    // the front end has counted it gone; on any thread.
    virtual void OnConnectionClosed() {}
    // Called on the front end for each connection whose deadline passed, before it is
    // closed or (its message complete after all) handed on.
    virtual void OnDeadlinePassed() {}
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
    // What a read from a connection's peer brought.
    enum class Arrival { Waiting, Complete, Ended };

    void StartWorkers();
    void ServeEvents();
    void AcceptAll();
    // Keeps an accepted connection or closes it at a cap.
    void Admit(std::unique_ptr<KorvaneCommon::CSocket> accepted);
    void Refuse(CapWarning& warning, const std::string& message, const std::string& detailName,
                const std::string& detail);

    // Reads what the peer sent into the connection's inbox; a first byte after the quiet
    // time starts the request's deadline.
    Arrival Pull(CConnection& connection);
    // Puts a connection into the parked set to wait for its peer (closed when the front
    // end has stopped).
    void Park(std::unique_ptr<CConnection> connection);
    // Takes a parked connection out of the set; none when another thread took it first.
    std::unique_ptr<CConnection> Unpark(int descriptor, uint32_t serial) REQUIRES(m_lock);
    // Queues a connection whose message is complete (none: a stop marker) for any worker.
    void Ready(std::unique_ptr<CConnection> connection);
    // Closes the idle connection that holds the session, so that the session can be
    // resumed on the agent's new connection; false when no idle connection holds it.
    bool ReleaseIdleHolder(uint32_t sessionId);

    void ExpireDeadlines();
    void TimedOut(CConnection& connection);
    // The bookkeeping for a connection that is gone.
    void Forget(CConnection& connection);
    // The connection no longer counts against its address's handshake cap.
    void Handshaken(CConnection& connection) REQUIRES(m_lock);
    void CloseEverythingWaiting();
    // Makes the front end look at the stop request and the deadlines again.
    void WakeFrontEnd();
    int NextTimeout();
    void ApplyPriority(pid_t threadId);

    uint16_t m_port;
    const int32_t m_workerCount;
    const FrontEndLimits m_limits;
    std::vector<std::unique_ptr<ASession>> m_workers;
    // Connections whose message is complete without an event of their socket, and the
    // workers' stop markers; m_ready counts them for the workers' epoll set.
    SessionQueue m_queue;
    ThreadGroup m_workerGroup;
    std::unique_ptr<KorvaneCommon::CSocket> m_listener;
    int m_epoll = -1;        // the front end's: the listener and m_wake
    int m_wake = -1;         // eventfd: the stop request, or a deadline earlier than planned
    int m_connections = -1;  // the workers': every parked connection (one-shot), and m_ready
    int m_ready = -1;        // eventfd in semaphore mode: one count per item queued

    // The front end's own state (its thread only).
    uint32_t m_serial = 0;        // numbers accepted connections, so a stale event finds none
    int64_t m_acceptResume = -1;  // after an accept failure: when to accept again
    CapWarning m_connectionCap;
    CapWarning m_addressCap;

    CMutex m_lock;
    std::unordered_map<int, std::unique_ptr<CConnection>> m_parked GUARDED_BY(m_lock);  // by descriptor
    std::set<std::pair<int64_t, int>> m_deadlines GUARDED_BY(m_lock);                  // (deadline, descriptor)
    std::unordered_map<uint32_t, int> m_idleBySession GUARDED_BY(m_lock);  // parked between requests
    std::unordered_map<uint32_t, int32_t> m_handshakes GUARDED_BY(m_lock);  // by peer address
    int32_t m_open GUARDED_BY(m_lock) = 0;                                   // parked, queued or at a worker
    int64_t m_frontEndWakes GUARDED_BY(m_lock) = 0;  // when the front end looks at the deadlines next
    bool m_frontEndStopped GUARDED_BY(m_lock) = false;

    CMutex m_priorityLock;
    pid_t m_listenerThreadId GUARDED_BY(m_priorityLock) = 0;
    bool m_priorityRequested GUARDED_BY(m_priorityLock) = false;
};

}  // namespace KorvaneConsole
