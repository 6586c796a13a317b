// CSecuredSocket: a TCP connection that carries its data through a secured-channel session.
// After the handshake has attached a session (CServerSessionManager on the server,
// CClientSession on the agent side), Send and Recv encrypt and decrypt transparently when
// the session says so, and every wait for the socket is bounded by the wait limit.
//
// Bytes that arrived ahead of their reader (the server's front end reads a whole message
// before a worker handles it) wait in the socket's inbox: every read takes them first, and
// only then the descriptor. While a minimum-rate rule is set (file bodies), a peer that
// moves fewer bytes than the rule asks within a window is cut as a timed-out wait.
//
// It also holds the channel's static services: generating the key files (the -keys
// command) and turning the calling thread's last seccom error into an exception.
//
// Thread-safety: a socket is used by one thread at a time, like CSocket. The attached session
// is shared with the session cache; the socket holds it for one connection only (a second
// connection cannot resume it meanwhile) and releases it when destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/CSocket.h"
#include "common/MessageAssembly.h"
#include "common/SeccomSession.h"

namespace KorvaneCommon {

class CSecuredSocket : public CSocket {
public:
    // A new stream socket with flags 0x21, or with the given flags (0: plain).
    explicit CSecuredSocket(uint32_t flags = SeccomDefaultFlags);
    // Wraps an accepted descriptor, flags 0x21 and no session.
    explicit CSecuredSocket(int descriptor, uint32_t flags);
    ~CSecuredSocket() override;

    // A CSecuredSocket without a session and with flags 0x21.
    std::unique_ptr<CSocket> CreateAccepted(int descriptor) override;

    // Through the attached session; all bytes or an exception.
    int32_t Send(const void* buffer, int32_t length) override;
    // Through the attached session: length bytes, or fewer when the peer closed (0 when it
    // closed before sending anything).
    int32_t Recv(void* buffer, int32_t length) override;

    bool IsSecured() const { return m_flags != 0; }
    uint32_t flags() const { return m_flags; }
    // The attached session's identifier, 0 when none is attached.
    uint32_t SessionId() const;
    // Makes the attached session unresumable; it leaves the cache at the next purge.
    void ExpireSession();

    // Generates a DSA key pair and writes both key files (private one mode 0600).
    static void InstallKeys(const std::string& privateKeyPath, const std::string& publicKeyPath);
    // Throws the exception that matches the calling thread's last seccom error. descriptor
    // may be -1 (no connection) and reason null.
    [[noreturn]] static void ThrowException(int descriptor, const std::string& caller, const char* reason);

    // Used by the handshake. Attaching takes over the session's flags; the session must have
    // been claimed for this connection (SeccomSession::Claim) and is released on destruction.
    void Attach(std::shared_ptr<SeccomSession> session, int32_t waitLimitSeconds);
    void setWaitLimit(int32_t waitLimitSeconds) { m_waitLimitSeconds = waitLimitSeconds; }
    // The plain loops, bounded by the wait limit: false with error 3 or 4. RecvRaw reports
    // the bytes obtained; fewer than length means the peer closed.
    bool SendRaw(const void* buffer, int32_t length);
    bool RecvRaw(void* buffer, int32_t length, int32_t& received);
    // RecvRaw that treats a closed peer as a failure (error 3).
    bool RecvRawExact(void* buffer, int32_t length);
    // A handshake block on the plain loops: 32-bit big-endian length, then the bytes.
    // RecvBlock refuses an empty block or one longer than limit with error 1.
    bool SendBlock(const std::vector<uint8_t>& block);
    bool RecvBlock(uint32_t limit, std::vector<uint8_t>& block);

    // What arrived ahead of its reader.
    MessageAssembly& inbox() { return m_inbox; }
    // Makes the inbox expect a request on the attached session (decrypted when encrypted).
    void ExpectRequest();

    // At least minBytes moved within every window of windowMs while set.
    struct RateRule {
        int64_t windowMs;
        int64_t minBytes;
    };
    void SetRateRule(std::optional<RateRule> rule);

private:
    using Steady = std::chrono::steady_clock;
    bool WaitFor(short events);
    // Counts moved bytes against the rate rule; false when a window ended short.
    bool RateKept(size_t moved);

    static constexpr int32_t kStagingSize = 16 * SeccomChunkSize;

    std::shared_ptr<SeccomSession> m_session;
    std::vector<uint8_t> m_staging;  // encrypted chunks waiting to be written
    uint32_t m_flags;
    int32_t m_waitLimitSeconds = 30;
    MessageAssembly m_inbox;
    std::optional<RateRule> m_rate;
    Steady::time_point m_windowEnd;
    int64_t m_windowBytes = 0;
};

}  // namespace KorvaneCommon
