// ASession: one worker thread of the agent protocol service. It takes from the front end,
// one at a time, connections whose next message has arrived and handles that message: a
// step of the secured handshake, or a request (HandleRequest). Then it gives the
// connection back to the front end to wait for the next message, or closes it when the
// message ended it. It runs until its stop is requested and a null marker wakes it.
//
// Every failure of one connection ends that connection only: it is logged by class
// (socket failures in the handshake with the public key hint) and the socket is closed.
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
#include "server/session/CConnection.h"

namespace KorvaneCommon {
class CServerSessionManager;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class CNetworkRecordLimiter;

class ASession : public AThread {
public:
    ASession() = default;

    // Set by the manager before the worker starts.
    void SetFrontEnd(ConnectionExchange* frontEnd) { m_frontEnd = frontEnd; }
    void SetSecureSessions(KorvaneCommon::CServerSessionManager* manager) { m_secureSessions = manager; }
    void SetLimits(const FrontEndLimits* limits) { m_limits = limits; }
    // Handshake and framing failures are logged through it (none: all are logged).
    void SetRecordLimiter(CNetworkRecordLimiter* limiter) { m_recordLimiter = limiter; }

    int32_t Execute() override { return Run(); }
    int32_t Run();

    // Shuts down the connection this worker is serving, if any.
    void AbortConnection();

protected:
    // Handles the one request buffered on a connection whose handshake has completed; false
    // when the connection must close.
    virtual bool HandleRequest(CConnection& connection) = 0;
    CNetworkRecordLimiter* recordLimiter() const { return m_recordLimiter; }
    const FrontEndLimits& limits() const { return *m_limits; }

private:
    // False when the connection must close.
    bool ServeOne(CConnection& connection);

    ConnectionExchange* m_frontEnd = nullptr;
    KorvaneCommon::CServerSessionManager* m_secureSessions = nullptr;
    const FrontEndLimits* m_limits = nullptr;
    CNetworkRecordLimiter* m_recordLimiter = nullptr;
    CMutex m_currentLock;
    int m_current GUARDED_BY(m_currentLock) = -1;  // descriptor of the connection being served
};

}  // namespace KorvaneConsole
