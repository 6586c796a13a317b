// The primitive encodings: every value round-trips to the expected bytes, and every
// truncated prefix of an encoding is rejected by the length check.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>

#include "common/Serialization.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::BE16;
using KorvaneTest::BE32;
using KorvaneTest::Str;

namespace {

// Tests the primitive wire encodings using a table of cases, each pairing a value with its
// expected bytes and with closures that write it and read it back. The round-trip test writes each
// case into a buffer one byte longer than the encoding and compares the bytes. It then reads the
// case back with that extra byte counted as remaining, so every reader must stop exactly at its
// own end. The truncation test feeds every shorter prefix to the same reader and expects the
// length-check exception. Further tests pin down boolean decoding, string replacement, and the
// element-count limit of Deserialize2.
const char* const kLengthMessage = "utils::CheckLength: received message length incorrect or corrupted data";

// One table row; write and readCheck each capture the value, so the test loops can handle every
// type the same way without knowing it.
struct EncodingCase {
    std::string name;
    std::string wire;                                           // expected bytes
    std::function<void(uint8_t*&)> write;                       // writes the value
    std::function<void(const uint8_t*&, uint32_t&)> readCheck;  // reads and compares
};

template <typename T, typename Writer, typename Reader>
EncodingCase Case(std::string name, T value, std::string wire, Writer writer, Reader reader) {
    return {std::move(name), std::move(wire), [=](uint8_t*& c) { writer(value, c); },
            [=](const uint8_t*& c, uint32_t& r) {
                // Starting from T{} means a reader that writes nothing still passes for cases
                // whose value is T{}, such as byte 0 or an empty string; the byte and pointer
                // checks in the tests cover those.
                T read{};
                reader(read, c, r);
                EXPECT_EQ(read, value);
            }};
}

std::vector<EncodingCase> AllCases() {
    auto wByte = [](uint8_t v, uint8_t*& c) { writeByte(v, c); };
    auto rByte = [](uint8_t& v, const uint8_t*& c, uint32_t& r) { readByte(v, c, r); };
    auto wShort = [](uint16_t v, uint8_t*& c) { writeShort(v, c); };
    auto rShort = [](uint16_t& v, const uint8_t*& c, uint32_t& r) { readShort(v, c, r); };
    auto wInt = [](int32_t v, uint8_t*& c) { writeInt(v, c); };
    auto rInt = [](int32_t& v, const uint8_t*& c, uint32_t& r) { readInt(v, c, r); };
    auto wUInt = [](uint32_t v, uint8_t*& c) { writeUInt(v, c); };
    auto rUInt = [](uint32_t& v, const uint8_t*& c, uint32_t& r) { readUInt(v, c, r); };
    auto wBool = [](bool v, uint8_t*& c) { writeBool(v, c); };
    auto rBool = [](bool& v, const uint8_t*& c, uint32_t& r) { readBool(v, c, r); };
    auto wStr = [](const std::string& v, uint8_t*& c) { writeString(v, c); };
    auto rStr = [](std::string& v, const uint8_t*& c, uint32_t& r) { readString(v, c, r); };
    auto wAddr = [](uint32_t v, uint8_t*& c) { writeAddress(v, c); };
    auto rAddr = [](uint32_t& v, const uint8_t*& c, uint32_t& r) { readAddress(v, c, r); };

    const std::string longText(300, 'q');
    const std::string withNul("a\0b", 3);
    uint32_t address = 0;
    // The address is copied byte by byte, so its memory holds 0a 00 00 01 on any host. The
    // expected wire is the same four bytes, so writeAddress and readAddress must not reorder them.
    std::memcpy(&address, "\x0a\x00\x00\x01", 4);  // 10.0.0.1 as held in network order
    return {
        Case("byte 0", uint8_t{0}, std::string(1, '\0'), wByte, rByte),
        Case("byte 255", uint8_t{255}, "\xff", wByte, rByte),
        Case("short 0x0102", uint16_t{0x0102}, "\x01\x02", wShort, rShort),
        Case("short max", uint16_t{0xFFFF}, "\xff\xff", wShort, rShort),
        Case("int 0", int32_t{0}, BE32(0), wInt, rInt),
        Case("int -1", int32_t{-1}, BE32(0xFFFFFFFF), wInt, rInt),
        Case("int min", int32_t{INT32_MIN}, BE32(0x80000000), wInt, rInt),
        Case("int max", int32_t{INT32_MAX}, BE32(0x7FFFFFFF), wInt, rInt),
        Case("int 0x01020304", int32_t{0x01020304}, "\x01\x02\x03\x04", wInt, rInt),
        Case("uint max", uint32_t{0xFFFFFFFF}, BE32(0xFFFFFFFF), wUInt, rUInt),
        Case("bool true", true, BE32(1), wBool, rBool),
        Case("bool false", false, BE32(0), wBool, rBool),
        Case("string empty", std::string(), BE32(0), wStr, rStr),
        Case("string one", std::string("x"), BE32(1) + "x", wStr, rStr),
        Case("string long", longText, BE32(300) + longText, wStr, rStr),
        Case("string with NUL", withNul, BE32(3) + withNul, wStr, rStr),
        Case("address", address, std::string("\x0a\x00\x00\x01", 4), wAddr, rAddr),
        Case(
            "array of ints", std::vector<int32_t>{1, -2}, BE32(2) + BE32(1) + BE32(0xFFFFFFFE),
            [](const std::vector<int32_t>& v, uint8_t*& c) { Serialize2(v, c); },
            [](std::vector<int32_t>& v, const uint8_t*& c, uint32_t& r) { Deserialize2(v, c, r); }),
        Case(
            "array of strings", std::vector<std::string>{"ab", ""}, BE32(2) + Str("ab") + Str(""),
            [](const std::vector<std::string>& v, uint8_t*& c) { Serialize2(v, c); },
            [](std::vector<std::string>& v, const uint8_t*& c, uint32_t& r) { Deserialize2(v, c, r); }),
        Case(
            "empty array", std::vector<uint16_t>{}, BE32(0),
            [](const std::vector<uint16_t>& v, uint8_t*& c) { Serialize2(v, c); },
            [](std::vector<uint16_t>& v, const uint8_t*& c, uint32_t& r) { Deserialize2(v, c, r); }),
    };
}

TEST(Serialization, EveryEncodingRoundTripsToItsBytes) {
    for (const EncodingCase& c : AllCases()) {
        SCOPED_TRACE(c.name);
        // The buffer has one spare byte filled with 0xEE. The ASSERT checks that the write pointer
        // advanced by exactly the encoding size, so a writer that overruns or stops short fails
        // before the byte comparison.
        std::vector<uint8_t> buffer(c.wire.size() + 1, 0xEE);
        uint8_t* out = buffer.data();
        c.write(out);
        ASSERT_EQ(size_t(out - buffer.data()), c.wire.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), c.wire.size()), c.wire);

        // Extra bytes after the encoding stay unread.
        const uint8_t* in = buffer.data();
        // Remaining counts the spare byte too. After the read it must be exactly 1, with the
        // pointer at the end of the encoding, so a reader that consumed the trailing byte or
        // skipped bytes fails here.
        uint32_t remaining = uint32_t(c.wire.size()) + 1;
        c.readCheck(in, remaining);
        EXPECT_EQ(remaining, 1u);
        EXPECT_EQ(in, buffer.data() + c.wire.size());
    }
}

TEST(Serialization, EveryTruncatedPrefixIsRejected) {
    for (const EncodingCase& c : AllCases()) {
        // Every cut from 0 up to one byte short is tried. For "string one" (5 bytes) that means
        // lengths 0 to 4, where length 4 has an intact count but a missing body.
        for (size_t length = 0; length < c.wire.size(); ++length) {
            SCOPED_TRACE(c.name + " cut at " + std::to_string(length));
            const uint8_t* in = reinterpret_cast<const uint8_t*>(c.wire.data());
            uint32_t remaining = uint32_t(length);
            // Every type and every cut must fail with the same length-check message, including
            // array cases where the count field itself is complete.
            KorvaneTest::ExpectThrow<CSocketRecvException>([&] { c.readCheck(in, remaining); },
                                                            kLengthMessage, 0);
        }
    }
}

TEST(Serialization, AnyNonZeroBooleanReadsTrue) {
    // 0x80000000 has three zero bytes, including its last one, so it reads true only if the whole
    // 32-bit word is tested rather than one byte.
    for (uint32_t raw : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
        const std::string wire = BE32(raw);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(wire.data());
        uint32_t remaining = 4;
        bool value = false;
        readBool(value, in, remaining);
        EXPECT_TRUE(value) << raw;
    }
}

TEST(Serialization, StringLengthBeyondPayloadFailsAndLeavesDestination) {
    // The count claims 5 bytes but only 3 follow; the destination keeping "before" shows the
    // length is checked before anything is assigned.
    const std::string wire = BE32(5) + "abc";
    const uint8_t* in = reinterpret_cast<const uint8_t*>(wire.data());
    uint32_t remaining = uint32_t(wire.size());
    std::string value = "before";
    EXPECT_THROW(readString(value, in, remaining), CSocketRecvException);
    EXPECT_EQ(value, "before");
}

TEST(Serialization, ReadingReplacesTheStringContents) {
    const std::string wire = Str("new");
    const uint8_t* in = reinterpret_cast<const uint8_t*>(wire.data());
    uint32_t remaining = uint32_t(wire.size());
    // The old text is longer than the new one, so a read that only overwrote a prefix would leave
    // trailing characters behind.
    std::string value = "much longer old text";
    readString(value, in, remaining);
    EXPECT_EQ(value, "new");
}

TEST(Deserialize2, CountResizesTheDestinationExactly) {
    struct Row {
        std::string wire;
        std::vector<int32_t> before;
        std::vector<int32_t> after;
    };
    // Each row shows the destination's size becomes exactly the count: emptied for 0, surplus
    // dropped for 1, grown for 3; remaining must reach 0 each time.
    const Row rows[] = {
        {BE32(0), {1, 2, 3}, {}},                                 // count 0 empties it
        {BE32(1) + BE32(9), {1, 2, 3}, {9}},                      // surplus dropped
        {BE32(3) + BE32(4) + BE32(5) + BE32(6), {1}, {4, 5, 6}},  // grown
    };
    for (const Row& row : rows) {
        std::vector<int32_t> values = row.before;
        const uint8_t* in = reinterpret_cast<const uint8_t*>(row.wire.data());
        uint32_t remaining = uint32_t(row.wire.size());
        Deserialize2(values, in, remaining);
        EXPECT_EQ(values, row.after);
        EXPECT_EQ(remaining, 0u);
    }
}

TEST(Deserialize2, CountAtTheElementLimitIsRejectedWithTheCount) {
    // For 4-byte elements the limit is INT32_MAX / 4, which is 536870911.
    constexpr uint32_t limit = ArrayElementLimit<int32_t>();
    static_assert(limit == INT32_MAX / 4);
    // Counts at the limit, one past it and 0xFFFFFFFF are all rejected. The expected code is the
    // count cast to int32_t, so 0xFFFFFFFF is expected as -1.
    for (uint32_t count : {limit, limit + 1, 0xFFFFFFFFu}) {
        const std::string wire = BE32(count);
        const uint8_t* in = reinterpret_cast<const uint8_t*>(wire.data());
        uint32_t remaining = 4;
        std::vector<int32_t> values;
        SCOPED_TRACE(count);
        KorvaneTest::ExpectThrow<CSocketRecvException>([&] { Deserialize2(values, in, remaining); },
                                                        "Deserialize2: too many elements to be received",
                                                        int32_t(count));
    }
    // Just below the limit the count is allowed, and the length check stops the read.
    const std::string wire = BE32(limit - 1) + BE32(7);
    // 536870910 passes the count check, but only one element's 4 bytes follow, so the length-check
    // message must be the one thrown.
    const uint8_t* in = reinterpret_cast<const uint8_t*>(wire.data());
    uint32_t remaining = uint32_t(wire.size());
    std::vector<int32_t> values;
    try {
        Deserialize2(values, in, remaining);
        // Reached only when Deserialize2 returns without throwing.
        ADD_FAILURE() << "a count past the payload was accepted";
    } catch (const CSocketRecvException& e) {
        EXPECT_EQ(e.message(), kLengthMessage);
    }
}

}  // namespace
