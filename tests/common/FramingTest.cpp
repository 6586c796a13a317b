// Header and body framing over loopback sockets, and over an in-memory socket where a
// test needs a peer that stops at an exact byte.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <thread>

#include "common/ABody.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/ProtocolExceptions.h"
#include "common/Serialization.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/ProtocolTexts.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::BE32;
using KorvaneTest::HeaderBytes;
using KorvaneTest::LoopbackPair;
using KorvaneTest::MemorySocket;
using KorvaneTest::Str;

namespace {

// A body whose payload is an int and a string, as most request bodies are built.
class RecordBody : public ABody {
public:
    RecordBody() : ABody(100) {}
    // The defaults -5 and "unchanged" let a test see whether the fields were overwritten.
    RecordBody(int32_t number, std::string text) : ABody(100), number(number), text(std::move(text)) {}
    // The int's 4 bytes plus the string with its length prefix; for "ab" that is 4 + 6 = 10.
    uint32_t PayloadSize() const override { return kIntSize + StringSize(text); }
    void Serialize(uint8_t*& c) const override {
        writeInt(number, c);
        writeString(text, c);
    }
    void Deserialize(const uint8_t*& c, uint32_t& r) override {
        readInt(number, c, r);
        readString(text, c, r);
    }
    int32_t number = -5;
    std::string text = "unchanged";
};

// A body that takes whatever payload arrives.
class BlobBody : public ABody {
public:
    BlobBody() : ABody(101) {}
    uint32_t PayloadSize() const override { return uint32_t(blob.size()); }
    void Serialize(uint8_t*& c) const override { writeRaw(blob.data(), blob.size(), c); }
    // assign sizes blob to the whole remaining payload, then readRaw copies it in and consumes it,
    // so nothing counts as left over.
    void Deserialize(const uint8_t*& c, uint32_t& r) override {
        blob.assign(reinterpret_cast<const char*>(c), r);
        readRaw(blob.data(), r, c, r);
    }
    std::string blob;
};

using KorvaneTest::ExpectThrow;

// A header is 20 bytes on the wire; version 4 is filled in by the class, not the caller.
TEST(CHeader, RoundTripOverLoopbackAndReplyHeader) {
    LoopbackPair pair;
    const CHeader sent(123456, 7, 3, 100);
    EXPECT_EQ(sent.Send(pair.client), 20);
    CHeader received;
    EXPECT_EQ(received.Recv(*pair.server), 20);
    EXPECT_EQ(received, sent);
    EXPECT_EQ(received.version(), 4);

    // The reply constructor copies the received header's agent fields and takes a new body type.
    const CHeader reply(received, 200);
    EXPECT_EQ(reply.agentId(), 123456);
    EXPECT_EQ(reply.agentPackageType(), 7);
    EXPECT_EQ(reply.installTypeId(), 3);
    EXPECT_EQ(reply.bodyType(), 200);
}

TEST(CHeader, WireFormAndTextForm) {
    MemorySocket socket;
    CHeader(-1, 0x01020304, 9, 301).Send(socket);
    // HeaderBytes lists the fields in wire order: version, agent id, package type, install type,
    // body type.
    EXPECT_EQ(socket.output(), HeaderBytes(4, -1, 0x01020304, 9, 301));
    EXPECT_EQ(CHeader(42, 2, 9, 105).Text(),
              "Protocol version: 4.\nAgentId: 42.\nAgentPackageType: 2.\nBody type: 105");
}

// The socket sends fewer bytes than asked; the header must throw rather than report a partial
// count.
TEST(CHeader, ShortSendIsAFailure) {
    MemorySocket socket;
    socket.ShortSendFrom(1, 19);
    ExpectThrow<CSocketSendException>([&] { CHeader().Send(socket); },
                                      "CHeader::Send: unexpected buffer size sent", 0);
}

// A clean end before any byte returns 0, unlike the truncated headers below, which throw.
TEST(CHeader, PeerEndingTheSessionBeforeAHeaderReadsZero) {
    MemorySocket socket;
    CHeader header;
    EXPECT_EQ(header.Recv(socket), 0);
}

// Any length from 1 to 19 bytes is a size failure with code 0.
TEST(CHeader, EveryTruncatedHeaderIsASizeFailure) {
    const std::string full = HeaderBytes(4, 1, 2, 3, 100);
    for (size_t length = 1; length < full.size(); ++length) {
        SCOPED_TRACE(length);
        MemorySocket socket(full.substr(0, length));
        CHeader header;
        ExpectThrow<CSocketRecvException>([&] { header.Recv(socket); },
                                          "CHeader::Recv: received unexpected buffer size", 0);
    }
}

// Versions other than 4 throw with the version as code after reading only its 4 bytes; the header
// keeps its other fields so an error reply can be built from it.
TEST(CHeader, UnsupportedVersionIsRejectedWithoutReadingFurther) {
    for (int32_t version : {3, 5, 0, -1}) {
        MemorySocket socket(HeaderBytes(version, 1, 2, 3, 100));
        CHeader header(77, 1, 1, 100);
        ExpectThrow<CProtocolVersionNotSupported>([&] { header.Recv(socket); },
                                                  "CHeader::Recv: unknown protocol version.", version);
        EXPECT_EQ(socket.consumed(), 4u);
        // The error reply is built from this header: it repeats the version, keeps the rest.
        EXPECT_EQ(header.version(), version);
        EXPECT_EQ(header.agentId(), 77);
    }
}

TEST(CHeader, ErrorBodyTypeThrowsThePeersErrorReply) {
    // Body type 301 makes Recv read an error body of length 9 (code 7 and "x") and throw it as
    // CProtocolErrorResponse with the peer's message and code; "next" stays unread.
    MemorySocket socket(HeaderBytes(4, 8, 1, 2, 301) + BE32(9) + BE32(7) + Str("x") + "next");
    CHeader header;
    ExpectThrow<CProtocolErrorResponse>([&] { header.Recv(socket); }, "x", 7);
    EXPECT_EQ(header.bodyType(), 301);
    EXPECT_EQ(socket.left(), 4u);  // exactly the error frame was read
}

TEST(CHeader, ErrorReplyWithBrokenBodyIsAFramingFailure) {
    struct Row {
        std::string body;
        std::string message;
    };
    // A length of 12 with 9 bytes present, a 6-byte payload that ends inside the string, and a
    // length over the 32100 limit all surface as receive failures, not as the peer's error.
    const Row rows[] = {
        {BE32(12) + BE32(7) + BE32(5) + "x", "ABody::Recv: received unexpected buffer size"},
        {BE32(6) + BE32(7) + BE32(5) + "xy" /* string runs past the payload */,
         "utils::CheckLength: received message length incorrect or corrupted data"},
        {BE32(32101), "ABody::CheckMessageSize: message size to be received is too big"},
    };
    for (const Row& row : rows) {
        MemorySocket socket(HeaderBytes(4, 8, 1, 2, 301) + row.body);
        CHeader header;
        try {
            header.Recv(socket);
            ADD_FAILURE() << "accepted";
        } catch (const CSocketRecvException& e) {
            EXPECT_EQ(e.message(), row.message);
        }
    }
}

TEST(ABody, RoundTripOverLoopback) {
    LoopbackPair pair;
    const RecordBody sent(-42, std::string(5000, 'z'));
    // Frame: 4-byte length, 4-byte number, 4-byte string length, 5000 characters; the writer
    // thread lets the receiver drain the socket meanwhile.
    std::thread writer([&] { EXPECT_EQ(sent.Send(pair.client), 4 + 4 + 4 + 5000); });
    RecordBody received;
    EXPECT_EQ(received.Recv(*pair.server), 4 + 4 + 4 + 5000);
    writer.join();
    EXPECT_EQ(received.number, -42);
    EXPECT_EQ(received.text, sent.text);
}

TEST(ABody, FrameIsLengthThenPayload) {
    MemorySocket socket;
    // 4 + 10: the length field and the payload of int 1 and "ab".
    EXPECT_EQ(RecordBody(1, "ab").Send(socket), 4 + 10);
    EXPECT_EQ(socket.output(), BE32(10) + BE32(1) + Str("ab"));
}

// A zero length reads 4 bytes and leaves both fields untouched.
TEST(ABody, EmptyFrameLeavesTheBodyAsConstructed) {
    MemorySocket socket(BE32(0));
    RecordBody body;
    EXPECT_EQ(body.Recv(socket), 4);
    EXPECT_EQ(body.number, -5);
    EXPECT_EQ(body.text, "unchanged");
}

// 32100 payload bytes is the largest accepted; 32101 and 0xFFFFFFFF are refused after only the
// length is read, with the length as int32_t for code, so 0xFFFFFFFF reports -1.
TEST(ABody, DefaultSizeLimitIsCheckedBeforeReadingThePayload) {
    {
        const std::string payload(32100, 'p');
        MemorySocket socket(BE32(32100) + payload);
        BlobBody body;
        EXPECT_EQ(body.Recv(socket), 32104);
        EXPECT_EQ(body.blob, payload);
    }
    for (uint32_t size : {32101u, 0xFFFFFFFFu}) {
        MemorySocket socket(BE32(size) + std::string(100, 'p'));
        BlobBody body;
        ExpectThrow<CSocketRecvException>([&] { body.Recv(socket); },
                                          "ABody::CheckMessageSize: message size to be received is too big",
                                          int32_t(size));
        EXPECT_EQ(socket.consumed(), 4u);
    }
}

TEST(ABody, ShortFramesAreSizeFailures) {
    const std::string frame = BE32(10) + BE32(1) + Str("ab");
    // Each cut of the 14-byte frame from 1 byte up is a size failure; empty input is outside the
    // loop.
    for (size_t length = 1; length < frame.size(); ++length) {
        SCOPED_TRACE(length);
        MemorySocket socket(frame.substr(0, length));
        RecordBody body;
        ExpectThrow<CSocketRecvException>([&] { body.Recv(socket); },
                                          "ABody::Recv: received unexpected buffer size", 0);
    }
}

TEST(ABody, PayloadTheBodyDoesNotConsumeIsRejectedWithTheSurplus) {
    // Length 13 holds the 10 bytes RecordBody reads plus "xyz"; the 3 surplus bytes become the
    // code.
    MemorySocket socket(BE32(13) + BE32(1) + Str("ab") + "xyz");
    RecordBody body;
    ExpectThrow<CSocketRecvException>(
        [&] { body.Recv(socket); },
        "ABody::Recv: 'left over' non-deserialized bytes in message. Message may be corrupted", 3);
}

TEST(ABody, PayloadShorterThanTheFieldsFailsTheLengthCheck) {
    MemorySocket socket(BE32(11) + BE32(1) + BE32(5) + "abc");  // string says 5, 3 left
    RecordBody body;
    ExpectThrow<CSocketRecvException>(
        [&] { body.Recv(socket); }, "utils::CheckLength: received message length incorrect or corrupted data",
        0);
}

TEST(ABody, ShortSendIsAFailure) {
    // Short sends starting at either of two points both throw.
    for (int nth : {1, 2}) {
        MemorySocket socket;
        socket.ShortSendFrom(nth, 1);
        ExpectThrow<CSocketSendException>([&] { RecordBody(1, "ab").Send(socket); },
                                          "ABody::SendBuff: unexpected buffer size sent", 0);
    }
}

// The frame promises 100 bytes, 9 arrive, then the write side closes; the read fails instead of
// yielding a partial body. Writing before the reader starts works because these 13 bytes fit in
// the socket buffer.
TEST(ABody, PeerClosingMidBodyFailsTheRead) {
    LoopbackPair pair;
    const std::string partial = BE32(100) + "only this";
    pair.client.Send(partial.data(), int32_t(partial.size()));
    ::shutdown(pair.client.descriptor(), SHUT_WR);
    BlobBody body;
    EXPECT_THROW(body.Recv(*pair.server), CSocketRecvException);
}

// An OK response carries no payload: any nonzero length is refused with the length as code, and it
// sends just BE32(0).
TEST(COKResponse, OnlyTheEmptyFrameIsAccepted) {
    MemorySocket good(BE32(0));
    COKResponse ok;
    EXPECT_EQ(ok.Recv(good), 4);
    for (uint32_t size : {1u, 32100u}) {
        MemorySocket socket(BE32(size) + std::string(size, 'x'));
        ExpectThrow<CSocketRecvException>([&] { COKResponse().Recv(socket); },
                                          "COKResponse::CheckMessageSize: wrong message size", int32_t(size));
    }
    MemorySocket out;
    EXPECT_EQ(COKResponse().Send(out), 4);
    EXPECT_EQ(out.output(), BE32(0));
    EXPECT_EQ(COKResponse().bodyType(), 300);
}

TEST(CErrorResponse, EncodingAndRoundTrip) {
    const CErrorResponse sent(-3, "refused");
    EXPECT_EQ(sent.bodyType(), 301);
    // The 4-byte code plus the 4-byte string prefix and 7 characters.
    EXPECT_EQ(sent.PayloadSize(), 8u + 7u);
    MemorySocket out;
    sent.Send(out);
    // -3 travels as its two's-complement word 0xFFFFFFFD.
    EXPECT_EQ(out.output(), BE32(15) + BE32(0xFFFFFFFD) + Str("refused"));

    MemorySocket in(out.output());
    CErrorResponse received;
    received.Recv(in);
    EXPECT_EQ(received.errorCode(), -3);
    EXPECT_EQ(received.message(), "refused");
}

// Each protocol exception reports its own category text, and CProtocolErrorResponse is a
// CProtocolException.
TEST(ProtocolExceptions, Categories) {
    EXPECT_STREQ(CProtocolException("", 0).category(), "Communication Protocol");
    EXPECT_STREQ(CIllegalBodyType("", 0).category(), "Illegal Communication Protocol Body");
    EXPECT_STREQ(CProtocolVersionNotSupported("", 0).category(), "Communication Protocol Version");
    EXPECT_STREQ(CProtocolErrorResponse("", 0).category(), "Communication Protocol Error");
    const CProtocolErrorResponse e("m", 1);
    EXPECT_NE(dynamic_cast<const CProtocolException*>(&e), nullptr);
}

}  // namespace
