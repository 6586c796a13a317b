/*
 * Runs the server side of the secured-channel handshake and keeps resumable sessions in a cache
 * guarded by m_lock. Step reads one peer message per call and lets Proceed pick the next message
 * from the session's flags: hello, then optional challenge proof, then optional key agreement,
 * then attach. After attaching, Store caches the session. The cache is an unordered map from id to
 * session. m_uses lists the ids with the most recently used first, and each map entry holds its
 * own list iterator, so Touch and Erase work without searching.
 */
#include "common/CServerSessionManager.h"

#include <ctime>
#include <random>

#include "common/SeccomCrypto.h"

namespace KorvaneCommon {

namespace {
// The location text that every exception raised during the handshake carries.
const char kAttach[] = "CServerSessionManager::AttachSession";

// A C-library style pseudo-random number, 0 to 32767, without rand()'s shared state.
uint32_t Random15() {
    // Each thread seeds its own generator once, so callers share no state and need no lock.
    // Masking keeps the low 15 bits.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return uint32_t(generator()) & 0x7fff;
}

// Encodes the reply into a fixed-size buffer and reports only whether SendRaw accepted it; callers
// turn false into their own failure.
bool SendReply(CSecuredSocket& socket, const HandshakeMessage& reply) {
    uint8_t bytes[HandshakeMessage::Size];
    reply.Encode(bytes);
    return socket.SendRaw(bytes, HandshakeMessage::Size);
}

}  // namespace

CServerSessionManager::CServerSessionManager() = default;

// Clears under the lock so that no cache entry outlives the manager while another thread still
// holds m_lock.
CServerSessionManager::~CServerSessionManager() {
    MutexLock guard(m_lock);
    m_cache.clear();
    m_uses.clear();
}

void CServerSessionManager::Initialize(const std::string& privateKeyPath, int32_t waitLimitSeconds,
                                       uint32_t validTime, uint32_t variance) {
    // A second call keeps the first key and parameters.
    if (m_initialized) return;
    uint32_t interval;
    if (validTime == 0) {
        interval = DefaultPurgeInterval;
    } else {
        // A base lifetime of 5 to 299 seconds is raised to 300. The purge runs four times per
        // longest lifetime: 86400 + 43200 gives 32400. Base 100 with spread 0 becomes 300 / 4 =
        // 75, which the minimum below raises to 300.
        if (validTime >= 5 && validTime < 300) validTime = 300;
        interval = (validTime + variance) / 4;
    }
    if (interval < MinimumPurgeInterval) interval = MinimumPurgeInterval;

    // Key loading and cipher registration can throw here; m_initialized is set only at the end, so
    // a failed call leaves the manager uninitialised.
    CSocket::Initialize();

    EvpPkeyPtr key;
    if (!SeccomCrypto::LoadPrivateKey(privateKeyPath, key) || !SeccomCrypto::RegisterChannelCipher())
        CSecuredSocket::ThrowException(-1, "CServerSessionManager::Initialize", "escInit failure");
    SeccomCrypto::SeedSessionCounter();

    m_purgeInterval = interval;
    m_waitLimitSeconds = waitLimitSeconds;
    if (validTime != 0) {
        m_validTime = validTime;
        m_variance = variance;
    } else {
        m_validTime = DefaultValidTime;
        m_variance = DefaultVariance;
    }
    m_privateKey = std::move(key);
    {
        MutexLock guard(m_lock);
        // A last purge at 0 makes the first Store purge at once.
        m_lastPurge = 0;
    }
    m_initialized = true;
}

// Only the cache drops its references; connections already attached keep their sessions alive
// through their own shared pointers.
void CServerSessionManager::Uninitialize() {
    if (!m_initialized) return;
    {
        MutexLock guard(m_lock);
        m_cache.clear();
        m_uses.clear();
    }
    m_privateKey.reset();
    // OpenSSL 3 keeps no releasable state for a hand-seeded generator; nothing more to free.
    CSocket::Uninitialize();
    m_initialized = false;
}

size_t CServerSessionManager::CachedSessionCount() const {
    MutexLock guard(m_lock);
    return m_cache.size();
}

bool CServerSessionManager::IsCached(uint32_t sessionId) const {
    MutexLock guard(m_lock);
    return m_cache.count(sessionId) != 0;
}

// Sets the inbox to a fixed length for a hello or challenge, a bounded block for the peer's key
// value, or the request framing once the handshake is done.
void ServerHandshake::ExpectNext(CSecuredSocket& socket) const {
    switch (m_next) {
        case Next::Hello:
            socket.inbox().ExpectFixed(HandshakeMessage::Size);
            break;
        case Next::Challenge:
            socket.inbox().ExpectFixed(SeccomChallengeSize);
            break;
        case Next::PeerValue:
            socket.inbox().ExpectBlock(SeccomMaxDhValueLength);
            break;
        case Next::Done:
            socket.ExpectRequest();
            break;
    }
}

// Step either returns true once the session is attached or throws, so the loop ends either way.
void CServerSessionManager::AttachSession(CSecuredSocket& socket) {
    ServerHandshake handshake;
    while (!Step(socket, handshake)) {
    }
}

bool CServerSessionManager::Step(CSecuredSocket& socket, ServerHandshake& handshake) {
    using Next = ServerHandshake::Next;
    // Each step gets the configured wait limit before it reads, since the front end may hand the
    // socket over between steps.
    socket.setWaitLimit(m_waitLimitSeconds);
    const Next step = handshake.m_next;
    if (step == Next::Hello) {
        uint8_t helloBytes[HandshakeMessage::Size];
        if (!socket.RecvRawExact(helloBytes, HandshakeMessage::Size))
            CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Server handshake1 failure");
        const HandshakeMessage hello = HandshakeMessage::Decode(helloBytes);
        if (hello.version != SeccomHandshakeVersion) {
            SetSeccomError(SeccomErrorVersion);
            CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Server handshake1 failure");
        }
        handshake.m_start = m_clock->Now();
        const int64_t now = handshake.m_start;
        // A zero id asks for a new session, so no lookup happens then.
        if (hello.sessionId != 0) handshake.m_session = FindResumable(hello.sessionId, hello.flags, now);
        if (handshake.m_session) {
            const HandshakeMessage reply{SeccomHandshakeVersion, hello.flags, handshake.m_session->id(),
                                         uint32_t(handshake.m_session->expiry() - now)};
            if (!SendReply(socket, reply)) {
                // Releases the claim that FindResumable took, so that another connection can
                // resume the session.
                handshake.m_session->Release();
                handshake.m_session.reset();
                CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Server handshake2 failure");
            }
            // No authentication or key agreement follows: the cipher state simply continues.
            return Proceed(socket, handshake, Next::PeerValue);
        }
        if (Offer(socket, handshake, hello.flags)) return Proceed(socket, handshake, Next::Hello);
    } else if (step == Next::Challenge ? Prove(socket) : Agree(socket, handshake)) {
        return Proceed(socket, handshake, step);
    }
    // Any failure of a new session frees the half-made session.
    handshake.m_session.reset();
    handshake.m_dhKey.reset();
    CSecuredSocket::ThrowException(socket.descriptor(), kAttach, "Null session value");
}

bool CServerSessionManager::Proceed(CSecuredSocket& socket, ServerHandshake& handshake,
                                    ServerHandshake::Next done) {
    using Next = ServerHandshake::Next;
    const uint32_t flags = handshake.m_session->flags();
    // With both proof and encryption flags, the path runs Hello, Challenge, PeerValue, Done. With
    // neither flag, the hello leads straight to attaching. A resumed session passes PeerValue as
    // done, so it always attaches at once.
    if (done == Next::Hello && (flags & SeccomServerProof)) {
        handshake.m_next = Next::Challenge;
    } else if (done != Next::PeerValue && (flags & SeccomEncrypted)) {
        handshake.m_next = Next::PeerValue;
    } else {
        handshake.m_next = Next::Done;
        socket.Attach(handshake.m_session, m_waitLimitSeconds);
        // The session is cached only after the socket holds it. Its lifetime counts from the hello
        // time kept in m_start.
        Store(handshake.m_session, handshake.m_start);
        handshake.m_session.reset();
        handshake.m_dhKey.reset();
    }
    handshake.ExpectNext(socket);
    return handshake.m_next == Next::Done;
}

std::shared_ptr<SeccomSession> CServerSessionManager::FindResumable(uint32_t sessionId, uint32_t flags,
                                                                    int64_t now) {
    std::shared_ptr<SeccomSession> session;
    {
        MutexLock guard(m_lock);
        // Lookup, expiry and recency all change the cache, so they run under the lock; Claim and
        // the holder release run after it is dropped.
        const auto found = m_cache.find(sessionId);
        if (found == m_cache.end()) return nullptr;
        session = found->second.session;
        if (now >= session->expiry()) {
            Erase(sessionId);
            return nullptr;
        }
        // A hit counts as a use even when the flags then differ.
        Touch(sessionId);
        // Other flags than the session was made with would leave the two ends disagreeing on
        // encryption.
        if (session->flags() != flags) return nullptr;
    }
    // A session in use by a live connection has its cipher state in flight, unless that
    // connection merely waits idle and can be let go.
    if (session->Claim()) return session;
    // The first Claim failed because another connection holds the session. If the front end lets
    // that connection go, one more Claim is tried.
    if (m_holderRelease && m_holderRelease(sessionId) && session->Claim()) return session;
    return nullptr;
}

// A new session, claimed for this connection, is offered to the peer. Its lifetime counts
// from the hello, as the reply announces it.
bool CServerSessionManager::Offer(CSecuredSocket& socket, ServerHandshake& handshake, uint32_t flags) {
    // The server holds no public key to check a client's proof with: refuse before the reply.
    if (flags & SeccomClientProof) {
        SetSeccomError(SeccomErrorCrypto);
        return false;
    }
    // The handshake holds the session before the reply goes out, so a failure in Step frees it.
    auto session = std::make_shared<SeccomSession>(flags, 0);
    session->setId(NewSessionId(session.get()));
    session->Claim();
    const uint32_t lifetime = NewLifetime();
    session->setExpiry(handshake.m_start + lifetime);
    handshake.m_session = session;
    // A send failure returns false without a seccom error of its own.
    if (!SendReply(socket, HandshakeMessage{SeccomHandshakeVersion, flags, session->id(), lifetime})) return false;
    // The server's key pair does not depend on the client: make it before waiting for them.
    return !(flags & SeccomEncrypted) || SeccomCrypto::GenerateDhKey(handshake.m_dhKey);
}

bool CServerSessionManager::Prove(CSecuredSocket& socket) {
    uint8_t challenge[SeccomChallengeSize];
    std::vector<uint8_t> signature;
    return socket.RecvRawExact(challenge, SeccomChallengeSize) &&
           SeccomCrypto::Sign(m_privateKey.get(), challenge, signature) && socket.SendBlock(signature);
}

bool CServerSessionManager::Agree(CSecuredSocket& socket, ServerHandshake& handshake) {
    std::vector<uint8_t> peerValue;
    std::vector<uint8_t> ownValue;
    std::vector<uint8_t> secret;
    return socket.RecvBlock(SeccomMaxDhValueLength, peerValue) &&
           SeccomCrypto::DhPublicValue(handshake.m_dhKey.get(), ownValue) && socket.SendBlock(ownValue) &&
           SeccomCrypto::DeriveSecret(handshake.m_dhKey.get(), peerValue.data(), peerValue.size(), secret) &&
           handshake.m_session->StartCipher(std::move(secret));
}

uint32_t CServerSessionManager::NewSessionId(const SeccomSession* record) {
    // The record's address, folded to 32 bits, varies the fallback counter between sessions.
    const uint64_t identity = reinterpret_cast<uintptr_t>(record);
    const uint32_t salt = uint32_t(identity) ^ uint32_t(identity >> 32);
    for (;;) {
        // Unpredictable: an identifier names a resumable session, so one client must not
        // guess another's. The counter serves only if the generator fails.
        uint8_t random[4];
        const uint32_t id = SeccomCrypto::RandomBytes(random, sizeof random)
                                ? GetBigEndian32(random)
                                : SeccomCrypto::NextSessionCounter() ^ salt;
        // The loop retries until the id is non-zero and not in the cache. The lock is held only
        // for that check.
        if (id == 0) continue;  // 0 in a hello asks for a new session
        MutexLock guard(m_lock);
        if (m_cache.count(id) == 0) return id;
    }
}

uint32_t CServerSessionManager::NewLifetime() {
    // A zero spread means every session gets the base lifetime.
    return m_variance == 0 ? m_validTime : m_validTime + Random15() % m_variance;
}

// Removes both the recency entry and the map entry, so the two stay the same size. An unknown id
// does nothing.
void CServerSessionManager::Erase(uint32_t sessionId) {
    const auto found = m_cache.find(sessionId);
    if (found == m_cache.end()) return;
    m_uses.erase(found->second.use);
    m_cache.erase(found);
}

void CServerSessionManager::Touch(uint32_t sessionId) {
    // at() requires the id to be cached. splice moves the list node to the front without
    // invalidating the iterator held in the map.
    Cached& cached = m_cache.at(sessionId);
    m_uses.splice(m_uses.begin(), m_uses, cached.use);
}

void CServerSessionManager::Store(const std::shared_ptr<SeccomSession>& session, int64_t now) {
    MutexLock guard(m_lock);
    // A full purge runs at most once per m_purgeInterval. It drops every session at least
    // PurgeGrace seconds past its expiry.
    if (now >= m_lastPurge + int64_t(m_purgeInterval)) {
        for (auto it = m_cache.begin(); it != m_cache.end();) {
            if (it->second.session->expiry() + PurgeGrace <= now) {
                m_uses.erase(it->second.use);
                it = m_cache.erase(it);
            } else {
                ++it;
            }
        }
        m_lastPurge = now;
    }
    // Expired sessions met at the least recently used end (where they gather) go at once,
    // not at the next purge.
    while (!m_uses.empty() && m_cache.at(m_uses.back()).session->expiry() + PurgeGrace <= now)
        Erase(m_uses.back());
    // A session with 4 seconds or fewer left is not kept, and any cached copy under its id is
    // removed too.
    if (session->expiry() - now <= MinimumCachedLife) {
        Erase(session->id());
        return;
    }
    const auto found = m_cache.find(session->id());
    // A resumed session is already cached, so it is only refreshed and moved to the front.
    if (found != m_cache.end()) {
        found->second.session = session;
        Touch(session->id());
        return;
    }
    while (m_cache.size() >= m_cacheLimit) Erase(m_uses.back());
    m_uses.push_front(session->id());
    m_cache.emplace(session->id(), Cached{session, m_uses.begin()});
}

}  // namespace KorvaneCommon
