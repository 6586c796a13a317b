#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "common/CSocket.h"
#include "common/CUdpSocket.h"
#include "common/SocketExceptions.h"
#include "tests/support/FaultInjection.h"

using namespace KorvaneCommon;
using KorvaneTest::FailingSystemCalls;

namespace {

// A listening socket on a free loopback port with one connected client and its accepted peer.
struct ConnectedPair {
    ConnectedPair() {
        listener.Listen(0);
        client.Connect("127.0.0.1", listener.LocalPort());
        server = listener.Accept(-1);
    }
    CSocket listener;
    CSocket client;
    std::unique_ptr<CSocket> server;
};

TEST(CSocket, RoundTripAndPeerAddress) {
    ConnectedPair pair;
    ASSERT_NE(pair.server, nullptr);
    EXPECT_EQ(pair.server->peerAddress(), htonl(INADDR_LOOPBACK));
    const std::string message(100000, 'k');  // larger than one socket buffer
    std::thread writer([&] { EXPECT_EQ(pair.client.Send(message.data(), int32_t(message.size())), 100000); });
    std::string received(message.size(), '\0');
    EXPECT_EQ(pair.server->Recv(received.data(), int32_t(received.size())), 100000);
    writer.join();
    EXPECT_EQ(received, message);
}

TEST(CSocket, ZeroOrNegativeLengthMakesNoSystemCall) {
    ConnectedPair pair;
    FailingSystemCalls faults;
    char byte = 0;
    for (const int32_t length : {0, -1}) {
        faults.FailOn(FailingSystemCalls::Call::Send, 1, EIO);
        EXPECT_EQ(pair.client.Send(&byte, length), 0);
        EXPECT_EQ(faults.count(), 0);
        faults.FailOn(FailingSystemCalls::Call::Recv, 1, EIO);
        EXPECT_EQ(pair.server->Recv(&byte, length), 0);
        EXPECT_EQ(faults.count(), 0);
    }
}

TEST(CSocket, PeerClosingEarlyIsARecvFailure) {
    ConnectedPair pair;
    pair.client.Send("abc", 3);
    ::shutdown(pair.client.descriptor(), SHUT_RDWR);  // the peer sees the end of the stream
    char buffer[8];
    try {
        pair.server->Recv(buffer, sizeof buffer);
        FAIL() << "expected CSocketRecvException";
    } catch (const CSocketRecvException& e) {
        EXPECT_EQ(e.message(), "CSocket::Recv(): recv() failed.");
        EXPECT_STREQ(e.category(), "Communication Recv");
    }
}

TEST(CSocket, FailuresCarryTheirTextAndErrno) {
    ConnectedPair pair;
    FailingSystemCalls faults;
    char buffer[4] = {};
    faults.FailOn(FailingSystemCalls::Call::Send, 1, ECONNRESET);
    try {
        pair.client.Send(buffer, 4);
        FAIL();
    } catch (const CSocketSendException& e) {
        EXPECT_EQ(e.message(), "CSocket::Send(): send() failed.");
        EXPECT_EQ(e.errorCode(), ECONNRESET);
    }
    faults.FailOn(FailingSystemCalls::Call::Socket, 1, EMFILE);
    try {
        CSocket failing;
        FAIL();
    } catch (const CSocketInitException& e) {
        EXPECT_EQ(e.message(), "CSocket::CSocket(): failed to initialize socket descriptor.");
        EXPECT_EQ(e.errorCode(), EMFILE);
    }
}

TEST(CSocket, ListenOnAPortInUseFailsInBind) {
    CSocket first;
    first.Listen(0);
    CSocket second;
    try {
        second.Listen(first.LocalPort());
        FAIL();
    } catch (const CSocketListenException& e) {
        EXPECT_EQ(e.message(), "CSocket::Listen(): bind() failed.");
        EXPECT_EQ(e.errorCode(), EADDRINUSE);
    }
}

TEST(CSocket, AcceptWithTimeoutAndNoClientReturnsNone) {
    CSocket listener;
    listener.Listen(0);
    EXPECT_EQ(listener.Accept(0), nullptr);
}

TEST(CSocket, ConnectResolvesNamesAndReportsFailures) {
    CSocket listener;
    listener.Listen(0);
    CSocket byName;
    byName.Connect("localhost", listener.LocalPort());
    EXPECT_NE(listener.Accept(-1), nullptr);

    CSocket unresolved;
    EXPECT_THROW(unresolved.Connect("no-such-host.invalid", 1), CSocketGetHostException);

    const uint16_t closedPort = [] {
        CSocket probe;
        probe.Listen(0);
        return probe.LocalPort();
    }();
    CSocket refused;
    try {
        refused.Connect("127.0.0.1", closedPort);
        FAIL();
    } catch (const CSocketConnectException& e) {
        EXPECT_EQ(e.message(), "CSocket::Connect(): connect() failed.");
        EXPECT_EQ(e.errorCode(), ECONNREFUSED);
    }
}

TEST(CSocket, InitializeRecordsTheLocalAddress) {
    CSocket::Uninitialize();
    EXPECT_FALSE(CSocket::IsInitialized());
    EXPECT_NE(CSocket::LocalHostAddress(), 0u);
    EXPECT_TRUE(CSocket::IsInitialized());
}

TEST(CUdpSocket, DatagramRoundTripAndTimeout) {
    CUdpSocket receiver;
    receiver.Bind(0);
    receiver.Bind(0);  // a second bind is quiet
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ASSERT_EQ(getsockname(receiver.descriptor(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
    const uint16_t port = ntohs(sa.sin_port);

    char buffer[64] = {};
    EXPECT_EQ(receiver.Recv(buffer, sizeof buffer, 0), 0);

    CUdpSocket sender;
    EXPECT_EQ(sender.Send("127.0.0.1", port, "wake", 4), 4);
    EXPECT_EQ(receiver.Recv(buffer, sizeof buffer, 5), 4);
    EXPECT_EQ(std::string(buffer, 4), "wake");
}

TEST(CUdpSocket, UnparsableAddressesSendNothing) {
    CUdpSocket sender;
    for (const char* address : {"255.255.255.255", "not-an-address", ""})
        EXPECT_EQ(sender.Send(address, 9, "x", 1), 0) << address;
}

}  // namespace
