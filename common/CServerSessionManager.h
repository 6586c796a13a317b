// CServerSessionManager: the server side of the secured-channel handshake and the cache of
// persistent sessions. Initialize loads the server's private key once at start-up;
// AttachSession runs the handshake on each freshly accepted connection, resuming a cached
// session the agent names or negotiating a new one (signature proof, key agreement).
// Step runs the same handshake one peer message at a time (the server's front end hands a
// connection to a worker only when such a message has arrived); a ServerHandshake keeps
// the state between the steps and names the message expected next.
//
// A session is resumed only while no other live connection is attached to it (one cipher
// state cannot serve two connections); such a hello gets a new session instead, unless
// the holder release (set by the server's front end) closes the other connection because
// it waits idle between requests (an agent that reconnected before its old connection's
// end was seen).
//
// The cache holds at most CacheLimit sessions (any client can make sessions for nothing):
// storing one more drops the least recently used. Expired sessions are dropped as they
// are met (a resumption that finds one, and the least recently used end at each store), and
// by the periodic purge. Session identifiers come from the cryptographic random generator.
//
// Thread-safety: AttachSession may run on many threads at once. The cache and the purge
// time are guarded by m_lock (checked by the lock annotations). The key, the wait limit and the lifetime and purge
// parameters are set by Initialize before any session thread starts and only read after.
// Initialize, Uninitialize, SetClock and SetHolderRelease run while no handshake is in
// progress.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/CSecuredSocket.h"
#include "common/Clock.h"
#include "common/SeccomSession.h"
#include "common/ThreadAnnotations.h"

namespace KorvaneCommon {

class CServerSessionManager;

// One connection's handshake between its steps.
class ServerHandshake {
public:
    enum class Next { Hello, Challenge, PeerValue, Done };
    Next next() const { return m_next; }
    // Makes the socket's inbox expect the next message.
    void ExpectNext(CSecuredSocket& socket) const;

private:
    friend class CServerSessionManager;
    Next m_next = Next::Hello;
    int64_t m_start = 0;  // when the hello was handled: the session's lifetime counts from it
    std::shared_ptr<SeccomSession> m_session;  // negotiated, not yet attached
    EvpPkeyPtr m_dhKey;
};

class CServerSessionManager {
public:
    static constexpr uint32_t DefaultValidTime = 86400;
    static constexpr uint32_t DefaultVariance = 43200;
    static constexpr uint32_t DefaultPurgeInterval = 32400;
    static constexpr uint32_t MinimumPurgeInterval = 300;
    static constexpr int64_t PurgeGrace = 300;       // seconds past expiry before a purge drops a session
    static constexpr int64_t MinimumCachedLife = 4;  // sessions with less left are not kept
    static constexpr size_t DefaultCacheLimit = 100000;

    CServerSessionManager();
    ~CServerSessionManager();
    CServerSessionManager(const CServerSessionManager&) = delete;
    CServerSessionManager& operator=(const CServerSessionManager&) = delete;

    // Loads the private key and sets the wait limit (seconds), the session lifetime base and
    // spread and the purge interval. Does nothing when already initialised. Failure:
    // the seccom exception with reason "escInit failure"; the manager stays uninitialised.
    void Initialize(const std::string& privateKeyPath, int32_t waitLimitSeconds, uint32_t validTime,
                    uint32_t variance);
    // Runs the server side of the handshake on a freshly accepted socket and attaches the
    // session. Failure: the seccom exception; no session is attached.
    void AttachSession(CSecuredSocket& socket);
    // Runs the handshake's next step on the socket: reads the message it expects, answers
    // it, and attaches the session after the last one. True once the session is attached.
    // Failure: the seccom exception, as AttachSession; the handshake cannot go on.
    bool Step(CSecuredSocket& socket, ServerHandshake& handshake);
    // Frees every cached session (connections still attached keep theirs until they close)
    // and releases the key.
    void Uninitialize();

    bool IsInitialized() const { return m_initialized; }
    uint32_t purgeInterval() const { return m_purgeInterval; }
    uint32_t lifetimeBase() const { return m_validTime; }
    uint32_t lifetimeSpread() const { return m_variance; }
    int32_t waitLimit() const { return m_waitLimitSeconds; }
    // The number of cached sessions and whether one is cached, for maintenance and tests.
    size_t CachedSessionCount() const;
    bool IsCached(uint32_t sessionId) const;

    void SetClock(AClock& clock) { m_clock = &clock; }
    // Asked, outside the cache's lock, to let go of a session that another connection
    // holds; true when it did (the session may then be claimed). None: never.
    using HolderRelease = std::function<bool(uint32_t sessionId)>;
    void SetHolderRelease(HolderRelease release) { m_holderRelease = std::move(release); }
    // At least 1; set before the first handshake.
    void SetCacheLimit(size_t limit) { m_cacheLimit = limit == 0 ? 1 : limit; }
    size_t cacheLimit() const { return m_cacheLimit; }

private:
    // The cached session, claimed for this connection; none when it cannot be resumed.
    std::shared_ptr<SeccomSession> FindResumable(uint32_t sessionId, uint32_t flags, int64_t now)
        EXCLUDES(m_lock);
    // The steps of a new session; false with the thread's seccom error set. They talk to
    // the peer, so never under m_lock.
    bool Offer(CSecuredSocket& socket, ServerHandshake& handshake, uint32_t flags) EXCLUDES(m_lock);
    bool Prove(CSecuredSocket& socket) EXCLUDES(m_lock);
    bool Agree(CSecuredSocket& socket, ServerHandshake& handshake) EXCLUDES(m_lock);
    // The step after the one done: the next message, or attaching the session.
    bool Proceed(CSecuredSocket& socket, ServerHandshake& handshake, ServerHandshake::Next done);
    uint32_t NewSessionId(const SeccomSession* record) EXCLUDES(m_lock);
    uint32_t NewLifetime();
    void Store(const std::shared_ptr<SeccomSession>& session, int64_t now) EXCLUDES(m_lock);
    void Erase(uint32_t sessionId) REQUIRES(m_lock);
    void Touch(uint32_t sessionId) REQUIRES(m_lock);

    struct Cached {
        std::shared_ptr<SeccomSession> session;
        std::list<uint32_t>::iterator use;  // its place in m_uses
    };

    bool m_initialized = false;
    int32_t m_waitLimitSeconds = 30;
    uint32_t m_validTime = DefaultValidTime;
    uint32_t m_variance = DefaultVariance;
    uint32_t m_purgeInterval = DefaultPurgeInterval;
    EvpPkeyPtr m_privateKey;
    AClock* m_clock = &CSystemClock::Instance();
    HolderRelease m_holderRelease;

    size_t m_cacheLimit = DefaultCacheLimit;

    mutable Mutex m_lock;
    std::unordered_map<uint32_t, Cached> m_cache GUARDED_BY(m_lock);
    std::list<uint32_t> m_uses GUARDED_BY(m_lock);  // most recently used first
    int64_t m_lastPurge GUARDED_BY(m_lock) = 0;
};

}  // namespace KorvaneCommon
