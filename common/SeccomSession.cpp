/*
 * Keeps each thread's last seccom error and socket errno, packs the handshake as four big-endian
 * words at offsets 0, 4, 8 and 12, and runs a session's cipher. Transform fails with error 1 until
 * StartCipher has succeeded.
 */
#include "common/SeccomSession.h"

#include <openssl/crypto.h>

#include "common/SeccomCrypto.h"

namespace KorvaneCommon {

namespace {
thread_local int32_t t_lastError = SeccomErrorNone;
// Only SetSeccomSocketError writes this, so after any other error it still holds an older errno;
// it is meaningful only while SeccomError() is 3.
thread_local int32_t t_lastSocketError = 0;
}  // namespace

void SetSeccomError(int32_t code) {
    t_lastError = code;
}
void SetSeccomSocketError(int32_t systemError) {
    t_lastError = SeccomErrorSocket;
    t_lastSocketError = systemError;
}
int32_t SeccomError() {
    return t_lastError;
}
int32_t SeccomSocketError() {
    return t_lastSocketError;
}

void HandshakeMessage::Encode(uint8_t (&out)[Size]) const {
    PutBigEndian32(out, version);
    PutBigEndian32(out + 4, flags);
    PutBigEndian32(out + 8, sessionId);
    PutBigEndian32(out + 12, lifetime);
}

HandshakeMessage HandshakeMessage::Decode(const uint8_t (&in)[Size]) {
    HandshakeMessage m;
    m.version = GetBigEndian32(in);
    m.flags = GetBigEndian32(in + 4);
    m.sessionId = GetBigEndian32(in + 8);
    m.lifetime = GetBigEndian32(in + 12);
    return m;
}

SeccomSession::~SeccomSession() {
    if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
}

bool SeccomSession::StartCipher(std::vector<uint8_t> sharedSecret) {
    // The secret is kept even when the cipher fails to start, so the destructor still wipes it.
    m_key = std::move(sharedSecret);
    m_cipher = SeccomCrypto::NewChannelCipher(m_key);
    if (!m_cipher) {
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    return true;
}

bool SeccomSession::Transform(const uint8_t* in, uint8_t* out, int32_t length) {
    int produced = 0;
    // The stream cipher must return exactly as many bytes as it took, e.g. 4096 in and 4096 out;
    // any shortfall counts as failure.
    if (!m_cipher || EVP_EncryptUpdate(m_cipher.get(), out, &produced, in, length) != 1 ||
        produced != length) {
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    return true;
}

}  // namespace KorvaneCommon
