// CConnection: one agent connection as the front end and the workers pass it between
// them: the socket (whose inbox holds what arrived ahead of its reader), the state of its
// secured handshake, the last request header (an error reply repeats its fields), and
// what the front end needs to wait for its next message. FrontEndLimits are the bounds
// the front end and the workers apply to connections.
//
// Thread-safety: a connection belongs to one thread at a time: none while it is parked
// waiting for its peer, then the thread that took it out of the parked set (a worker, or
// the front end at a deadline); the hand-overs go through the front end's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"

namespace KorvaneConsole {

struct FrontEndLimits {
    // Deadlines in milliseconds: the whole handshake from the accept, a request from its
    // first byte until it is complete, and the quiet time between requests.
    int32_t handshakeMs = 30000;
    int32_t requestMs = 30000;
    int32_t idleMs = 30000;
    int32_t maxConnections = 20000;
    int32_t maxHandshakesPerAddress = 64;
    // File bodies: slower than 1 KB/s over 10 s is cut.
    KorvaneCommon::CSecuredSocket::RateRule fileRate{10000, 10240};

    // Every deadline the given number of seconds (SeccomTimeout).
    void SetDeadlines(int32_t seconds);
};

class CConnection {
public:
    enum class Wait { Handshake, Idle, Request };

    CConnection() = default;
    explicit CConnection(std::unique_ptr<KorvaneCommon::CSecuredSocket> s) : socket(std::move(s)) {}

    std::unique_ptr<KorvaneCommon::CSecuredSocket> socket;  // none once closed
    KorvaneCommon::ServerHandshake handshake;
    KorvaneCommon::CHeader header;

    // The front end's bookkeeping.
    Wait wait = Wait::Handshake;
    int64_t deadline = 0;               // steady milliseconds
    uint32_t peer = 0;                  // the peer's address
    uint32_t serial = 0;                // the front end's number for it
    bool registered = false;            // its descriptor is in the workers' epoll set
    bool countedInHandshake = false;    // counted against its address's handshake cap
};

// The front end as a worker sees it: where it takes a connection whose message has
// arrived, and gives it back when it has handled that message.
class ConnectionExchange {
public:
    virtual ~ConnectionExchange() = default;
    // Waits for a connection whose next message is complete (or whose peer left within a
    // message); none: a stop marker, or nothing to do (the caller checks its stop request).
    virtual std::unique_ptr<CConnection> Next() = 0;
    // Takes the connection, closed or waiting for its next message (closed at once when
    // the front end has stopped).
    virtual void GiveBack(std::unique_ptr<CConnection> connection) = 0;
    // Closes the connection's socket (letting an agent read a reply already sent).
    virtual void Close(CConnection& connection) = 0;
};

}  // namespace KorvaneConsole
