/*
 * Runs the client side of the secured-channel handshake and keeps one reusable session per server
 * key. Connect opens a socket and passes it to AttachSession. AttachSession takes a cached session
 * through TakeCached and exchanges fixed-size handshake messages. It keeps the offered session
 * when the reply echoes its identifier, or otherwise creates a session and runs Negotiate. It then
 * attaches the session to the socket and updates the cache, which threads share under m_lock.
 * Initialize supplies the public key and the wait limit that AttachSession uses.
 */
#include "common/CClientSession.h"

#include "common/SeccomCrypto.h"

namespace KorvaneCommon {

namespace {
const char kAttach[] = "CClientSession::AttachSession";
}  // namespace

CClientSession::CClientSession() = default;
CClientSession::~CClientSession() = default;

void CClientSession::Initialize(const std::string& publicKeyPath, int32_t waitLimitSeconds, uint32_t,
                                uint32_t) {
    EvpPkeyPtr key;
    // A key that fails to load or a cipher that fails to register raises the seccom exception
    // before any member is changed.
    if (!SeccomCrypto::LoadPublicKey(publicKeyPath, key) || !SeccomCrypto::RegisterChannelCipher())
        CSecuredSocket::ThrowException(-1, "CClientSession::Initialize", nullptr);
    SeccomCrypto::SeedSessionCounter();
    m_publicKey = std::move(key);
    m_waitLimitSeconds = waitLimitSeconds;
}

void CClientSession::Uninitialize() {
    ForgetSessions();
    m_publicKey.reset();
}

void CClientSession::ForgetSessions() {
    MutexLock guard(m_lock);
    m_cache.clear();
}

std::unique_ptr<CSecuredSocket> CClientSession::Connect(const std::string& host, uint16_t port,
                                                        uint32_t flags) {
    auto socket = std::make_unique<CSecuredSocket>(SeccomDefaultFlags);
    socket->Connect(host, port);
    AttachSession(*socket, host + ":" + std::to_string(port), flags);
    return socket;
}

std::shared_ptr<SeccomSession> CClientSession::TakeCached(const std::string& sessionKey, uint32_t flags,
                                                          int64_t now) {
    MutexLock guard(m_lock);
    // Only an unexpired session made with the same flags and free to claim is returned. An expired
    // entry is erased; a mismatched or busy entry stays cached.
    const auto found = m_cache.find(sessionKey);
    if (found == m_cache.end()) return nullptr;
    const std::shared_ptr<SeccomSession> session = found->second;
    // Expiry is inclusive: with expiry 1000 and now 1000, the entry is erased.
    if (now >= session->expiry()) {
        m_cache.erase(found);
        return nullptr;
    }
    if (session->flags() != flags || !session->Claim()) return nullptr;
    return session;
}

void CClientSession::AttachSession(CSecuredSocket& socket, const std::string& sessionKey, uint32_t flags) {
    socket.setWaitLimit(m_waitLimitSeconds);
    int64_t now = m_clock->Now();
    std::shared_ptr<SeccomSession> offered = TakeCached(sessionKey, flags, now);

    uint8_t bytes[HandshakeMessage::Size];
    // The handshake offers the claimed session's identifier, or 0 when no cached session could be
    // taken.
    HandshakeMessage{SeccomHandshakeVersion, flags, offered ? offered->id() : 0, 0}.Encode(bytes);
    if (!socket.SendRaw(bytes, HandshakeMessage::Size) ||
        !socket.RecvRawExact(bytes, HandshakeMessage::Size)) {
        // The offered session is released before throwing, so it does not stay claimed after a
        // failed exchange.
        if (offered) offered->Release();
        CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Client handshake failure");
    }
    const HandshakeMessage reply = HandshakeMessage::Decode(bytes);
    if (reply.version != SeccomHandshakeVersion || reply.flags != flags) {
        if (offered) offered->Release();
        SetSeccomError(reply.version != SeccomHandshakeVersion ? SeccomErrorVersion
                                                               : SeccomErrorFlagsMismatch);
        CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Client handshake failure");
    }
    // The clock is read again after the round trip, so the new expiry counts from the reply rather
    // than from before the send.
    now = m_clock->Now();

    std::shared_ptr<SeccomSession> session;
    // The server kept the offered session only when the reply echoes its identifier; that
    // session's expiry is then renewed from the reply's lifetime.
    if (offered && reply.sessionId == offered->id()) {
        session = std::move(offered);
        session->setExpiry(now + reply.lifetime);
    } else {
        // When the offer was refused, it is released and a fresh session under the server's
        // identifier is claimed before negotiation.
        if (offered) offered->Release();
        session = std::make_shared<SeccomSession>(flags, reply.sessionId);
        session->Claim();
        session->setExpiry(now + reply.lifetime);
        if (!Negotiate(socket, *session, m_publicKey.get()))
            CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Client Init Session failure");
    }
    socket.Attach(session, m_waitLimitSeconds);

    MutexLock guard(m_lock);
    // Only a session whose lifetime exceeds MinimumCachedLife is cached. A shorter-lived one is
    // removed when it is the current entry for this key, so it is not offered again.
    if (int64_t(reply.lifetime) > CServerSessionManager::MinimumCachedLife) {
        // A busy cached session stays; this one is then used for its connection only.
        const auto found = m_cache.find(sessionKey);
        if (found == m_cache.end() || found->second == session || !found->second->inUse())
            m_cache[sessionKey] = session;
    } else {
        const auto found = m_cache.find(sessionKey);
        if (found != m_cache.end() && found->second == session) m_cache.erase(found);
    }
}

bool CClientSession::Negotiate(CSecuredSocket& socket, SeccomSession& session, EVP_PKEY* serverKey,
                               std::vector<uint8_t>* secret) {
    const uint32_t flags = session.flags();
    if (flags & SeccomClientProof) {  // this side holds no private key to prove itself with
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    EvpPkeyPtr dhKey;
    // The key-agreement key is generated before any proof bytes go out, so a generation failure
    // sends nothing on the socket.
    if ((flags & SeccomEncrypted) && !SeccomCrypto::GenerateDhKey(dhKey)) return false;

    // The server's signature arrives as a block of at most SeccomMaxSignatureLength bytes and must
    // verify against serverKey over the challenge just sent.
    if (flags & SeccomServerProof) {
        uint8_t challenge[SeccomChallengeSize];
        std::vector<uint8_t> signature;
        if (!SeccomCrypto::RandomBytes(challenge, SeccomChallengeSize) ||
            !socket.SendRaw(challenge, SeccomChallengeSize) ||
            !socket.RecvBlock(SeccomMaxSignatureLength, signature) ||
            !SeccomCrypto::Verify(serverKey, challenge, signature.data(), signature.size()))
            return false;
    }

    if (flags & SeccomEncrypted) {
        std::vector<uint8_t> ownValue;
        std::vector<uint8_t> peerValue;
        std::vector<uint8_t> shared;
        if (!SeccomCrypto::DhPublicValue(dhKey.get(), ownValue) || !socket.SendBlock(ownValue) ||
            !socket.RecvBlock(SeccomMaxDhValueLength, peerValue) ||
            !SeccomCrypto::DeriveSecret(dhKey.get(), peerValue.data(), peerValue.size(), shared))
            return false;
        // The secret is copied out before it is moved into the session's cipher.
        if (secret != nullptr) *secret = shared;
        if (!session.StartCipher(std::move(shared))) return false;
    }
    return true;
}

}  // namespace KorvaneCommon
