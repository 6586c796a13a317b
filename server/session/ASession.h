// ASession: one worker thread of the agent protocol service. It takes accepted
// connections from the session queue one at a time, runs the server side of the secured
// handshake on each and hands it to HandleConnection (CAgentSession::RunLoop), until its
// stop is requested and a null marker wakes it.
//
// Every failure of one connection ends that connection only: it is logged by class
// (socket failures with the public key hint) and the socket is closed.
//
// The socket being served is published so that the manager can cut it when the worker
// overruns its stop limit (AbortConnection); the worker then sees a socket failure,
// ends the connection and takes its stop marker.
//
// Thread-safety: Execute runs on the worker's own thread; AbortConnection may be called
// from any thread. m_current is guarded by m_currentLock.
#pragma once

#include <cstdint>

#include "common/AThread.h"
#include "common/Sync.h"

namespace KorvaneCommon {
class CSocket;
class CSecuredSocket;
class CServerSessionManager;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class SessionQueue;
class CNetworkRecordLimiter;

class ASession : public AThread {
public:
    ASession() = default;

    // Set by the manager before the worker starts.
    void SetQueue(SessionQueue* queue) { m_queue = queue; }
    void SetSecureSessions(KorvaneCommon::CServerSessionManager* manager) { m_secureSessions = manager; }
    // Handshake and framing failures are logged through it (none: all are logged).
    void SetRecordLimiter(CNetworkRecordLimiter* limiter) { m_recordLimiter = limiter; }

    int32_t Execute() override { return Run(); }
    int32_t Run();

    // Shuts down the connection this worker is serving, if any.
    void AbortConnection();

protected:
    // Serves one connection whose handshake has completed.
    virtual int32_t HandleConnection(KorvaneCommon::CSecuredSocket& socket) = 0;
    // Called after a connection's socket was closed and its secure session let go.
    virtual void OnConnectionClosed() {}
    CNetworkRecordLimiter* recordLimiter() const { return m_recordLimiter; }

private:
    void ServeOne(KorvaneCommon::CSecuredSocket& socket);
    static void LingeringClose(KorvaneCommon::CSocket& socket);

    SessionQueue* m_queue = nullptr;
    KorvaneCommon::CServerSessionManager* m_secureSessions = nullptr;
    CNetworkRecordLimiter* m_recordLimiter = nullptr;
    CMutex m_currentLock;
    int m_current GUARDED_BY(m_currentLock) = -1;  // descriptor of the connection being served
};

}  // namespace KorvaneConsole
