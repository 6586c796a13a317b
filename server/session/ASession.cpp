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
#include "server/session/SessionQueue.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
constexpr const char* kSource = "ASession::Run";
constexpr const char* kSocketClosed = "Socket is closed and any partial message is ignored.";
}  // namespace

int32_t ASession::Run() {
    do {
        std::unique_ptr<CSocket> item = m_queue->Get();
        if (!item) continue;  // a marker: only the stop check below
        // Every connection the listener accepts is a secured socket; anything else is closed.
        if (auto* socket = dynamic_cast<CSecuredSocket*>(item.get())) ServeOne(*socket);
        LingeringClose(*item);
        item.reset();
        OnConnectionClosed();
    } while (!IsStopRequested());
    return 0;
}

void ASession::ServeOne(CSecuredSocket& socket) {
    ActiveSessionGuard active;
    {
        CScopedLock lock(m_currentLock);
        m_current = socket.descriptor();
    }
    struct Unpublish {
        ASession& self;
        ~Unpublish() {
            CScopedLock lock(self.m_currentLock);
            self.m_current = -1;
        }
    } unpublish{*this};

    try {
        m_secureSessions->AttachSession(socket);
        HandleConnection(socket);
    } catch (const CSocketException& e) {
        if (IsStopRequested()) {
            DiagnosticRecord record(SeverityDebug, e, kSource);
            record.AddDetail("Resolution", kSocketClosed);
        } else if (m_recordLimiter == nullptr ||
                   m_recordLimiter->Admit(std::string(kSource) + " " + e.category(), socket.peerAddress())) {
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail(
                "Public Key",
                "Agent machine with corresponding IP (see 'Details') must have the correct public key.");
            record.AddDetail("Resolution", kSocketClosed);
        }
    } catch (const CTerminationException&) {
        throw;  // the guard gives the connection back on the way out
    } catch (const CException& e) {
        DiagnosticRecord record(SeverityError, e, kSource);
        record.AddDetail("Resolution", kSocketClosed);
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
}

void ASession::LingeringClose(CSocket& socket) {
    // A connection that ends while part of the agent's request is unread would be reset
    // on close, and a reset may destroy the reply still waiting in the agent's receive
    // buffer. Send the end of the stream first and drop what has already arrived.
    if (socket.descriptor() < 0) return;
    Sys().shutdown(socket.descriptor(), SHUT_WR);
    char discarded[4096];
    for (int i = 0; i < 16; ++i) {
        if (Sys().recv(socket.descriptor(), discarded, sizeof discarded, MSG_DONTWAIT) <= 0) break;
    }
}

void ASession::AbortConnection() {
    CScopedLock lock(m_currentLock);
    if (m_current != -1) Sys().shutdown(m_current, SHUT_RDWR);
}

}  // namespace KorvaneConsole
