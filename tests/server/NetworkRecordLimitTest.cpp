// Records of failing connections are rate-limited per kind: a peer sending garbage can
// no longer rotate the log away or fill the event tables. Real listener, real loopback
// connections, a clock moved by hand.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "common/CSocket.h"
#include "common/DiagnosticRecord.h"
#include "server/session/CAgentSessionManager.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SeccomKeys.h"

using namespace KorvaneConsole;
using KorvaneTest::LoggedRecord;

namespace {

class NetworkRecordLimit : public testing::Test {
protected:
    void SetUp() override {
        HandlerContext context;
        context.clock = &m_clock;
        m_server = std::make_unique<CAgentSessionManager>(
            0, 2, CAgentSessionManager::ChannelSettings{KorvaneTest::SeccomKeys().privateKey, 30, 0, 0}, context);
        ASSERT_EQ(m_server->Init(), 0);
    }
    void TearDown() override {
        m_server->Stop(6000);
        m_server->StopWorkers(5000);
    }

    // A peer that sends 16 bytes of garbage instead of a hello and waits for the server to
    // close: the server has logged (or not) by then.
    void Garbage() {
        KorvaneCommon::CSocket peer;
        peer.Connect("127.0.0.1", m_server->port());
        const char bytes[] = "GARBAGE-GARBAGE!";
        peer.Send(bytes, 16);
        char byte;
        while (::recv(peer.descriptor(), &byte, 1, 0) > 0) {
        }
    }
    size_t Count(const std::string& source, const std::string& message = "") {
        const auto records = m_log.records();
        return size_t(std::count_if(records.begin(), records.end(), [&](const LoggedRecord& r) {
            return r.source == source && (message.empty() || r.message == message);
        }));
    }

    KorvaneTest::CapturingLog m_log;
    KorvaneTest::ManualClock m_clock;
    std::unique_ptr<CAgentSessionManager> m_server;
};

TEST_F(NetworkRecordLimit, AFloodOfBadHandshakesIsSummarisedOncePerMinute) {
    for (int i = 0; i < 25; ++i) Garbage();
    EXPECT_EQ(Count("ASession::Run"), 10u);
    EXPECT_EQ(Count("CNetworkRecordLimiter::Admit"), 0u);  // the minute has not ended

    m_clock.Advance(60);
    Garbage();
    EXPECT_EQ(Count("ASession::Run"), 11u);  // a new minute: written as usual
    ASSERT_EQ(Count("CNetworkRecordLimiter::Admit", "15 similar records suppressed"), 1u);
    for (const LoggedRecord& r : m_log.records()) {
        if (r.source != "CNetworkRecordLimiter::Admit") continue;
        EXPECT_EQ(r.severity, KorvaneCommon::SeverityWarning);
        EXPECT_EQ(r.Detail("Kind"), "ASession::Run Secure Communication");
        EXPECT_EQ(r.Detail("Peers"), "127.0.0.1 (15)");
    }
}

TEST(NetworkRecordLimiter, NamesThePeersSeenMostAndCountsKindsApart) {
    KorvaneTest::CapturingLog log;
    KorvaneTest::ManualClock clock;
    CNetworkRecordLimiter limiter(clock);
    const auto peer = [](int last) { return htonl(0x0A000000u | uint32_t(last)); };  // 10.0.0.last
    struct Case {
        const char* kind;
        int peerLast;
        int times;
    } cases[] = {{"A", 1, 10}, {"A", 2, 3}, {"A", 3, 5}, {"A", 4, 1}, {"A", 5, 1}, {"A", 6, 1}, {"A", 7, 1}, {"B", 9, 4}};
    int admitted = 0;
    for (const Case& c : cases)
        for (int i = 0; i < c.times; ++i) admitted += limiter.Admit(c.kind, peer(c.peerLast)) ? 1 : 0;
    EXPECT_EQ(admitted, 10 + 4);  // the first ten of A (all from 10.0.0.1), every one of B
    clock.Advance(60);
    EXPECT_TRUE(limiter.Admit("B", peer(9)));
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);  // B suppressed nothing
    EXPECT_EQ(records[0].message, "12 similar records suppressed");
    EXPECT_EQ(records[0].Detail("Kind"), "A");
    EXPECT_EQ(records[0].Detail("Peers"),
              "10.0.0.3 (5), 10.0.0.2 (3), 10.0.0.4 (1), 10.0.0.5 (1), 10.0.0.6 (1), 1 more");
}

}  // namespace
