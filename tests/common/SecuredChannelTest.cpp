/*
 * Runs secured connections over loopback between a CServerSessionManager and CClientSession and
 * checks transfers, session resumption, expiry, cache eviction and the errors raised for malformed
 * handshakes. The Server helper accepts on its own thread and serves each connection on a worker
 * thread, first attaching the session and then running a handler. Failures are copied into records
 * under a mutex and read after Join. Both ends can share one ManualClock, so tests move time by
 * hand; they wait on the attached and finished counters before moving the clock or resuming,
 * because the server stores and releases sessions on its own threads. RawPeer and FakeServer send
 * hand-built handshake bytes to reach refusal paths that the real classes never take.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/CClientSession.h"
#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"
#include "common/Exceptions.h"
#include "common/SocketExceptions.h"
#include "tests/support/ManualClock.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/SeccomKeys.h"

using namespace KorvaneCommon;

namespace {

// The manual clock's starting time: a session made at once with the default lifetime of 300
// expires at kStart + 300.
constexpr int64_t kStart = 1'700'000'000;

std::string Detail(const CException& e, const std::string& name) {
    for (const auto& [key, value] : e.details())
        if (key == name) return value;
    return "<absent>";
}

// What a failing handshake threw, kept beyond the thread that caught it.
struct Failure {
    std::string category;
    int32_t code = 0;
    std::string message;
    std::string agentIp, caller, reason;

    // The exception lives only in the worker's catch block, so its fields are copied out as
    // strings for the test thread to read after Join.
    static Failure Of(const CException& e) {
        return {e.category(),         e.errorCode(),       e.message(),
                Detail(e, "AgentIP"), Detail(e, "Caller"), Detail(e, "Reason")};
    }
};

// Echo service: each request is a 32-bit length and that many bytes, answered with the same.
void Echo(CSecuredSocket& socket) {
    // Each request is answered in full before the next is read; the loop ends when a read comes
    // back short, such as 0 bytes after the peer closes.
    for (;;) {
        uint32_t length = 0;
        if (socket.Recv(&length, 4) != 4) return;
        std::string data(length, '\0');
        if (socket.Recv(data.data(), int32_t(length)) != int32_t(length)) return;
        // The length goes back in host byte order exactly as RoundTrip sent it, since both ends
        // run in this process.
        socket.Send(&length, 4);
        socket.Send(data.data(), int32_t(length));
    }
}

std::string RoundTrip(CSecuredSocket& socket, const std::string& data) {
    const uint32_t length = uint32_t(data.size());
    socket.Send(&length, 4);
    socket.Send(data.data(), int32_t(data.size()));
    uint32_t back = 0;
    // The checks record a mismatch but still return what arrived, so the caller's comparison shows
    // the difference.
    EXPECT_EQ(socket.Recv(&back, 4), 4);
    std::string echoed(back, '\0');
    EXPECT_EQ(socket.Recv(echoed.data(), int32_t(back)), int32_t(back));
    return echoed;
}

std::string Pattern(size_t size, int seed) {
    std::string s(size, '\0');
    // Byte i is (i·31 + seed·7) mod 256: size 3 with seed 1 gives 7, 38, 69, so data from another
    // seed or size cannot pass for it.
    for (size_t i = 0; i < size; ++i) s[i] = char((i * 31 + size_t(seed) * 7) & 0xff);
    return s;
}

// A session manager on a loopback listener with a settable clock. Serve() handles
// connections on their own threads: attach, then the handler (the echo by default).
class Server {
public:
    explicit Server(uint32_t validTime = 300, uint32_t variance = 0, int32_t waitLimit = 5) {
        // The manager is initialized before the clock is set and before the listener opens, so no
        // connection is served without both.
        manager.Initialize(KorvaneTest::SeccomKeys().privateKey, waitLimit, validTime, variance);
        manager.SetClock(clock);
        // Port 0 lets the system pick a free port, which port() reads back.
        listener.Listen(0);
    }
    // Joining here keeps the threads from outliving the manager, listener and counters that they
    // use.
    ~Server() { Join(); }

    uint16_t port() const { return listener.LocalPort(); }

    void Serve(int connections, std::function<void(CSecuredSocket&)> handler = Echo) {
        m_acceptor = std::thread([this, connections, handler] {
            for (int i = 0; i < connections; ++i) {
                // A null result after waiting ends the acceptor early; the test then sees fewer
                // served connections than it asked for.
                std::unique_ptr<CSocket> accepted = listener.Accept(10);
                if (!accepted) return;
                m_workers.emplace_back([this, handler, socket = std::move(accepted)]() mutable {
                    // Relies on the CSecuredSocket listener handing out CSecuredSocket objects
                    // from Accept.
                    auto& secured = static_cast<CSecuredSocket&>(*socket);
                    try {
                        manager.AttachSession(secured);
                        // Counts only handshakes that succeeded; a refused one goes to m_failures
                        // instead.
                        ++attached;
                        handler(secured);
                    } catch (const CException& e) {
                        std::lock_guard<std::mutex> guard(m_lock);
                        m_failures.push_back(Failure::Of(e));
                    }
                    socket.reset();  // releases the session for the next connection
                    // Counted after the socket is released, whether the connection failed or not,
                    // so WaitFinished also covers refused handshakes.
                    ++finished;
                });
            }
        });
    }
    void Join() {
        // The acceptor is joined first because it is the one that appends to m_workers; iterating
        // the workers before that would race with it.
        if (m_acceptor.joinable()) m_acceptor.join();
        for (auto& worker : m_workers) worker.join();
        m_workers.clear();
    }
    // Waits until n connections have been served to the end: only then is a session that the
    // client has closed free for resumption on the server.
    bool WaitFinished(int n) { return WaitFor(finished, n); }
    // Waits until n connections have attached: the client's handshake can end before the
    // server has stored the session.
    bool WaitAttached(int n) { return WaitFor(attached, n); }
    std::vector<Failure> failures() {
        // Returns a copy, so the caller can read it while workers may still append.
        std::lock_guard<std::mutex> guard(m_lock);
        return m_failures;
    }

    CServerSessionManager manager;
    CSecuredSocket listener;
    KorvaneTest::ManualClock clock{kStart};
    std::atomic<int> attached{0};
    std::atomic<int> finished{0};

private:
    // False after a minute: a server that never gets there fails the test instead of hanging it.
    static bool WaitFor(const std::atomic<int>& counter, int n) {
        // Polls every millisecond against a steady clock, which the manual clock used for sessions
        // does not affect.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (counter < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::thread m_acceptor;
    std::vector<std::thread> m_workers;  // touched by the acceptor thread, then by Join
    std::mutex m_lock;
    std::vector<Failure> m_failures;  // guarded by m_lock
};

struct Client {
    explicit Client(KorvaneTest::ManualClock* clock = nullptr, int32_t waitLimit = 5,
                    const std::string& publicKey = KorvaneTest::SeccomKeys().publicKey) {
        session.Initialize(publicKey, waitLimit);
        // Sharing the server's clock lets the client drop a session at the same moment the server
        // considers it expired.
        if (clock) session.SetClock(*clock);
    }
    std::unique_ptr<CSecuredSocket> Connect(uint16_t port, uint32_t flags = SeccomDefaultFlags) {
        return session.Connect("127.0.0.1", port, flags);
    }
    CClientSession session;
};

// A raw handshake message; a 32-bit big-endian length (which may lie) and then bytes.
void SendHandshake(CSocket& socket, const HandshakeMessage& message) {
    uint8_t bytes[16];
    // Encode writes the 16-byte wire form of version, flags, session id and lifetime.
    message.Encode(bytes);
    socket.Send(bytes, 16);
}

void SendLengthPrefixed(CSocket& socket, uint32_t length, const std::string& bytes) {
    // Big-endian, and independent of bytes.size(), so a test can announce 100 bytes and send 10.
    const uint8_t header[4] = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                               uint8_t(length)};
    socket.Send(header, 4);
    socket.Send(bytes.data(), int32_t(bytes.size()));
}

// Raw bytes on a plain connection, for messages a well-behaved client would never send.
struct RawPeer {
    // A plain CSocket, so whatever the test writes goes out as it is, with no handshake or
    // encryption.
    explicit RawPeer(uint16_t port) : socket(std::make_unique<CSocket>()) {
        socket->Connect("127.0.0.1", port);
    }
    void Close() { socket.reset(); }
    void Hello(uint32_t flags, uint32_t id, uint32_t version = 2) {
        // Lifetime 0 in a hello; the server's reply carries the real lifetime.
        SendHandshake(*socket, HandshakeMessage{version, flags, id, 0});
    }
    HandshakeMessage Reply() {
        uint8_t bytes[16];
        socket->Recv(bytes, 16);
        return HandshakeMessage::Decode(bytes);
    }
    void SendBlock(uint32_t length, const std::string& bytes) { SendLengthPrefixed(*socket, length, bytes); }
    // True when the server closed without sending anything more.
    bool ClosedByPeer() {
        char byte;
        // recv returns 0 only on an orderly close; it blocks if the server keeps the connection
        // open without sending.
        return ::recv(socket->descriptor(), &byte, 1, 0) == 0;
    }
    std::unique_ptr<CSocket> socket;
};

TEST(SecuredChannel, TransfersForEveryFlagCombination) {
    // Sizes sit around 4096, one below, at and one above it, plus one far larger than that.
    const size_t sizes[] = {1, 4095, 4096, 4097, 100000};
    for (const uint32_t flags : {0x21u, 0x20u, 0x01u, 0x00u}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        Server server;
        server.Serve(1);
        Client client;
        auto socket = client.Connect(server.port(), flags);
        EXPECT_EQ(socket->flags(), flags);
        // Flags 0 yields an unsecured socket; each non-zero combination yields a secured one.
        EXPECT_EQ(socket->IsSecured(), flags != 0);
        int seed = 0;
        for (const size_t size : sizes) {
            const std::string data = Pattern(size, ++seed);
            EXPECT_EQ(RoundTrip(*socket, data), data) << size;
        }
        socket.reset();
        server.Join();
        EXPECT_TRUE(server.failures().empty());
    }
}

TEST(SecuredChannel, EncryptedTrafficIsNotPlainOnTheWire) {
    Server server;
    std::string onWire;
    server.Serve(1, [&](CSecuredSocket& socket) {
        onWire.resize(64);
        // The handler's read returns before the worker ends, so Join below also waits for onWire
        // to be filled.
        socket.RecvRawExact(onWire.data(), 64);  // bypasses decryption
    });
    Client client;
    auto socket = client.Connect(server.port());
    const std::string plain = Pattern(64, 3);
    socket->Send(plain.data(), 64);
    server.Join();
    EXPECT_EQ(onWire.size(), 64u);
    EXPECT_NE(onWire, plain);
}

TEST(SecuredChannel, SessionIsResumedUntilItExpires) {
    Server server;
    server.Serve(3);
    Client client(&server.clock);

    auto first = client.Connect(server.port());
    const uint32_t id = first->SessionId();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(RoundTrip(*first, "one"), "one");
    first.reset();
    // The server releases the session only after the first connection has been served to the end;
    // resuming earlier could find it still in use.
    ASSERT_TRUE(server.WaitFinished(1));

    // Resumed: same identifier, and the cipher state carries on in step on both ends.
    server.clock.Advance(100);
    auto second = client.Connect(server.port());
    EXPECT_EQ(second->SessionId(), id);
    EXPECT_EQ(RoundTrip(*second, Pattern(5000, 1)), Pattern(5000, 1));
    second.reset();
    ASSERT_TRUE(server.WaitFinished(2));

    // Expired: the client no longer offers it and gets a new session.
    server.clock.Advance(200);
    auto third = client.Connect(server.port());
    EXPECT_NE(third->SessionId(), id);
    EXPECT_EQ(RoundTrip(*third, "three"), "three");
    third.reset();
    server.Join();
    EXPECT_TRUE(server.failures().empty());
}

TEST(SecuredChannel, ExpiredSessionNamedInAHelloIsReplaced) {
    Server server;
    server.Serve(2);
    uint32_t id;
    {
        Client client(&server.clock);
        id = client.Connect(server.port(), 0x00)->SessionId();
    }
    ASSERT_TRUE(server.WaitFinished(1));
    // Exactly at expiry; the server must not resume it and must drop it from the cache.
    server.clock.Set(kStart + 300);
    {
        RawPeer peer(server.port());
        peer.Hello(0x00, id);
        EXPECT_NE(peer.Reply().sessionId, id);
    }
    server.Join();
    EXPECT_FALSE(server.manager.IsCached(id));
}

TEST(SecuredChannel, PurgeDropsSessionsLongExpired) {
    Server server;  // lifetime 300, purge interval 300
    struct Step {
        int64_t clock;
        bool stillCached;
    } steps[] = {
        {kStart + 599, true},  // purged now, but expired only 299 seconds ago
        // Expired 350 seconds ago: the last purge was only 51 seconds ago, but the session
        // is met at the least recently used end of the cache by the next store.
        {kStart + 650, false},
    };
    // One connection to create the session, then one raw hello per step.
    server.Serve(1 + int(std::size(steps)));
    uint32_t id;
    {
        Client client(&server.clock);
        id = client.Connect(server.port(), 0x00)->SessionId();
    }
    // The server stores the session after the client's handshake ends: the clock must not
    // move before that, or the session gets a later expiry.
    ASSERT_TRUE(server.WaitAttached(1));
    for (const Step& step : steps) {
        server.clock.Set(step.clock);
        RawPeer peer(server.port());
        peer.Hello(0x00, 0);
        peer.Reply();
        peer.Close();
        // The step's own connection is attached only after its new session has been stored, which
        // is when the purge and eviction under test have run.
        ASSERT_TRUE(server.WaitAttached(2 + int(&step - steps)));
        EXPECT_EQ(server.manager.IsCached(id), step.stillCached) << step.clock - kStart;
    }
    server.Join();
}

// A new session with flags 0 through a raw hello; its identifier.
uint32_t NewSession(Server& server, uint32_t resume = 0) {
    RawPeer peer(server.port());
    peer.Hello(0x00, resume);
    const uint32_t id = peer.Reply().sessionId;
    peer.Close();
    return id;
}

TEST(SecuredChannel, CacheKeepsTheMostRecentlyUsedSessionsUpToItsLimit) {
    Server server;
    // The limit is set before any connection, so every store below counts against 3.
    server.manager.SetCacheLimit(3);
    server.Serve(15);
    // Each connection is served on a thread of its own: wait for each to be stored (and
    // let go) before the next, so that the order of use is the order here.
    int served = 0;
    const auto session = [&](uint32_t resume = 0) {
        const uint32_t id = NewSession(server, resume);
        EXPECT_TRUE(server.WaitFinished(++served));
        return id;
    };
    const uint32_t a = session();
    const uint32_t b = session();
    // After a, b and c the cache is full; resuming a moves it to the most recently used end, so
    // d's store evicts b, the least recently used.
    const uint32_t c = session();
    EXPECT_EQ(session(a), a);  // resumed: now the most recently used
    const uint32_t d = session();
    struct Case {
        uint32_t id;
        bool cached;
    } cases[] = {{a, true}, {b, false}, {c, true}, {d, true}};
    for (const Case& x : cases) EXPECT_EQ(server.manager.IsCached(x.id), x.cached);
    // Ten more new sessions, 15 connections in all, still leave exactly 3 cached.
    for (int i = 0; i < 10; ++i) session();
    EXPECT_EQ(server.manager.CachedSessionCount(), 3u);
    server.Join();
}

TEST(SecuredChannel, SessionIdentifiersAreUnpredictable) {
    // Independent random identifiers differ in 16 of 32 bits on average (over 200 pairs
    // the mean lies within 1.5 bits of it with overwhelming likelihood); a counter mixed
    // with anything near-constant differs in far fewer.
    Server server;
    // 201 sessions give 200 neighbouring pairs whose differing bits are averaged.
    constexpr int kSessions = 201;
    server.Serve(kSessions);
    uint32_t previous = NewSession(server);
    int differingBits = 0;
    for (int i = 1; i < kSessions; ++i) {
        const uint32_t id = NewSession(server);
        differingBits += __builtin_popcount(id ^ previous);
        previous = id;
    }
    server.Join();
    // A mean of at least 14.5 differing bits, 1.5 under the 16 expected of random identifiers.
    EXPECT_GT(differingBits / double(kSessions - 1), 14.5);
}

TEST(SecuredChannel, ResumingNearExpiryKeepsOrDropsTheSession) {
    struct Case {
        int64_t secondsLeft;
        bool staysCached;
    } cases[] = {{10, true}, {5, true}, {4, false}, {3, false}, {1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.secondsLeft);
        Server server;
        server.Serve(2);
        uint32_t id;
        {
            Client client(&server.clock);
            id = client.Connect(server.port(), 0x00)->SessionId();
        }
        ASSERT_TRUE(server.WaitFinished(1));
        server.clock.Set(kStart + 300 - c.secondsLeft);
        RawPeer peer(server.port());
        peer.Hello(0x00, id);
        const HandshakeMessage reply = peer.Reply();
        EXPECT_EQ(reply.version, 2u);
        EXPECT_EQ(reply.sessionId, id);
        // The reply's lifetime is the time left, not a fresh lifetime: 300 − secondsLeft seconds
        // have passed.
        EXPECT_EQ(reply.lifetime, uint32_t(c.secondsLeft));
        peer.Close();  // ends the server's echo
        server.Join();
        EXPECT_EQ(server.manager.IsCached(id), c.staysCached);
    }
}

TEST(SecuredChannel, UnknownSessionGetsANewOneWithFullNegotiation) {
    Server server;
    server.Serve(2);
    {
        RawPeer peer(server.port());
        peer.Hello(0x00, 0x12345678);
        const HandshakeMessage reply = peer.Reply();
        EXPECT_NE(reply.sessionId, 0x12345678u);
        EXPECT_NE(reply.sessionId, 0u);
        // A new session gets the server's full lifetime of 300 and the hello's flags, 0.
        EXPECT_EQ(reply.lifetime, 300u);
        EXPECT_EQ(reply.flags, 0x00u);
    }
    // A client whose cached session the server no longer knows (a restarted server)
    // negotiates again and works.
    Client client(&server.clock);
    {
        Server other;
        other.Serve(1);
        // The session negotiated with `other` is unknown to `server`, as if the server had
        // restarted; the client must fall back to a full negotiation.
        auto socket = client.session.Connect("127.0.0.1", other.port());
        socket.reset();
        other.Join();
    }
    auto socket = client.session.Connect("127.0.0.1", server.port());
    EXPECT_EQ(RoundTrip(*socket, "after restart"), "after restart");
    socket.reset();
    server.Join();
    EXPECT_TRUE(server.failures().empty());
}

TEST(SecuredChannel, LiveSessionIsNotResumedBySecondConnection) {
    Server server;
    // Three connections: the live one, the intruder and the later resumption.
    server.Serve(3);
    Client client(&server.clock);
    auto live = client.Connect(server.port(), 0x00);
    const uint32_t id = live->SessionId();
    {
        RawPeer intruder(server.port());
        intruder.Hello(0x00, id);
        // The session is in use by `live`, so the intruder gets a different one even though the id
        // is known and unexpired.
        EXPECT_NE(intruder.Reply().sessionId, id);
    }
    EXPECT_EQ(RoundTrip(*live, "still mine"), "still mine");
    live.reset();
    // Two finished means both the live connection and the intruder's, so the session is free
    // again.
    ASSERT_TRUE(server.WaitFinished(2));
    // Once the connection is gone the session is free to be resumed.
    auto again = client.Connect(server.port(), 0x00);
    EXPECT_EQ(again->SessionId(), id);
    again.reset();
    server.Join();
    EXPECT_TRUE(server.manager.IsCached(id));
}

TEST(SecuredChannel, ConcurrentClientSessionsEachGetTheirOwnStream) {
    Server server;
    constexpr int kThreads = 4, kConnections = 3;
    // All 12 connections share one CClientSession, so the threads compete for its cached session.
    server.Serve(kThreads * kConnections);
    Client client(&server.clock);
    std::mutex idsLock;
    std::set<uint32_t> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kConnections; ++i) {
                auto socket = client.Connect(server.port());
                {
                    std::lock_guard<std::mutex> guard(idsLock);
                    ids.insert(socket->SessionId());
                }
                const std::string data = Pattern(9000 + size_t(t * 100 + i), t);
                EXPECT_EQ(RoundTrip(*socket, data), data);
            }
        });
    for (auto& thread : threads) thread.join();
    server.Join();
    EXPECT_TRUE(server.failures().empty());
    // At least two ids, since the first connections of the threads may negotiate at the same time
    // before any session is cached.
    EXPECT_GE(ids.size(), 2u);  // at least the concurrent first connections negotiated their own
}

TEST(SecuredChannel, ExpiredByTheConnectionIsNotResumed) {
    Server server;
    server.Serve(2, [](CSecuredSocket& socket) {
        socket.ExpireSession();
        Echo(socket);
    });
    Client client(&server.clock);
    const uint32_t first = client.Connect(server.port())->SessionId();
    // Without waiting, the first connection might still hold the session, and a new id would then
    // prove nothing about expiry.
    ASSERT_TRUE(server.WaitFinished(1));  // else the session could be refused as busy rather than expired
    auto second = client.Connect(server.port());
    EXPECT_NE(second->SessionId(), first);
    EXPECT_EQ(RoundTrip(*second, "fresh"), "fresh");
    second.reset();
    server.Join();
    EXPECT_TRUE(server.failures().empty());
}

TEST(SecuredChannel, LifetimeFollowsBaseAndSpread) {
    struct Case {
        uint32_t validTime, variance, lowest, highest;
    } cases[] = {{0, 0, 86400, 86400 + 32767}, {1000, 0, 1000, 1000}, {1000, 10, 1000, 1009}};
    for (const Case& c : cases) {
        Server server(c.validTime, c.variance);
        // The handler does nothing, so each connection ends right after the handshake and all 8
        // hellos are answered.
        server.Serve(8, [](CSecuredSocket&) {});
        for (int i = 0; i < 8; ++i) {
            RawPeer peer(server.port());
            peer.Hello(0x00, 0);
            const uint32_t lifetime = peer.Reply().lifetime;
            EXPECT_GE(lifetime, c.lowest);
            EXPECT_LE(lifetime, c.highest);
        }
        server.Join();
    }
}

TEST(SecuredChannel, RecvReturnsWhatArrivedBeforeThePeerClosed) {
    for (const uint32_t flags : {0x21u, 0x00u}) {
        Server server;
        // The worker releases the socket after the handler returns, so the client sees the 10
        // bytes and then the close.
        server.Serve(1, [](CSecuredSocket& socket) { socket.Send("0123456789", 10); });
        Client client;
        auto socket = client.Connect(server.port(), flags);
        // Joined first, so the connection is already closed when the client reads.
        server.Join();
        char buffer[100];
        // A read of up to 100 bytes returns the 10 that arrived instead of waiting for more, and
        // the next read returns 0 for the close.
        EXPECT_EQ(socket->Recv(buffer, 100), 10);
        EXPECT_EQ(std::string(buffer, 10), "0123456789");
        EXPECT_EQ(socket->Recv(buffer, 100), 0);
    }
}

// A new encrypted session whose key agreement the peer answers with the given block.
std::function<void(RawPeer&)> OfferKeyValue(uint32_t length, std::string bytes) {
    // The bytes are captured by value because the script runs after this function has returned.
    return [length, bytes](RawPeer& peer) {
        peer.Hello(0x20, 0);
        peer.Reply();
        peer.SendBlock(length, bytes);
    };
}

TEST(SecuredChannel, ServerRefusesBadHellos) {
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> script;
        std::string category;
        int32_t code;
        std::string reason;
    } cases[] = {
        {"version 3", [](RawPeer& p) { p.Hello(0x21, 0, 3); }, "Secure Communication", 8,
         "Server handshake1 failure"},
        {"short hello", [](RawPeer& p) { p.socket->Send("\0\0\0\2\0\0", 6); }, "Communication", ECONNRESET,
         "Server handshake1 failure"},
        {"client proof", [](RawPeer& p) { p.Hello(0x23, 0); }, "Secure Communication", 1,
         "Null session value"},
        {"key agreement value of 513 bytes", OfferKeyValue(513, std::string(513, '\x11')),
         "Secure Communication", 1, "Null session value"},
        {"key agreement value of 0 bytes", OfferKeyValue(0, ""), "Secure Communication", 1,
         "Null session value"},
        {"degenerate key agreement value 1", OfferKeyValue(1, "\x01"), "Secure Communication", 1,
         "Null session value"},
        {"challenge cut short",
         [](RawPeer& p) {
             // The 0x01 hello leads the server to expect 20 bytes of challenge; only 5 come before
             // the write side closes.
             p.Hello(0x01, 0);
             p.Reply();
             p.socket->Send("short", 5);
         },
         "Communication", ECONNRESET, "Null session value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server server;
        server.Serve(1);
        {
            RawPeer peer(server.port());
            // After the script the write side is shut, so the server's next read sees the end of
            // the stream and fails rather than waiting out the wait limit.
            c.script(peer);
            ::shutdown(peer.socket->descriptor(), SHUT_WR);
            // Joined while the peer is still in scope, so the failure comes from the script and
            // the end of stream, not from the peer closing.
            server.Join();
        }
        const auto failures = server.failures();
        ASSERT_EQ(failures.size(), 1u);
        const Failure& f = failures[0];
        EXPECT_EQ(f.category, c.category);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.agentIp, "127.0.0.1");
        EXPECT_EQ(f.caller, "CServerSessionManager::AttachSession");
        EXPECT_EQ(f.reason, c.reason);
        // A refused handshake neither counts as attached nor leaves a session in the cache.
        EXPECT_EQ(server.attached, 0);
        EXPECT_EQ(server.manager.CachedSessionCount(), 0u);
    }
}

TEST(SecuredChannel, VersionThreeIsRefusedWithTheAgentAddress) {
    Server server;
    server.Serve(1);
    RawPeer peer(server.port());
    peer.Hello(0x21, 0, 3);
    server.Join();
    const auto failures = server.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message,
              "CSecuredSocket::ThrowException: an internal seccom error occured.\nAgent IP: 127.0.0.1");
    EXPECT_TRUE(peer.ClosedByPeer());  // no reply, the connection just ends
}

TEST(SecuredChannel, ClientProofRequestGetsNoReply) {
    Server server;
    server.Serve(1);
    RawPeer peer(server.port());
    peer.Hello(0x23, 0);
    server.Join();
    EXPECT_TRUE(peer.ClosedByPeer());
}

TEST(SecuredChannel, SilentPeerTimesOutOnBothSides) {
    // Server side: a connection that never says hello.
    Server server(300, 0, 1);
    server.Serve(1);
    {
        RawPeer silent(server.port());
        // Joined while the silent peer is still connected, so the failure is the timeout and not a
        // reset.
        server.Join();
    }
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_EQ(server.failures()[0].category, "Communication Timeout");
    EXPECT_EQ(server.failures()[0].code, 0);
    EXPECT_EQ(server.failures()[0].message,
              "CSecuredSocket::ThrowException: socket busy timeout expired\nAgent IP: 127.0.0.1");

    // Client side: a server that accepts and never replies.
    CSocket mute;
    // Listen without Accept: the system still completes the client's connection, but nothing ever
    // answers its hello.
    mute.Listen(0);
    Client client(nullptr, 1);
    try {
        client.Connect(mute.LocalPort());
        ADD_FAILURE() << "no exception";
    } catch (const CSocketTimeoutExpired& e) {
        EXPECT_EQ(Detail(e, "Caller"), "CClientSession::AttachSession");
        EXPECT_EQ(Detail(e, "Reason"), "Client handshake failure");
    }
}

// A scripted server: reads the hello, then sends the given bytes, then waits for the client to go.
class FakeServer {
public:
    explicit FakeServer(std::function<void(CSocket&, const HandshakeMessage&)> script) {
        m_listener.Listen(0);
        m_thread = std::thread([this, script] {
            auto socket = m_listener.Accept(10);
            if (!socket) return;
            uint8_t hello[16];
            socket->Recv(hello, 16);
            // The hello is decoded first so a script can echo its flags back.
            script(*socket, HandshakeMessage::Decode(hello));
            char byte;
            // Drains until the client closes, so the client reads what the script sent rather than
            // a reset.
            while (::recv(socket->descriptor(), &byte, 1, 0) > 0) {
            }
        });
    }
    ~FakeServer() { m_thread.join(); }
    uint16_t port() const { return m_listener.LocalPort(); }

private:
    CSocket m_listener;
    std::thread m_thread;
};

TEST(SecuredChannel, ClientChecksTheServersAnswers) {
    struct Case {
        const char* name;
        uint32_t flags;
        std::function<void(CSocket&, const HandshakeMessage&)> script;
        std::string category;
        int32_t code;
        std::string reason;
    } cases[] = {
        {"reply version 3", 0x21,
         [](CSocket& s, const HandshakeMessage& h) {
             SendHandshake(s, {3, h.flags, 7, 300});
         },
         "Secure Communication", 8, "Client handshake failure"},
        {"reply with other flags", 0x21,
         [](CSocket& s, const HandshakeMessage&) {
             SendHandshake(s, {2, 0x01, 7, 300});
         },
         "Secure Communication", 7, "Client handshake failure"},
        {"signature of 1025 bytes", 0x01,
         [](CSocket& s, const HandshakeMessage& h) {
             SendHandshake(s, {2, h.flags, 7, 300});
             char challenge[20];
             // The 20 bytes of challenge the client sends are read before the signature is
             // answered.
             s.Recv(challenge, 20);
             SendLengthPrefixed(s, 1025, std::string(1025, '\x30'));
         },
         "Secure Communication", 1, "Client Init Session failure"},
        {"signature that does not verify", 0x01,
         [](CSocket& s, const HandshakeMessage& h) {
             SendHandshake(s, {2, h.flags, 7, 300});
             char challenge[20];
             s.Recv(challenge, 20);
             SendLengthPrefixed(s, 8, std::string("\x30\x06\x02\x01\x01\x02\x01\x01", 8));
         },
         "Authentication", 2, "Client Init Session failure"},
        {"key agreement value of 513 bytes", 0x20,
         [](CSocket& s, const HandshakeMessage& h) {
             SendHandshake(s, {2, h.flags, 7, 300});
             uint8_t length[4];
             s.Recv(length, 4);
             // Only the two low bytes of the big-endian length are used: 00 00 01 00 gives 256.
             std::string value(size_t(length[2]) << 8 | length[3], '\0');
             s.Recv(value.data(), int32_t(value.size()));
             SendLengthPrefixed(s, 513, std::string(513, '\x11'));
         },
         "Secure Communication", 1, "Client Init Session failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer fake(c.script);
        Client client;
        try {
            client.Connect(fake.port(), c.flags);
            ADD_FAILURE() << "no exception";
        } catch (const CException& e) {
            EXPECT_EQ(std::string(e.category()), c.category);
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_EQ(Detail(e, "Caller"), "CClientSession::AttachSession");
            EXPECT_EQ(Detail(e, "Reason"), c.reason);
            EXPECT_EQ(Detail(e, "AgentIP"), "127.0.0.1");
        }
    }
}

TEST(SecuredChannel, ServerWithAnotherKeyFailsAuthentication) {
    Server server;
    server.Serve(1);
    Client stranger(nullptr, 5, KorvaneTest::OtherSeccomKeys().publicKey);
    // The client holds the public key of another pair, so the server's proof cannot verify.
    EXPECT_THROW(stranger.Connect(server.port()), CSeccomAuthenticationFailed);
    server.Join();
}

TEST(SecuredChannel, SendAndRecvWithoutSessionFail) {
    CSocket listener;
    listener.Listen(0);
    CSecuredSocket socket;
    // A plain connect creates no session on this socket, so both Send and Recv below must fail
    // with code 6.
    socket.Connect("127.0.0.1", listener.LocalPort());
    char byte = 0;
    for (const bool sending : {true, false}) {
        try {
            sending ? socket.Send(&byte, 1) : socket.Recv(&byte, 1);
            ADD_FAILURE() << "no exception";
        } catch (const CSeccomException& e) {
            EXPECT_EQ(e.errorCode(), 6);
            EXPECT_EQ(Detail(e, "Caller"), sending ? "CSecuredSocket::Send" : "CSecuredSocket::Recv");
            EXPECT_EQ(Detail(e, "Reason"), "<absent>");
        }
    }
}

TEST(SecuredChannel, FailedResumeReplyReportsTheSystemErrorAndFreesTheSession) {
    Server server;
    server.Serve(3);
    Client client(&server.clock);
    const uint32_t id = client.Connect(server.port(), 0x00)->SessionId();
    ASSERT_TRUE(server.WaitFinished(1));
    {
        RawPeer peer(server.port());
        KorvaneTest::FailingSystemCalls faults;
        // The counter covers this whole process: Send 1 is the raw peer's hello and Send 2 is the
        // server's resumption reply, which fails with EPIPE.
        faults.FailOn(KorvaneTest::FailingSystemCalls::Call::Send, 2, EPIPE);  // 1: the hello, 2: the reply
        peer.Hello(0x00, id);
        // Waited for inside the block so the fault stays active until the server has failed;
        // leaving the block also closes the peer.
        ASSERT_TRUE(server.WaitFinished(2));
    }
    const auto failures = server.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].category, "Communication");
    EXPECT_EQ(failures[0].code, EPIPE);
    EXPECT_EQ(failures[0].message,
              "CSecuredSocket::ThrowException: socket error occured.\nAgent IP: 127.0.0.1");
    EXPECT_EQ(failures[0].reason, "Server handshake2 failure");
    // The failed connection let go of the session: the client resumes it.
    auto again = client.Connect(server.port(), 0x00);
    EXPECT_EQ(again->SessionId(), id);
    again.reset();
    server.Join();
}

TEST(SecuredChannel, FailedSendOnAnAttachedSocketCarriesTheSystemError) {
    Server server;
    server.Serve(1, [](CSecuredSocket&) {});
    Client client;
    auto socket = client.Connect(server.port());
    KorvaneTest::FailingSystemCalls faults;
    // The very next send, the client's "data", fails with ECONNRESET.
    faults.FailOn(KorvaneTest::FailingSystemCalls::Call::Send, 1, ECONNRESET);
    try {
        socket->Send("data", 4);
        ADD_FAILURE() << "no exception";
    } catch (const CSocketException& e) {
        EXPECT_STREQ(e.category(), "Communication");
        EXPECT_EQ(e.errorCode(), ECONNRESET);
        EXPECT_EQ(Detail(e, "Caller"), "CSecuredSocket::Send");
        EXPECT_EQ(Detail(e, "AgentIP"), "127.0.0.1");
    }
    server.Join();
}

// Records the timeout of every poll and answers at once that nothing is ready, so that
// the wait ends as a timeout whatever limit was asked for.
class ImpatientPoll : public SystemCalls {
public:
    // m_scope puts this object in place for system calls while it lives; previous() gives the
    // calls it replaced.
    ImpatientPoll() : m_scope(*this) {}
    int poll(pollfd* fds, nfds_t count, int timeoutMs) override {
        timeouts.push_back(timeoutMs);
        // A zero timeout returns at once, so the wait ends without delay whatever limit was
        // recorded.
        return m_scope.previous().poll(fds, count, 0);
    }
    std::vector<int> timeouts;

private:
    ScopedSystemCalls m_scope;
};

TEST(SecuredChannel, WaitLimitBecomesABoundedPollTimeout) {
    struct Case {
        int32_t waitLimitSeconds;
        int expectedTimeoutMs;
    } cases[] = {
        {1, 1000},
        {30, 30000},
        {2147483, 2147483000},
        {2147484, INT32_MAX},  // would overflow the milliseconds
        {INT32_MAX, INT32_MAX},
        {-1, 0},
    };
    CSocket listener;
    listener.Listen(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitLimitSeconds);
        CSecuredSocket socket;
        socket.Connect("127.0.0.1", listener.LocalPort());
        auto peer = listener.Accept(5);
        socket.setWaitLimit(c.waitLimitSeconds);
        char byte;
        int32_t received = 0;
        // Created after Connect and Accept, so the only poll recorded is the one made by RecvRaw.
        ImpatientPoll polls;
        EXPECT_FALSE(socket.RecvRaw(&byte, 1, received));  // the peer sends nothing
        EXPECT_EQ(SeccomError(), SeccomErrorTimeout);
        EXPECT_EQ(polls.timeouts, std::vector<int>{c.expectedTimeoutMs});
    }
}

TEST(SecuredChannel, UninitializeDropsCachedSessionsButNotLiveOnes) {
    Server server;
    server.Serve(1);
    Client client(&server.clock);
    auto live = client.Connect(server.port());
    ASSERT_TRUE(server.WaitAttached(1));
    // Only cached sessions go; the live connection attached earlier keeps its session.
    server.manager.Uninitialize();
    EXPECT_EQ(server.manager.CachedSessionCount(), 0u);
    EXPECT_EQ(RoundTrip(*live, "still served"), "still served");
    live.reset();
    server.Join();
}

}  // namespace
