// CClientSession: the agent side of the secured-channel handshake, used by the agent tool,
// the tests and the benchmarks. Initialize loads the server's public key; Connect opens a
// connection and attaches a session: a cached unexpired session for that server is offered
// by identifier and kept when the server echoes it, otherwise a new session is negotiated
// (the server's signature over a random challenge is checked, then the key agreement).
//
// Thread-safety: Connect and AttachSession may run on several threads at once; the cache of
// sessions (one per server address) is guarded by m_lock. A cached session serves one
// connection at a time; a concurrent connection negotiates its own. Initialize, Uninitialize
// and SetClock run while no connection is being made.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"
#include "common/ThreadAnnotations.h"

namespace KorvaneCommon {

class CClientSession {
public:
    CClientSession();
    ~CClientSession();
    CClientSession(const CClientSession&) = delete;
    CClientSession& operator=(const CClientSession&) = delete;

    // Loads the server's public key. Failure: the seccom exception, caller
    // "CClientSession::Initialize".
    void Initialize(const std::string& publicKeyPath, int32_t waitLimitSeconds, uint32_t validTime = 0,
                    uint32_t variance = 0);
    void Uninitialize();

    // Connects to host:port and attaches a session with the given option flags (0x21:
    // server proof and encryption; 0x01: proof only, plain transfer; 0: plain).
    std::unique_ptr<CSecuredSocket> Connect(const std::string& host, uint16_t port,
                                            uint32_t flags = SeccomDefaultFlags);
    // Runs the handshake on a connected socket; sessionKey names the server in the cache.
    void AttachSession(CSecuredSocket& socket, const std::string& sessionKey, uint32_t flags);

    // Drops every cached session, so that the next connection negotiates anew.
    void ForgetSessions();

    // Negotiates a new session on a socket whose handshake messages have been exchanged:
    // checks the server's proof against serverKey and runs the key agreement. secret, when
    // given, receives the shared secret the session's cipher starts from (a caller that
    // keeps sessions of its own restarts the cipher from it). False: the seccom error is set.
    static bool Negotiate(CSecuredSocket& socket, SeccomSession& session, EVP_PKEY* serverKey,
                          std::vector<uint8_t>* secret = nullptr);
    void SetClock(AClock& clock) { m_clock = &clock; }

private:
    std::shared_ptr<SeccomSession> TakeCached(const std::string& sessionKey, uint32_t flags, int64_t now)
        EXCLUDES(m_lock);

    int32_t m_waitLimitSeconds = 30;
    EvpPkeyPtr m_publicKey;
    AClock* m_clock = &CSystemClock::Instance();

    Mutex m_lock;
    std::map<std::string, std::shared_ptr<SeccomSession>> m_cache GUARDED_BY(m_lock);
};

}  // namespace KorvaneCommon
