// SeccomSession: one negotiated secured-channel session (option flags, identifier, expiry,
// and with encryption the session key and the one cipher context that serves both
// directions), together with the channel's small shared vocabulary: the option flags, the
// seccom error codes with the calling thread's last error, the 16-byte handshake message
// and the big-endian fields of the channel, and owning pointers for the OpenSSL objects
// the channel uses.
//
// Thread-safety: a session is shared between the cache that owns it and the one connection
// attached to it (m_inUse enforces "one connection at a time"). The cipher context is used
// only by that connection's thread. The expiry is atomic because a connection may expire its
// session while the cache purge reads it. The last-error codes are thread-local.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace KorvaneCommon {

// Option flags of a session and of a secured socket.
constexpr uint32_t SeccomServerProof = 0x01;
constexpr uint32_t SeccomClientProof = 0x02;
constexpr uint32_t SeccomEncrypted = 0x20;
constexpr uint32_t SeccomDefaultFlags = SeccomServerProof | SeccomEncrypted;  // 0x21

constexpr uint32_t SeccomHandshakeVersion = 2;
constexpr int32_t SeccomChunkSize = 4096;
constexpr int32_t SeccomChallengeSize = 20;
constexpr uint32_t SeccomMaxSignatureLength = 1024;
constexpr uint32_t SeccomMaxDhValueLength = 512;
constexpr uint32_t SeccomMaxKeyFileLength = 1024;

// The calling thread's last seccom error, read by CSecuredSocket::ThrowException.
enum SeccomErrorCode : int32_t {
    SeccomErrorNone = 0,
    SeccomErrorCrypto = 1,
    SeccomErrorAuthentication = 2,
    SeccomErrorSocket = 3,
    SeccomErrorTimeout = 4,
    SeccomErrorKeyFile = 5,
    SeccomErrorNoSession = 6,
    SeccomErrorFlagsMismatch = 7,
    SeccomErrorVersion = 8,
    SeccomErrorOutOfMemory = 9,
    SeccomErrorKeyFileLength = 11,
};
void SetSeccomError(int32_t code);
// Code 3 also keeps the errno of the failed call, reported as the exception's error code.
void SetSeccomSocketError(int32_t systemError);
int32_t SeccomError();
int32_t SeccomSocketError();

// Owning pointers for the OpenSSL objects of the channel.
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

// The channel's 32-bit big-endian fields (handshake, length prefixes, key files).
inline void PutBigEndian32(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}
inline uint32_t GetBigEndian32(const uint8_t* in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}

// The four big-endian integers every handshake starts with.
struct HandshakeMessage {
    uint32_t version = SeccomHandshakeVersion;
    uint32_t flags = 0;
    uint32_t sessionId = 0;
    uint32_t lifetime = 0;

    static constexpr int32_t Size = 16;
    void Encode(uint8_t (&out)[Size]) const;
    static HandshakeMessage Decode(const uint8_t (&in)[Size]);
};

class SeccomSession {
public:
    SeccomSession(uint32_t flags, uint32_t id) : m_flags(flags), m_id(id) {}
    ~SeccomSession();
    SeccomSession(const SeccomSession&) = delete;
    SeccomSession& operator=(const SeccomSession&) = delete;

    uint32_t flags() const { return m_flags; }
    uint32_t id() const { return m_id; }
    void setId(uint32_t id) { m_id = id; }

    int64_t expiry() const { return m_expiry.load(std::memory_order_relaxed); }
    void setExpiry(int64_t expiry) { m_expiry.store(expiry, std::memory_order_relaxed); }

    // Keeps the shared secret and starts the cipher on it; false (error 1) when the
    // secret is too short for a key or the cipher cannot be started.
    bool StartCipher(std::vector<uint8_t> sharedSecret);
    // Encrypts or decrypts (the same operation for a stream cipher) length bytes; false
    // (error 1) on failure or when the session has no cipher.
    bool Transform(const uint8_t* in, uint8_t* out, int32_t length);

    // Claims the session for one live connection; false when another holds it.
    bool Claim() { return !m_inUse.exchange(true, std::memory_order_acq_rel); }
    void Release() { m_inUse.store(false, std::memory_order_release); }
    bool inUse() const { return m_inUse.load(std::memory_order_acquire); }

private:
    const uint32_t m_flags;
    uint32_t m_id;  // set once before the session is published
    std::atomic<int64_t> m_expiry{0};
    std::vector<uint8_t> m_key;  // the shared secret; wiped on destruction
    EvpCipherCtxPtr m_cipher;
    std::atomic<bool> m_inUse{false};
};

}  // namespace KorvaneCommon
