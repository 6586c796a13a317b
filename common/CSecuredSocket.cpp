/*
 * Wraps a TCP descriptor so that Send and Recv run through the attached session: encrypted
 * sessions transform data in 4096-byte chunks, and plain ones pass bytes unchanged. Both use
 * nonblocking loops that poll only when the socket would block, bounded by the wait limit and any
 * rate window. Reads drain the inbox before the descriptor. Failures set the thread's seccom
 * error, which ThrowException turns into the matching exception.
 */
#include "common/CSecuredSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/Exceptions.h"
#include "common/SeccomCrypto.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

CSecuredSocket::CSecuredSocket(uint32_t flags) : m_flags(flags) {}

CSecuredSocket::CSecuredSocket(int descriptor, uint32_t flags) : CSocket(descriptor), m_flags(flags) {}

CSecuredSocket::~CSecuredSocket() {
    // Releasing returns the session to the cache so another connection can resume it.
    if (m_session) m_session->Release();
}

std::unique_ptr<CSocket> CSecuredSocket::CreateAccepted(int descriptor) {
    // The accepted socket carries the default flags until the handshake attaches a session, whose
    // flags then replace them.
    return std::make_unique<CSecuredSocket>(descriptor, SeccomDefaultFlags);
}

void CSecuredSocket::Attach(std::shared_ptr<SeccomSession> session, int32_t waitLimitSeconds) {
    // Messages go out as several writes (header, body, 4096-byte cipher chunks) and each
    // request waits for its reply: without this, delayed acknowledgements stall every
    // write that follows a short one.
    const int on = 1;
    Sys().setsockopt(descriptor(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // The previous session is released before it is replaced, since the destructor releases only
    // the one held at the end.
    if (m_session) m_session->Release();
    m_session = std::move(session);
    m_flags = m_session ? m_session->flags() : 0;
    m_waitLimitSeconds = waitLimitSeconds;
}

uint32_t CSecuredSocket::SessionId() const {
    return m_session ? m_session->id() : 0;
}

void CSecuredSocket::ExpireSession() {
    if (m_session) m_session->setExpiry(0);
}

void CSecuredSocket::ExpectRequest() {
    // The lambda holds its own shared_ptr, so the inbox's transform keeps the session alive even
    // if m_session is later replaced.
    std::shared_ptr<SeccomSession> session = m_session;
    if (session && (m_flags & SeccomEncrypted))
        m_inbox.ExpectRequest([session](uint8_t* data, size_t length) {
            return session->Transform(data, data, int32_t(length));
        });
    else
        m_inbox.ExpectRequest({});
}

void CSecuredSocket::SetRateRule(std::optional<RateRule> rule) {
    m_rate = rule;
    // The first window starts now; a null rule turns the check off, and the byte count restarts
    // either way.
    if (m_rate) m_windowEnd = Steady::now() + std::chrono::milliseconds(m_rate->windowMs);
    m_windowBytes = 0;
}

bool CSecuredSocket::RateKept(size_t moved) {
    if (!m_rate) return true;
    m_windowBytes += int64_t(moved);
    const Steady::time_point now = Steady::now();
    // A window is judged only after it has ended, and only when bytes move or a wait times out;
    // with rule {1000, 4096}, 3000 bytes counted when the second ends gives false.
    if (now < m_windowEnd) return true;
    if (m_windowBytes < m_rate->minBytes) return false;
    m_windowBytes = 0;
    m_windowEnd = now + std::chrono::milliseconds(m_rate->windowMs);
    return true;
}

bool CSecuredSocket::WaitFor(short events) {
    pollfd pfd{descriptor(), events, 0};
    for (;;) {
        // A wait limit of days (SeccomTimeout is any 32-bit value) must not overflow into
        // a negative poll timeout, which would wait for ever.
        int timeout = int(std::clamp<int64_t>(int64_t(m_waitLimitSeconds) * 1000, 0, INT32_MAX));
        bool windowEnds = false;
        if (m_rate) {
            // Example: a 30 s limit gives 30000 ms; with the window ending in 250 ms, poll waits
            // 251 ms to wake just after the end, and a window already past gives 0.
            const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(m_windowEnd - Steady::now()).count();
            if (left < timeout) {
                timeout = int(std::max<int64_t>(left + 1, 0));
                windowEnds = true;
            }
        }
        const int ready = Sys().poll(&pfd, 1, timeout);
        if (ready > 0) {
            // POLLNVAL means the descriptor is not open; it is reported as socket error EBADF.
            if (pfd.revents & POLLNVAL) {
                SetSeccomSocketError(EBADF);
                return false;
            }
            return true;  // errors and hang-ups surface in the following send or recv
        }
        if (ready == 0) {
            // A window that ended with enough bytes starts a new one and the wait goes on; a short
            // window or an expired wait limit is a timeout.
            if (windowEnds && RateKept(0)) continue;
            SetSeccomError(SeccomErrorTimeout);
            return false;
        }
        if (errno != EINTR) {
            SetSeccomSocketError(errno);
            return false;
        }
    }
}

bool CSecuredSocket::SendRaw(const void* buffer, int32_t length) {
    const char* data = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        // Try first and wait only when the socket is full: one system call per write in
        // the common case instead of two.
        const ssize_t n =
            Sys().send(descriptor(), data + sent, size_t(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        // A full socket waits under the wait limit and the rate window, then the send is tried
        // again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLOUT)) return false;
            continue;
        }
        if (n < 0) {
            SetSeccomSocketError(errno);
            return false;
        }
        sent += int32_t(n);
        // Bytes sent count against the rate rule; a window that ended short fails the send as a
        // timeout.
        if (!RateKept(size_t(n))) {
            SetSeccomError(SeccomErrorTimeout);
            return false;
        }
    }
    return true;
}

bool CSecuredSocket::RecvRaw(void* buffer, int32_t length, int32_t& received) {
    char* data = static_cast<char*>(buffer);
    // Bytes the inbox holds are delivered first and count toward length; only the rest is read
    // from the descriptor.
    received = int32_t(m_inbox.Take(data, size_t(std::max(length, 0))));
    while (received < length) {
        const ssize_t n = Sys().recv(descriptor(), data + received, size_t(length - received), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLIN)) return false;
            continue;
        }
        if (n < 0) {
            SetSeccomSocketError(errno);
            return false;
        }
        // A closed peer ends the loop with success and a short received count.
        if (n == 0) break;  // the peer closed
        received += int32_t(n);
        if (!RateKept(size_t(n))) {
            SetSeccomError(SeccomErrorTimeout);
            return false;
        }
    }
    return true;
}

bool CSecuredSocket::RecvRawExact(void* buffer, int32_t length) {
    int32_t received = 0;
    if (!RecvRaw(buffer, length, received)) return false;
    if (received == length) return true;
    // A short count means the peer closed early; it is reported as socket error ECONNRESET.
    SetSeccomSocketError(ECONNRESET);
    return false;
}

bool CSecuredSocket::SendBlock(const std::vector<uint8_t>& block) {
    std::vector<uint8_t> bytes(4 + block.size());
    // Example: a 300-byte block goes out as 00 00 01 2C followed by its 300 bytes, in one SendRaw
    // call.
    PutBigEndian32(bytes.data(), uint32_t(block.size()));
    std::copy(block.begin(), block.end(), bytes.begin() + 4);
    return SendRaw(bytes.data(), int32_t(bytes.size()));
}

bool CSecuredSocket::RecvBlock(uint32_t limit, std::vector<uint8_t>& block) {
    uint8_t lengthBytes[4];
    if (!RecvRawExact(lengthBytes, 4)) return false;
    const uint32_t length = GetBigEndian32(lengthBytes);
    // Checked before resize, so a length read from the peer never allocates more than limit bytes.
    if (length == 0 || length > limit) {
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    block.resize(length);
    return RecvRawExact(block.data(), int32_t(length));
}

int32_t CSecuredSocket::Send(const void* buffer, int32_t length) {
    if (length <= 0) return 0;
    if (!m_session) {
        SetSeccomError(SeccomErrorNoSession);
        ThrowException(descriptor(), "CSecuredSocket::Send", nullptr);
    }
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    if (!(m_flags & SeccomEncrypted)) {
        if (!SendRaw(data, length)) ThrowException(descriptor(), "CSecuredSocket::Send", nullptr);
        return length;
    }
    // The cipher runs over 4096-byte chunks; the encrypted chunks are gathered into larger
    // writes, which puts the same byte stream on the wire with fewer system calls.
    if (m_staging.empty()) m_staging.resize(kStagingSize);
    int32_t staged = 0;
    for (int32_t done = 0; done < length;) {
        const int32_t n = std::min(SeccomChunkSize, length - done);
        if (!m_session->Transform(data + done, m_staging.data() + staged, n))
            ThrowException(descriptor(), "CSecuredSocket::Send", nullptr);
        staged += n;
        done += n;
        // Example: 100000 bytes stage sixteen chunks, sent as 65536 bytes once the next chunk
        // would overflow, then eight full chunks and 1696 bytes, sent as 34464 when done reaches
        // length.
        if (staged + SeccomChunkSize > kStagingSize || done == length) {
            if (!SendRaw(m_staging.data(), staged))
                ThrowException(descriptor(), "CSecuredSocket::Send", nullptr);
            staged = 0;
        }
    }
    return length;
}

int32_t CSecuredSocket::Recv(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    if (!m_session) {
        SetSeccomError(SeccomErrorNoSession);
        ThrowException(descriptor(), "CSecuredSocket::Recv", nullptr);
    }
    uint8_t* data = static_cast<uint8_t*>(buffer);
    // Inbox bytes are copied as they are and never passed through Transform here, since decryption
    // below starts at data + total.
    int32_t total = int32_t(m_inbox.TakePlain(data, size_t(length)));
    if (!(m_flags & SeccomEncrypted)) {
        int32_t got = 0;
        if (!RecvRaw(data + total, length - total, got))
            ThrowException(descriptor(), "CSecuredSocket::Recv", nullptr);
        return total + got;
    }
    // Received in pieces of several chunks; the stream decrypts the same whatever the piece size.
    while (total < length) {
        const int32_t want = std::min(kStagingSize, length - total);
        int32_t got = 0;
        if (!RecvRaw(data + total, want, got)) ThrowException(descriptor(), "CSecuredSocket::Recv", nullptr);
        // The peer closed; the count so far is returned, 0 only when neither the inbox nor the
        // socket gave anything.
        if (got == 0) break;
        // A stream cipher may work in place: the ciphertext is replaced by its plaintext.
        if (!m_session->Transform(data + total, data + total, got))
            ThrowException(descriptor(), "CSecuredSocket::Recv", nullptr);
        total += got;
        if (got < want) break;  // the peer closed inside this piece
    }
    return total;
}

void CSecuredSocket::InstallKeys(const std::string& privateKeyPath, const std::string& publicKeyPath) {
    if (privateKeyPath.empty() || publicKeyPath.empty()) {
        SetSeccomError(SeccomErrorKeyFile);
        ThrowException(-1, "CSecuredSocket::InstallKeys", nullptr);
    }
    SeccomCrypto::SeedSessionCounter();
    EvpPkeyPtr key;
    std::vector<uint8_t> privateDer;
    std::vector<uint8_t> publicDer;
    bool ok = SeccomCrypto::GenerateDsaKey(key) && SeccomCrypto::EncodePrivateKey(key.get(), privateDer) &&
              SeccomCrypto::EncodePublicKey(key.get(), publicDer);
    // Both files are staged before either replaces an existing one, so a failure leaves the
    // previous pair (or nothing) in place, never half of a new pair.
    ok = ok && SeccomCrypto::StageKeyFile(privateKeyPath, privateDer, 0600);
    ok = ok && SeccomCrypto::StageKeyFile(publicKeyPath, publicDer, 0644);
    ok = ok && SeccomCrypto::CommitKeyPair(privateKeyPath, publicKeyPath);
    // The private key bytes are wiped on success and failure alike before the vector frees them.
    OPENSSL_cleanse(privateDer.data(), privateDer.size());
    if (!ok) {
        // The error is saved across the discard calls, so the exception reports the step that
        // failed, not the cleanup.
        const int32_t error = SeccomError();
        SeccomCrypto::DiscardKeyFile(privateKeyPath);
        SeccomCrypto::DiscardKeyFile(publicKeyPath);
        SetSeccomError(error);
        ThrowException(-1, "CSecuredSocket::InstallKeys", nullptr);
    }
}

void CSecuredSocket::ThrowException(int descriptor, const std::string& caller, const char* reason) {
    // The address stays "Invalid IP" and the message gets no suffix when there is no descriptor or
    // the peer is not IPv4.
    std::string agentIp = "Invalid IP";
    std::string suffix;
    if (descriptor != -1) {
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (Sys().getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
            agentIp = text;
            suffix = "\nAgent IP: " + agentIp;
        }
    }
    // Each case builds the concrete exception type by value and throws it with the details, so
    // catch clauses can tell the errors apart.
    const auto raise = [&](auto exception) {
        exception.AddDetail("AgentIP", agentIp);
        exception.AddDetail("Caller", caller);
        if (reason != nullptr) exception.AddDetail("Reason", reason);
        throw exception;
    };
    // Example: a timeout error yields CSocketTimeoutExpired with code 0, while an unrecognised
    // error keeps its number as the CSeccomException code.
    const int32_t code = SeccomError();
    switch (code) {
        case SeccomErrorAuthentication:
            raise(
                CSeccomAuthenticationFailed("CSecuredSocket::ThrowException: authentication failed." + suffix,
                                            SeccomErrorAuthentication));
            break;
        case SeccomErrorSocket:
            raise(CSocketException("CSecuredSocket::ThrowException: socket error occured." + suffix,
                                   SeccomSocketError()));
            break;
        case SeccomErrorTimeout:
            raise(CSocketTimeoutExpired(
                "CSecuredSocket::ThrowException: socket busy timeout expired" + suffix, 0));
            break;
        case SeccomErrorKeyFile:
            raise(CFileOpenException("CSecuredSocket::ThrowException: cannot open the specified key-file(s).",
                                     0));
            break;
        default:
            raise(CSeccomException(
                "CSecuredSocket::ThrowException: an internal seccom error occured." + suffix, code));
            break;
    }
    __builtin_unreachable();
}

}  // namespace KorvaneCommon
