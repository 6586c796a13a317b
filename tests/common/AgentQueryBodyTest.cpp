// The status query's request and reply bodies: their exact bytes, the declared length
// equal to the payload, the round trip through the framing, and every truncated payload
// rejected.
#include <gtest/gtest.h>

#include <string>

#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/SocketExceptions.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneConsole;
using KorvaneTest::BE32;
using KorvaneTest::MemorySocket;
using KorvaneTest::Str;

namespace {

// The framed body as it goes on the wire.
std::string Frame(const KorvaneCommon::ABody& body) {
    // Send writes the 4-byte big-endian length followed by the payload into the memory socket, and
    // output() returns both, so callers compare whole frames, as the check against BE32(40) plus
    // the fixed part shows.
    MemorySocket socket;
    body.Send(socket);
    return socket.output();
}

// Every frame whose declared length announces fewer payload bytes than the body needs is
// refused, whatever follows.
template <typename Body>
void ExpectTruncationsRejected(const std::string& payload) {
    // Lengths run from 1 to one byte short of the full payload, and each frame declares exactly
    // the bytes it carries. The framing is therefore consistent, and only the body's own field
    // reading can notice the shortfall. The empty payload is not tried.
    for (size_t length = 1; length < payload.size(); ++length) {
        MemorySocket socket(BE32(uint32_t(length)) + payload.substr(0, length));
        Body body;
        EXPECT_THROW(body.Recv(socket), KorvaneCommon::CSocketException) << "payload cut to " << length;
    }
}

CAgentQueryRequest SampleRequest() {
    CAgentQueryRequest request;
    request.HIPSStatus = 1;
    request.IPSOpMode = 2;
    request.VersionId = 1500;
    request.UpTime = 3600;
    request.IP = 0x0302010A;  // 10.1.2.3 as held in network order
    request.TriggeredQuery = 1;
    request.UdpPort = -2;
    request.LastRulesUID = 0xFFFFFFFEu;
    request.ComputerName = "PC1";
    request.ResendAll = true;
    return request;
}

TEST(AgentQueryRequest, WireFormIsFortyEightBytesAndTheName) {
    // Payload offsets: 0 HIPSStatus, 4 IPSOpMode, 8 VersionId, 12 and 16 two reserved zero words,
    // 20 UpTime, 24 the IP bytes as stored, 28 TriggeredQuery, 32 UdpPort (-2 goes out as
    // 0xFFFFFFFE), 36 LastRulesUID, 40 the length-prefixed name, then ResendAll as a word.
    const std::string payload = BE32(1) + BE32(2) + BE32(1500) + BE32(0) + BE32(0) + BE32(3600) +
                                std::string("\x0a\x01\x02\x03", 4) + BE32(1) + BE32(0xFFFFFFFEu) +
                                BE32(0xFFFFFFFEu) + Str("PC1") + BE32(1);
    // Eleven 4-byte fields plus the name's 4-byte length prefix make 48, and "PC1" adds 3, for 51
    // bytes after the frame's length word.
    EXPECT_EQ(payload.size(), 48u + 3);
    EXPECT_EQ(Frame(SampleRequest()), BE32(uint32_t(payload.size())) + payload);

    // Read back; the reserved fields are ignored and the port is kept as 16 bits.
    std::string received = payload;
    // Offset 12 holds the 8 bytes of the two reserved words. Writing 77 and 88 there proves they
    // are skipped on read, because re-sending later must give zeros again.
    received.replace(12, 8, BE32(77) + BE32(88));
    // Offset 32 is UdpPort. 0x0001FFFE has high half 1 and low half 0xFFFE, which as a signed
    // 16-bit value is -2, so the upper bits must be dropped.
    received.replace(32, 4, BE32(0x0001FFFEu));
    MemorySocket socket(BE32(uint32_t(received.size())) + received);
    CAgentQueryRequest request;
    // Recv returns the bytes it consumed, including the 4-byte length word: 4 + 51 = 55.
    EXPECT_EQ(request.Recv(socket), int64_t(4 + received.size()));
    const CAgentQueryRequest expected = SampleRequest();
    EXPECT_EQ(request.UdpPort, -2);
    EXPECT_EQ(request.IP, expected.IP);
    EXPECT_EQ(request.LastRulesUID, expected.LastRulesUID);
    EXPECT_EQ(request.ComputerName, "PC1");
    EXPECT_TRUE(request.ResendAll);
    // Re-framing the read value must match the sample byte for byte: reserved words back to zero,
    // and the port sign-extended back to 0xFFFFFFFE.
    EXPECT_EQ(Frame(request), Frame(expected));
    ExpectTruncationsRejected<CAgentQueryRequest>(payload);
}

TEST(AgentQueryResponse, FixedPartIsFortyBytesAndTheListsFollowInOrder) {
    CAgentQueryResponse empty;
    empty.RequestedState = 1;
    empty.IPSRequestedOpMode = 2;
    empty.NewVersionId = 1600;
    empty.HeartbeatFrequency = 10;
    empty.MaxEventLatency = 5;
    empty.UpdateFlags = 0x10;
    empty.TriggerAnswered = 1;
    const std::string fixed = BE32(1) + BE32(2) + BE32(1600) + BE32(10) + BE32(5) + BE32(0x10) + BE32(1);
    // Seven fixed words (28 bytes) plus three zero counts, one per list, make the 40 declared
    // bytes.
    EXPECT_EQ(Frame(empty), BE32(40) + fixed + BE32(0) + BE32(0) + BE32(0));

    CAgentQueryResponse full = empty;
    full.Policies.emplace_back("AllUsers", 1, "*", PolicyReactions{1, 2, 3, 4});
    full.Exceptions.push_back(CExceptionRecord::TrustedApplication({"a.exe"}));
    full.Exceptions.push_back(CExceptionRecord::LogDisabledSignatures({301}));
    full.Severities.emplace_back(300, 3);
    // A policy goes out as its name, a word, a second string and its four reaction words, in that
    // order.
    const std::string policy = Str("AllUsers") + BE32(1) + Str("*") + BE32(1) + BE32(2) + BE32(3) + BE32(4);
    const std::string trusted =
        BE32(1) + BE32(0xFFFFFFFFu) + BE32(1) + Str("a.exe") + BE32(0) + BE32(0) + BE32(0);
    const std::string logDisabled = BE32(1) + BE32(301) + BE32(1) + Str("*") + BE32(1) + Str("*") + BE32(1) +
                                    Str("*") + BE32(1) + Str("IsLogEnabled") + Str("0");
    // The lists follow the fixed part in the order policies, exceptions, severities. Each list is
    // preceded by its count, and the two exception records are written back to back.
    const std::string payload =
        fixed + BE32(1) + policy + BE32(2) + trusted + logDisabled + BE32(1) + BE32(300) + BE32(3);
    EXPECT_EQ(Frame(full), BE32(uint32_t(payload.size())) + payload) << "declared length = bytes that follow";

    MemorySocket socket(Frame(full));
    CAgentQueryResponse read;
    EXPECT_EQ(read.Recv(socket), int64_t(4 + payload.size()));
    EXPECT_EQ(Frame(read), Frame(full));
    ExpectTruncationsRejected<CAgentQueryResponse>(payload);
}

TEST(AgentQueryResponse, ListCountBeyondThePayloadIsRejected) {
    // The 28 zero bytes cover the fixed words. The policy count of 0x7FFFFFFF cannot be satisfied
    // by the 8 bytes that remain, so Recv must throw instead of reading on.
    const std::string payload = std::string(28, '\0') + BE32(0x7FFFFFFFu) + BE32(0) + BE32(0);
    MemorySocket socket(BE32(uint32_t(payload.size())) + payload);
    CAgentQueryResponse reply;
    EXPECT_THROW(reply.Recv(socket), KorvaneCommon::CSocketException);
}

}  // namespace
