// FleetSession: the secured-channel session of one simulated agent, kept as a compact
// ticket (identifier, expiry, shared secret and how far the session's stream cipher has
// run) instead of a live cipher context, so that a large fleet holds no OpenSSL state for
// its idle agents. Opening a connection offers the ticket's session; when the server
// echoes it the cipher is restarted from the secret and advanced to the ticket's position,
// otherwise (refused, expired, none) a new session is negotiated into the ticket.
//
// Thread-safety: a ticket and its connection are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/CSecuredSocket.h"

namespace KorvaneFleet {

struct SessionTicket {
    uint32_t id = 0;
    int64_t expiry = 0;     // seconds since 1970, as the server announced it
    uint64_t position = 0;  // bytes the session's cipher has transformed, both directions
    std::vector<uint8_t> secret;

    bool held() const { return id != 0 && !secret.empty(); }
    void Drop() { *this = SessionTicket(); }
};

// A secured connection that counts the bytes through its session, so that the ticket can
// follow the cipher's position.
class CCountingSocket : public KorvaneCommon::CSecuredSocket {
public:
    int32_t Send(const void* buffer, int32_t length) override;
    int32_t Recv(void* buffer, int32_t length) override;
    uint64_t transferred() const { return m_transferred; }

private:
    uint64_t m_transferred = 0;
};

enum class SessionOutcome { Negotiated, Resumed, Refused };  // Refused: offered, negotiated anew

// Connects and attaches the ticket's session (or a new one, stored into the ticket). A
// session whose cipher ran further than this is negotiated anew rather than replayed.
constexpr uint64_t kMaxReplayedBytes = 8u << 20;
std::unique_ptr<CCountingSocket> OpenAgentConnection(const std::string& host, uint16_t port,
                                                     EVP_PKEY* serverKey, int32_t waitLimitSeconds,
                                                     int64_t now, SessionTicket& ticket, SessionOutcome& outcome);

// After a connection ended cleanly: the ticket follows the bytes it carried. After a
// failure the two ends may disagree on the position, so the ticket is dropped.
void SettleTicket(SessionTicket& ticket, const CCountingSocket& socket, bool clean);

}  // namespace KorvaneFleet
