#include "common/SeccomSession.h"

#include <openssl/crypto.h>

#include "common/SeccomCrypto.h"

namespace KorvaneCommon {

namespace {
thread_local int32_t t_lastError = SeccomErrorNone;
thread_local int32_t t_lastSocketError = 0;

void PutBigEndian(uint8_t* out, uint32_t value) {
    out[0] = uint8_t(value >> 24);
    out[1] = uint8_t(value >> 16);
    out[2] = uint8_t(value >> 8);
    out[3] = uint8_t(value);
}
uint32_t GetBigEndian(const uint8_t* in) {
    return uint32_t(in[0]) << 24 | uint32_t(in[1]) << 16 | uint32_t(in[2]) << 8 | uint32_t(in[3]);
}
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
    PutBigEndian(out, version);
    PutBigEndian(out + 4, flags);
    PutBigEndian(out + 8, sessionId);
    PutBigEndian(out + 12, lifetime);
}

HandshakeMessage HandshakeMessage::Decode(const uint8_t (&in)[Size]) {
    HandshakeMessage m;
    m.version = GetBigEndian(in);
    m.flags = GetBigEndian(in + 4);
    m.sessionId = GetBigEndian(in + 8);
    m.lifetime = GetBigEndian(in + 12);
    return m;
}

SeccomSession::~SeccomSession() {
    if (!m_key.empty()) OPENSSL_cleanse(m_key.data(), m_key.size());
}

bool SeccomSession::StartCipher(std::vector<uint8_t> sharedSecret) {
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
    if (!m_cipher || EVP_EncryptUpdate(m_cipher.get(), out, &produced, in, length) != 1 ||
        produced != length) {
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    return true;
}

}  // namespace KorvaneCommon
