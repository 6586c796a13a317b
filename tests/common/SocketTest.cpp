/*
 * Tests the TCP socket wrapper and the UDP socket over loopback, and checks the names and base
 * classes of the socket exceptions. Most tests listen on a free port chosen by the system with
 * Listen(0), connect a client, then accept the peer, and ConnectedPair packages that order. Faults
 * and observations are injected by SystemCalls subclasses: while such an object and its
 * ScopedSystemCalls member live, socket operations go through its overrides, which can forward to
 * the earlier calls through previous(). ExpectThrow checks the exception type, its message text
 * and its error code together.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "common/CSocket.h"
#include "common/CUdpSocket.h"
#include "common/SocketExceptions.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::ExpectThrow;
using KorvaneTest::FailingSystemCalls;

namespace {

// A listening socket on a free loopback port with one connected client and its accepted peer.
struct ConnectedPair {
    // Connect runs before Accept, so the connection is already queued when Accept is called and
    // the accept returns at once.
    ConnectedPair() {
        listener.Listen(0);
        client.Connect("127.0.0.1", listener.LocalPort());
        server = listener.Accept(-1);
    }
    // Members are built in this order, so the listener exists before the client connects to it;
    // server is null if Accept returned none.
    CSocket listener;
    CSocket client;
    std::unique_ptr<CSocket> server;
};

TEST(CSocket, RoundTripAndPeerAddress) {
    ConnectedPair pair;
    ASSERT_NE(pair.server, nullptr);
    // The comparison is against htonl, so peerAddress() is in network byte order.
    EXPECT_EQ(pair.server->peerAddress(), htonl(INADDR_LOOPBACK));
    const std::string message(100000, 'k');  // larger than one socket buffer
    // Send runs on its own thread because 100000 bytes cannot all be buffered, so a lone sender
    // would block with nobody reading. Each side must report the whole 100000, so Send and Recv
    // keep going over partial transfers.
    std::thread writer([&] { EXPECT_EQ(pair.client.Send(message.data(), int32_t(message.size())), 100000); });
    std::string received(message.size(), '\0');
    EXPECT_EQ(pair.server->Recv(received.data(), int32_t(received.size())), 100000);
    writer.join();
    EXPECT_EQ(received, message);
}

// An armed failure would make the next send or recv fail. count() staying 0 shows that lengths 0
// and -1 return 0 without reaching the system at all.
TEST(CSocket, ZeroOrNegativeLengthMakesNoSystemCall) {
    ConnectedPair pair;
    FailingSystemCalls faults;
    char byte = 0;
    for (const int32_t length : {0, -1}) {
        // The fault is armed again on each pass, so the -1 case is checked with a fresh failure as
        // well.
        faults.FailOn(FailingSystemCalls::Call::Send, 1, EIO);
        EXPECT_EQ(pair.client.Send(&byte, length), 0);
        EXPECT_EQ(faults.count(), 0);
        faults.FailOn(FailingSystemCalls::Call::Recv, 1, EIO);
        EXPECT_EQ(pair.server->Recv(&byte, length), 0);
        EXPECT_EQ(faults.count(), 0);
    }
}

// Recv asks for sizeof buffer = 8 bytes, but only 3 arrive before the stream ends. A short stream
// is therefore reported as a failure rather than as a short count.
TEST(CSocket, PeerClosingEarlyIsARecvFailure) {
    ConnectedPair pair;
    pair.client.Send("abc", 3);
    ::shutdown(pair.client.descriptor(), SHUT_RDWR);  // the peer sees the end of the stream
    char buffer[8];
    // The end of the stream is no system error: the code is 0.
    const auto e = ExpectThrow<CSocketRecvException>([&] { pair.server->Recv(buffer, sizeof buffer); },
                                                     "CSocket::Recv(): recv() failed.", 0);
    // e is empty when the expected exception was not thrown, so the category is checked only when
    // there is one.
    if (e) {
        EXPECT_STREQ(e->category(), "Communication Recv");
    }
}

// The errno of the failing call becomes the exception's code: ECONNRESET for send, EMFILE for
// socket.
TEST(CSocket, FailuresCarryTheirTextAndErrno) {
    ConnectedPair pair;
    FailingSystemCalls faults;
    char buffer[4] = {};
    faults.FailOn(FailingSystemCalls::Call::Send, 1, ECONNRESET);
    ExpectThrow<CSocketSendException>([&] { pair.client.Send(buffer, 4); }, "CSocket::Send(): send() failed.",
                                      ECONNRESET);
    faults.FailOn(FailingSystemCalls::Call::Socket, 1, EMFILE);
    // socket() runs in the constructor, so merely constructing the object raises the init
    // exception.
    ExpectThrow<CSocketInitException>([] { CSocket failing; },
                                      "CSocket::CSocket(): failed to initialize socket descriptor.", EMFILE);
}

// The first listener still holds its port, so the second Listen fails in bind with EADDRINUSE.
TEST(CSocket, ListenOnAPortInUseFailsInBind) {
    CSocket first;
    first.Listen(0);
    CSocket second;
    ExpectThrow<CSocketListenException>([&] { second.Listen(first.LocalPort()); },
                                        "CSocket::Listen(): bind() failed.", EADDRINUSE);
}

// Binding a port whose closed connection is still in TIME-WAIT normally fails with EADDRINUSE. The
// Listen at the end therefore passes only if Listen allows the address to be reused.
TEST(CSocket, ListenerReopensAtOnceAfterTheServerClosedItsConnections) {
    uint16_t port = 0;
    {
        CSocket listener;
        listener.Listen(0);
        port = listener.LocalPort();
        CSocket client;
        client.Connect("127.0.0.1", port);
        std::unique_ptr<CSocket> served = listener.Accept(5);
        ASSERT_TRUE(served);
        served.reset();  // the server closes first: its end waits in TIME-WAIT
        char byte;
        // recv returning 0 shows the client saw the server's close, so the server closed first and
        // its end is the one left in TIME-WAIT.
        EXPECT_EQ(::recv(client.descriptor(), &byte, 1, 0), 0);
    }
    CSocket again;
    EXPECT_NO_THROW(again.Listen(port));
}

TEST(CSocket, AcceptWithTimeoutAndNoClientReturnsNone) {
    CSocket listener;
    listener.Listen(0);
    // With a wait of 0 and no pending client, Accept returns nullptr instead of blocking.
    EXPECT_EQ(listener.Accept(0), nullptr);
}

// Forwards every call, answers poll at once with "nothing ready" and remembers the last
// poll timeout and the last accepted descriptor.
class RecordingSystemCalls : public SystemCalls {
public:
    // m_scope installs this object for its lifetime. previous() gives the calls that were in place
    // before it.
    RecordingSystemCalls() : m_scope(*this) {}
    // Reporting "nothing ready" lets Accept and Recv return at once whatever timeout they pass, so
    // large waits can be checked without waiting.
    int poll(pollfd*, nfds_t, int timeoutMs) override {
        lastTimeout = timeoutMs;
        return 0;
    }
    int accept(int fd, sockaddr* a, socklen_t* l) override {
        lastAccepted = m_scope.previous().accept(fd, a, l);
        return lastAccepted;
    }
    // The odd start value shows whether poll was reached at all; -1 means no descriptor was
    // accepted yet.
    int lastTimeout = 12345;
    int lastAccepted = -1;

private:
    ScopedSystemCalls m_scope;
};

// Seconds are multiplied by 1000 and clamped to INT_MAX: 2147483 s gives 2147483000 ms, which
// fits, while 2147484 s would be 2147484000 and is clamped to 2147483647.
TEST(CSocket, WaitsInSecondsBecomePollTimeoutsWithoutOverflow) {
    struct Row {
        int32_t seconds;
        int milliseconds;
    };
    const Row rows[] = {{0, 0}, {5, 5000}, {2147483, 2147483000}, {2147484, INT_MAX}, {INT32_MAX, INT_MAX}};
    CSocket listener;
    listener.Listen(0);
    CUdpSocket udp;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.seconds);
        // The recorder is made fresh for each row, so lastTimeout always comes from this row's
        // calls.
        RecordingSystemCalls calls;
        EXPECT_EQ(listener.Accept(row.seconds), nullptr);
        EXPECT_EQ(calls.lastTimeout, row.milliseconds);
        char buffer[4];
        // The UDP receive converts its wait the same way and returns 0 when nothing is ready.
        EXPECT_EQ(udp.Recv(buffer, sizeof buffer, row.seconds), 0);
        EXPECT_EQ(calls.lastTimeout, row.milliseconds);
    }
}

// A listener whose connection objects cannot be made.
class UnwrappableListener : public CSocket {
public:
    // Accept uses CreateAccepted to wrap the new descriptor, so throwing here simulates failing to
    // build the connection object after accept() already succeeded.
    std::unique_ptr<CSocket> CreateAccepted(int) override { throw std::bad_alloc(); }
};

TEST(CSocket, AcceptedDescriptorIsClosedWhenNoObjectTakesIt) {
    UnwrappableListener listener;
    listener.Listen(0);
    CSocket client;
    client.Connect("127.0.0.1", listener.LocalPort());
    // Installed after the connect, the recorder captures the descriptor that accept() returned
    // inside Accept.
    RecordingSystemCalls calls;
    EXPECT_THROW(listener.Accept(-1), std::bad_alloc);
    ASSERT_GE(calls.lastAccepted, 0);
    // fcntl failing with EBADF proves the descriptor was closed before the bad_alloc left Accept.
    EXPECT_EQ(::fcntl(calls.lastAccepted, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(CSocket, ConnectResolvesNamesAndReportsFailures) {
    CSocket listener;
    listener.Listen(0);
    CSocket byName;
    byName.Connect("localhost", listener.LocalPort());
    EXPECT_NE(listener.Accept(-1), nullptr);

    CSocket unresolved;
    // Names under the .invalid domain are reserved and never resolve, so this reaches the lookup
    // failure.
    EXPECT_THROW(unresolved.Connect("no-such-host.invalid", 1), CSocketGetHostException);

    // closed gives a port that the test expects to refuse connections, hence ECONNREFUSED below.
    const KorvaneTest::RefusingPort closed;
    const uint16_t closedPort = closed.port();
    CSocket refused;
    ExpectThrow<CSocketConnectException>([&] { refused.Connect("127.0.0.1", closedPort); },
                                         "CSocket::Connect(): connect() failed.", ECONNREFUSED);
}

// Starts the real connection without waiting for it, then reports the call as
// interrupted by a signal, as a blocking connect does when a handler runs meanwhile.
class InterruptedConnect : public SystemCalls {
public:
    InterruptedConnect() : m_scope(*this) {}
    // The socket is switched to non-blocking only for this call, so the real connect returns
    // EINPROGRESS at once. The original flags are then restored so later calls block as before.
    int connect(int fd, const sockaddr* a, socklen_t l) override {
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const int rc = m_scope.previous().connect(fd, a, l);
        // errno is saved here because the fcntl call that follows may overwrite it.
        const int error = errno;
        ::fcntl(fd, F_SETFL, flags);
        // A started or finished connection is reported as EINTR; any other error passes through
        // unchanged. The call always returns -1.
        errno = rc == 0 || error == EINPROGRESS ? EINTR : error;
        return -1;
    }

private:
    ScopedSystemCalls m_scope;
};

// Connect must wait for the interrupted connection and report its real outcome: success toward the
// listener, ECONNREFUSED toward the closed port.
TEST(CSocket, InterruptedConnectTakesTheOutcomeOfTheConnectionInProgress) {
    CSocket listener;
    listener.Listen(0);
    const KorvaneTest::RefusingPort closed;
    const uint16_t closedPort = closed.port();
    {
        InterruptedConnect interrupted;
        CSocket client;
        client.Connect("127.0.0.1", listener.LocalPort());
        auto server = listener.Accept(-1);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(client.Send("ok", 2), 2);
        char buffer[2];
        EXPECT_EQ(server->Recv(buffer, 2), 2);
    }
    InterruptedConnect interrupted;
    CSocket refused;
    ExpectThrow<CSocketConnectException>([&] { refused.Connect("127.0.0.1", closedPort); },
                                         "CSocket::Connect(): connect() failed.", ECONNREFUSED);
}

TEST(CSocket, InitializeRecordsTheLocalAddress) {
    // Uninitialize resets the state, and the first LocalHostAddress call initializes again on
    // demand.
    CSocket::Uninitialize();
    EXPECT_FALSE(CSocket::IsInitialized());
    const uint32_t address = CSocket::LocalHostAddress();
    EXPECT_NE(address, 0u);
    EXPECT_TRUE(CSocket::IsInitialized());

    // Library callers may initialise from several threads at once; each sees the same address.
    CSocket::Uninitialize();
    uint32_t seen[4] = {};
    std::vector<std::thread> threads;
    // Four threads race on the first initialization after the reset.
    for (uint32_t& slot : seen) threads.emplace_back([&slot] { slot = CSocket::LocalHostAddress(); });
    for (std::thread& thread : threads) thread.join();
    for (const uint32_t value : seen) EXPECT_EQ(value, address);
}

TEST(CUdpSocket, DatagramRoundTripAndTimeout) {
    CUdpSocket receiver;
    receiver.Bind(0);
    // Binding an already bound UDP socket does not throw.
    receiver.Bind(0);  // a second bind is quiet
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Bind(0) lets the system pick the port, so getsockname reads which port was chosen.
    ASSERT_EQ(getsockname(receiver.descriptor(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin_port);

    char buffer[64] = {};
    // A wait of 0 with nothing sent returns 0 immediately.
    EXPECT_EQ(receiver.Recv(buffer, sizeof buffer, 0), 0);

    CUdpSocket sender;
    EXPECT_EQ(sender.Send("127.0.0.1", port, "wake", 4), 4);
    // Waits up to 5 seconds; the datagram's 4 bytes are the returned count.
    EXPECT_EQ(receiver.Recv(buffer, sizeof buffer, 5), 4);
    EXPECT_EQ(std::string(buffer, 4), "wake");
}

TEST(CUdpSocket, UnparsableAddressesSendNothing) {
    CUdpSocket sender;
    // Each of these addresses, including the broadcast address, is treated as unusable, and Send
    // returns 0.
    for (const char* address : {"255.255.255.255", "not-an-address", ""})
        EXPECT_EQ(sender.Send(address, 9, "x", 1), 0) << address;
}

TEST(SocketExceptions, CategoriesAndBases) {
    struct Row {
        std::function<void()> raise;
        const char* category;
    };
    const Row rows[] = {
        {[] { throw CSocketException("", 0); }, "Communication"},
        {[] { throw CSocketInitException("", 0); }, "Communication Init"},
        {[] { throw CSocketGetHostException("", 0); }, "Communication GetHost"},
        {[] { throw CSocketCloseException("", 0); }, "Communication Close"},
        {[] { throw CSocketListenException("", 0); }, "Communication Listen"},
        {[] { throw CSocketAcceptException("", 0); }, "Communication Accept"},
        {[] { throw CSocketConnectException("", 0); }, "Communication Connect"},
        {[] { throw CSocketSendException("", 0); }, "Communication Send"},
        {[] { throw CSocketRecvException("", 0); }, "Communication Recv"},
        {[] { throw CSocketTimeoutExpired("", 0); }, "Communication Timeout"},
        {[] { throw CSeccomException("", 0); }, "Secure Communication"},
        {[] { throw CSeccomAuthenticationFailed("", 0); }, "Authentication"},
    };
    // Every row is caught as CSocketException, which proves each class derives from it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.category);
        try {
            row.raise();
            // Reached only if raise returned without throwing.
            ADD_FAILURE() << "nothing thrown";
        } catch (const CSocketException& e) {
            EXPECT_STREQ(e.category(), row.category);
        }
    }
    // The authentication failure is also caught as the secure-communication exception.
    EXPECT_THROW(throw CSeccomAuthenticationFailed("", 0), CSeccomException);
}

}  // namespace
