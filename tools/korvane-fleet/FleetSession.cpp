/*
 * Opens an agent's secured connection and keeps its SessionTicket in step. OpenAgentConnection
 * exchanges the raw handshake, offering the ticket's id only when the ticket is held, outlives the
 * server's minimum cached life and has run at most kMaxReplayedBytes. An echoed id restores the
 * cipher with Restore; anything else negotiates a new session into the ticket. CCountingSocket
 * sums the bytes each Send and Recv moves, and SettleTicket adds that sum to the ticket's
 * position.
 */
#include "tools/korvane-fleet/FleetSession.h"

#include <algorithm>

#include "common/CClientSession.h"
#include "common/CServerSessionManager.h"
#include "common/SeccomSession.h"

using namespace KorvaneCommon;

namespace KorvaneFleet {

namespace {
const char kAttach[] = "OpenAgentConnection";

// Restarts the ticket's cipher and runs it forward to the ticket's position.
std::shared_ptr<SeccomSession> Restore(const SessionTicket& ticket) {
    // The cipher is rebuilt from the secret and fed position bytes of scratch, a chunk at a time,
    // so its keystream continues where the ticket left off; 2.5 chunks take three Transform calls.
    // The output is discarded, and any failure returns null.
    auto session = std::make_shared<SeccomSession>(SeccomDefaultFlags, ticket.id);
    session->Claim();
    if (!session->StartCipher(ticket.secret)) return nullptr;
    // thread_local gives each worker thread one reusable buffer.
    static thread_local std::vector<uint8_t> scratch(SeccomChunkSize);
    for (uint64_t left = ticket.position; left > 0;) {
        const int32_t n = int32_t(std::min<uint64_t>(left, scratch.size()));
        if (!session->Transform(scratch.data(), scratch.data(), n)) return nullptr;
        left -= uint64_t(n);
    }
    return session;
}
}  // namespace

int32_t CCountingSocket::Send(const void* buffer, int32_t length) {
    const int32_t sent = CSecuredSocket::Send(buffer, length);
    // A negative result adds nothing to the count.
    m_transferred += uint64_t(std::max(sent, 0));
    return sent;
}

int32_t CCountingSocket::Recv(void* buffer, int32_t length) {
    const int32_t received = CSecuredSocket::Recv(buffer, length);
    m_transferred += uint64_t(std::max(received, 0));
    return received;
}

std::unique_ptr<CCountingSocket> OpenAgentConnection(const std::string& host, uint16_t port, EVP_PKEY* serverKey,
                                                     int32_t waitLimitSeconds, int64_t now, SessionTicket& ticket,
                                                     SessionOutcome& outcome) {
    auto socket = std::make_unique<CCountingSocket>();
    socket->Connect(host, port);
    socket->setWaitLimit(waitLimitSeconds);
    const bool offer = ticket.held() && ticket.expiry - now > CServerSessionManager::MinimumCachedLife &&
                       ticket.position <= kMaxReplayedBytes;
    uint8_t bytes[HandshakeMessage::Size];
    // With no offer the id is 0, so the server's reply carries a new session id.
    HandshakeMessage{SeccomHandshakeVersion, SeccomDefaultFlags, offer ? ticket.id : 0, 0}.Encode(bytes);
    if (!socket->SendRaw(bytes, HandshakeMessage::Size) || !socket->RecvRawExact(bytes, HandshakeMessage::Size))
        CSecuredSocket::ThrowException(socket->descriptor(), kAttach, "Client handshake failure");
    const HandshakeMessage reply = HandshakeMessage::Decode(bytes);
    if (reply.version != SeccomHandshakeVersion || reply.flags != SeccomDefaultFlags) {
        // The Seccom error records which check failed before the throw.
        SetSeccomError(reply.version != SeccomHandshakeVersion ? SeccomErrorVersion : SeccomErrorFlagsMismatch);
        CSecuredSocket::ThrowException(socket->descriptor(), kAttach, "Client handshake failure");
    }
    std::shared_ptr<SeccomSession> session;
    if (offer && reply.sessionId == ticket.id) {
        session = Restore(ticket);
        if (!session) CSecuredSocket::ThrowException(socket->descriptor(), kAttach, "Client resume failure");
        outcome = SessionOutcome::Resumed;
    } else {
        // Refused means an offer the server did not echo. The ticket is dropped before
        // negotiating, so a failed negotiation leaves no stale ticket.
        outcome = offer ? SessionOutcome::Refused : SessionOutcome::Negotiated;
        ticket.Drop();
        session = std::make_shared<SeccomSession>(SeccomDefaultFlags, reply.sessionId);
        session->Claim();
        std::vector<uint8_t> secret;
        if (!CClientSession::Negotiate(*socket, *session, serverKey, &secret))
            CSecuredSocket::ThrowException(socket->descriptor(), kAttach, "Client Init Session failure");
        ticket.id = reply.sessionId;
        // now and the announced lifetime, both in seconds, give the expiry that later offers are
        // checked against.
        ticket.expiry = now + int64_t(reply.lifetime);
        ticket.secret = std::move(secret);
    }
    // The session is attached only after the handshake, so the raw handshake bytes are outside the
    // count and later Send and Recv calls go through the cipher.
    socket->Attach(std::move(session), waitLimitSeconds);
    return socket;
}

void SettleTicket(SessionTicket& ticket, const CCountingSocket& socket, bool clean) {
    if (clean)
        ticket.position += socket.transferred();
    else
        ticket.Drop();
}

}  // namespace KorvaneFleet
