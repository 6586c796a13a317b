#include "server/session/CAgentSession.h"

#include <algorithm>
#include <new>

#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProtocolExceptions.h"
#include "common/SehException.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"
#include "server/handlers/AProtocolHandlerFactory.h"
#include "server/session/CNetworkRecordLimiter.h"
#include "server/session/ConnectionRecords.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kSource = "CAgentSession::RunLoop";
constexpr int32_t kVersionBodyType = 105;
constexpr const char* kErrorReply = "Server is sending the agent an error reply. Agent message ignored.";

// Both ends of an encrypted channel run one cipher stream over all they send and receive,
// so a reply reads back only if the server has consumed the whole request. A request
// refused on its header leaves its body unread: consume what the agent has already sent
// of it (without waiting for more) before replying.
void DiscardArrivedRequest(CSecuredSocket& socket, bool assembledWhole) {
    // A request the front end assembled whole is all there is to consume.
    socket.inbox().DropPlain();
    if (assembledWhole) return;
    char buffer[4096];
    try {
        // What arrived ahead of its reader first, then what waits in the socket.
        for (size_t buffered = socket.inbox().pending(); buffered > 0;) {
            const int32_t n = int32_t(std::min(buffered, sizeof buffer));
            if (socket.Recv(buffer, n) != n) return;
            buffered -= size_t(n);
        }
        for (int32_t total = 0; total < 65536;) {
            const ssize_t arrived =
                Sys().recv(socket.descriptor(), buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
            if (arrived <= 0) return;
            if (socket.Recv(buffer, int32_t(arrived)) != int32_t(arrived)) return;
            total += int32_t(arrived);
        }
    } catch (const CSocketException&) {
        // The reply that follows fails the same way and is logged there.
    }
}

// A refused or failed request: logged, then answered with an error reply.
void RefuseRequest(CSecuredSocket& socket, const CHeader& header, const CException& e, int32_t severity) {
    {
        DiagnosticRecord record(severity, e, kSource);
        record.AddDetail("Header info", header.Text());
        record.AddDetail("Resolution", kErrorReply);
    }
    AProtocolHandler::SendError(socket, header, e.errorCode(), e.message());
}

}  // namespace

bool CAgentSession::ServeRequest(CSecuredSocket& socket, CHeader& header, const HandlerContext& context,
                                 CNetworkRecordLimiter* limiter, const CSecuredSocket::RateRule* fileRate,
                                 const AThread* worker) {
    // A failure any peer can cause by what it sends: logged within the limiter's bounds.
    const auto admitted = [&](const CException& e) { return AdmitRecord(limiter, kSource, e, socket.peerAddress()); };
    try {
        if (header.Recv(socket) == 0) return false;
        std::unique_ptr<AProtocolHandler> handler =
            socket.IsSecured() ? CSecuredHandlerFactory::CreateProtocolHandler(header.bodyType(), context)
                               : CNonSecuredHandlerFactory::CreateProtocolHandler(header.bodyType(), context);
        // File bodies are moved by the handler itself: a peer that stalls them is cut.
        const bool fileBody = header.bodyType() == MessageAssembly::kStreamedBodyType || header.bodyType() == kVersionBodyType;
        if (fileBody && fileRate != nullptr) socket.SetRateRule(*fileRate);
        handler->HandleSession(socket, header);
        socket.SetRateRule(std::nullopt);
        return true;
    } catch (const CSocketException& e) {
        LogRequestFailure(e, header, socket.peerAddress(), limiter, worker != nullptr && worker->IsStopRequested());
    } catch (const CProtocolVersionNotSupported& e) {
        if (admitted(e)) {
            DiagnosticRecord record(SeverityDebug, e, kSource);
            record.AddDetail("ProtocolVersion", "Agent or entity used %d which is incompliant.",
                             e.errorCode());
            if (socket.peerAddress() != 0) record.AddDetail("IP", CSocket::DottedAddress(socket.peerAddress()));
            if (socket.IsSecured()) {
                socket.ExpireSession();
                record.AddDetail("Session", "Persistent secure session was made to expire.");
            }
            record.AddDetail("Resolution", "Server is sending the agent an error reply.");
            record.AddDetail("Header info", header.Text());
        } else if (socket.IsSecured()) {
            socket.ExpireSession();
        }
        DiscardArrivedRequest(socket, false);
        AProtocolHandler::SendError(socket, header, e.errorCode(), e.message());
    } catch (const CInvalidAgentIdReceived& e) {
        RefuseRequest(socket, header, e, SeverityWarning);
    } catch (const CIllegalBodyType& e) {
        DiscardArrivedRequest(socket, header.bodyType() != MessageAssembly::kStreamedBodyType);
        if (admitted(e))
            RefuseRequest(socket, header, e, SeverityWarning);
        else
            AProtocolHandler::SendError(socket, header, e.errorCode(), e.message());
    } catch (const CTerminationException& e) {
        { DiagnosticRecord record(SeverityError, e, kSource); }
        throw;
    } catch (const CException& e) {
        RefuseRequest(socket, header, e, SeverityError);
    } catch (const std::bad_alloc&) {
        DiagnosticRecord record(SeverityFatalError, "Out of memory", kSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const SehException& e) {
        DiagnosticRecord record(SeverityFatalError, "Unknown software exception", kSource);
        record.AddSehDetails(e);
        record.AddDetail("Header info", header.Text());
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (...) {
        DiagnosticRecord record(SeverityFatalError, "Unknown exception caught", kSource);
        record.AddDetail("Header info", header.Text());
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }
    // The connection ends in the middle of an exchange: part of a request may be unread or
    // a reply cut short, so the agent's cipher stream and the session's no longer meet.
    // A resumption would only fail on its first header; the agent negotiates anew instead.
    socket.ExpireSession();
    return false;
}

}  // namespace KorvaneConsole
