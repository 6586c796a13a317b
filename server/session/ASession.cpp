/*
 * Runs a worker loop: Run takes connections one at a time from the front end, ServeOne handles the
 * one waiting message, and the connection is then given back, closed first when it must end.
 * ServeOne publishes the socket's descriptor under m_currentLock so that AbortConnection on
 * another thread can shut it down, and it clears the descriptor on every way out. Every failure
 * except termination is turned into a log record and a false result.
 */
#include "server/session/ASession.h"

#include <new>

#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"
#include "server/session/ActiveSessionCount.h"
#include "server/session/CNetworkRecordLimiter.h"
#include "server/session/ConnectionRecords.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
constexpr const char* kSource = "ASession::Run";
}  // namespace

int32_t ASession::Run() {
    do {
        std::unique_ptr<CConnection> connection = m_frontEnd->Next();
        // In a do-while, continue jumps straight to the stop check, so a null marker only makes
        // the worker test IsStopRequested.
        if (!connection) continue;  // a marker: only the stop check below
        bool keep = false;
        try {
            keep = ServeOne(*connection);
        } catch (const CTerminationException&) {
            // The process ends; the front end still counts the connection gone.
            m_frontEnd->Close(*connection);
            m_frontEnd->GiveBack(std::move(connection));
            // The connection has been closed and given back before the termination exception goes
            // on.
            throw;
        }
        // The close comes before the give-back, so the front end receives an already closed
        // connection when the message ended it.
        if (!keep) m_frontEnd->Close(*connection);
        m_frontEnd->GiveBack(std::move(connection));
    } while (!IsStopRequested());
    return 0;
}

bool ASession::ServeOne(CConnection& connection) {
    CSecuredSocket& socket = *connection.socket;
    ActiveSessionGuard active;
    {
        CScopedLock lock(m_currentLock);
        m_current = socket.descriptor();
    }
    // The destructor resets m_current to -1 on every exit from ServeOne, exceptions included, so
    // AbortConnection cannot shut down a descriptor this worker no longer serves.
    struct Unpublish {
        ASession& self;
        ~Unpublish() {
            CScopedLock lock(self.m_currentLock);
            self.m_current = -1;
        }
    } unpublish{*this};

    try {
        // A handshake step always keeps the connection; once the handshake is done, the request
        // handler decides.
        if (connection.handshake.next() == ServerHandshake::Next::Done) return HandleRequest(connection);
        m_secureSessions->Step(socket, connection.handshake);
        return true;
    } catch (const CSocketException& e) {
        // Socket failures from either the handshake step or HandleRequest are caught here and
        // logged through the record limiter.
        LogHandshakeFailure(e, socket.peerAddress(), m_recordLimiter, IsStopRequested());
    } catch (const CTerminationException&) {
        throw;  // Run gives the connection back on the way out
    } catch (const CException& e) {
        DiagnosticRecord record(SeverityError, e, kSource);
        record.AddDetail("Resolution", kSocketClosedResolution);
    } catch (const std::bad_alloc&) {
        DiagnosticRecord record(SeverityFatalError, "Out of memory", kSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const SehException& e) {
        DiagnosticRecord record(SeverityFatalError, "Unknown software exception", kSource);
        record.AddSehDetails(e);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (...) {
        DiagnosticRecord record(SeverityFatalError, "Unknown exception caught", kSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }
    // Every caught failure falls through to false, so Run closes the connection.
    return false;
}

void ASession::AbortConnection() {
    CScopedLock lock(m_currentLock);
    // -1 means nothing is being served. shutdown leaves the descriptor open for its owner while
    // making the worker's pending reads and writes fail.
    if (m_current != -1) Sys().shutdown(m_current, SHUT_RDWR);
}

}  // namespace KorvaneConsole
