// The keyed data map and its typed values: encodings, truncation, key order, duplicate
// keys, typed getters with their sentinels, first-wins setters, printing, and the two
// bodies that carry a map.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "common/CDataMapBody.h"
#include "common/Exceptions.h"
#include "common/KorDataMap.h"
#include "common/Serialization.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::BE16;
using KorvaneTest::BE32;
using KorvaneTest::LoopbackPair;
using KorvaneTest::MemorySocket;
using KorvaneTest::Str;

namespace {

// The buffer is exactly TaggedSize bytes, and the cursor check fails the test whenever the size
// computation and the writer disagree on the length.
std::string Tagged(const DataValue& value) {
    std::string out(value.TaggedSize(), '\0');
    uint8_t* cursor = reinterpret_cast<uint8_t*>(out.data());
    value.SerializeTagged(cursor);
    EXPECT_EQ(cursor, reinterpret_cast<uint8_t*>(out.data()) + out.size()) << "size and writer disagree";
    return out;
}

// Create advances the cursor and lowers remaining by what it consumed, so left reports the bytes
// still unread after one value.
std::unique_ptr<DataValue> Parse(const std::string& wire, uint32_t* left = nullptr) {
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(wire.data());
    uint32_t remaining = uint32_t(wire.size());
    auto value = DataValue::Create(cursor, remaining);
    if (left) *left = remaining;
    return value;
}

std::string Printed(const DataValue& value) {
    std::ostringstream out;
    value.PrintTo(out);
    return out.str();
}

// Keys are set 5 before 2, yet the wire form puts key 2 first, which shows the map writes its
// entries in ascending key order.
std::unique_ptr<KorDataMap> SampleMap() {
    auto map = std::make_unique<KorDataMap>();
    map->setInt32(5, 7);
    map->setString(2, "ab");
    return map;
}

struct ValueCase {
    std::string name;
    std::function<std::unique_ptr<DataValue>()> make;
    std::string wire;  // tagged form
    std::string printed;
};

std::vector<ValueCase> AllValues() {
    auto array = [] {
        auto a = std::make_unique<ArrayValue>();
        a->add(std::make_unique<ByteValue>('x'));
        a->add(std::make_unique<ByteValue>('y'));
        return a;
    };
    // Each wire form is one tag byte and then a big-endian payload: 1 int32, 2 string with a
    // 4-byte length, 4 bool, 5 uint32, 6 map, 7 array, 8 byte, 9 int16. A map is a count and then,
    // per entry, a 2-byte key and a tagged value. A bool prints as its raw byte, and each array
    // element prints under "Array[i]" followed by blank lines.
    return {
        {"int32", [] { return std::make_unique<Int32Value>(-2); }, "\x01" + BE32(0xFFFFFFFE), "-2"},
        {"string", [] { return std::make_unique<StringValue>("hi"); }, "\x02" + Str("hi"), "hi"},
        {"empty string", [] { return std::make_unique<StringValue>(""); }, "\x02" + BE32(0), ""},
        {"bool", [] { return std::make_unique<BoolValue>(true); }, "\x04\x01", "\x01"},
        {"uint32", [] { return std::make_unique<UInt32Value>(0xFFFFFFFF); }, "\x05" + BE32(0xFFFFFFFF),
         "4294967295"},
        {"byte", [] { return std::make_unique<ByteValue>('A'); },
         "\x08"
         "A",
         "A"},
        {"int16", [] { return std::make_unique<Int16Value>(0x0102); }, "\x09\x01\x02", "258"},
        {"array of two bytes", array, "\x07" + BE32(2) + "\x08x\x08y", "Array[0]\nx\n\nArray[1]\ny\n\n"},
        {"empty array", [] { return std::make_unique<ArrayValue>(); }, "\x07" + BE32(0), ""},
        {"map", [] { return std::unique_ptr<DataValue>(SampleMap()); },
         "\x06" + BE32(2) + BE16(2) + "\x02" + Str("ab") + BE16(5) + "\x01" + BE32(7), "2 = ab\n5 = 7\n"},
        {"empty map", [] { return std::make_unique<KorDataMap>(); }, "\x06" + BE32(0), ""},
        {"nested",
         [array] {
             // The two-byte array gets the sample map as a third element and goes into an outer
             // map under key 9, so the wire form carries an array count of 3 and the printing
             // nests each level's trailing newlines.
             auto outer = std::make_unique<KorDataMap>();
             auto inner = SampleMap();
             auto list = array();
             list->add(std::move(inner));
             outer->setData(9, std::move(list));
             return std::unique_ptr<DataValue>(std::move(outer));
         },
         "\x06" + BE32(1) + BE16(9) + "\x07" + BE32(3) + "\x08x\x08y" + "\x06" + BE32(2) + BE16(2) + "\x02" +
             Str("ab") + BE16(5) + "\x01" + BE32(7),
         "9 = Array[0]\nx\n\nArray[1]\ny\n\nArray[2]\n2 = ab\n5 = 7\n\n\n\n"},
    };
}

TEST(DataValue, EveryValueRoundTripsToItsBytesAndPrints) {
    for (const ValueCase& c : AllValues()) {
        SCOPED_TRACE(c.name);
        const auto value = c.make();
        EXPECT_EQ(Tagged(*value), c.wire);
        EXPECT_EQ(value->TaggedSize(), c.wire.size());
        EXPECT_EQ(Printed(*value), c.printed);

        // Starting at 99 proves Parse wrote left; the 4 bytes of "tail" must be all that stays
        // unconsumed.
        uint32_t left = 99;
        const auto read = Parse(c.wire + "tail", &left);
        EXPECT_EQ(left, 4u);
        EXPECT_EQ(read->tag(), value->tag());
        EXPECT_EQ(Tagged(*read), c.wire);
    }
}

TEST(DataValue, EveryTruncatedPrefixIsRejected) {
    for (const ValueCase& c : AllValues()) {
        // Every prefix from the empty string up to one byte short must throw with the length-check
        // message; none may yield a partial value.
        for (size_t length = 0; length < c.wire.size(); ++length) {
            SCOPED_TRACE(c.name + " cut at " + std::to_string(length));
            try {
                Parse(c.wire.substr(0, length));
                ADD_FAILURE() << "accepted";
            } catch (const CSocketRecvException& e) {
                EXPECT_EQ(e.message(),
                          "utils::CheckLength: received message length incorrect or corrupted data");
            }
        }
    }
}

TEST(DataValue, UnknownTagsFailTheRead) {
    // None of these bytes is among the tags the value table uses. The error code carries the
    // offending tag.
    for (int tag : {0, 3, 10, 255}) {
        try {
            Parse(std::string(1, char(tag)) + BE32(0));
            ADD_FAILURE() << "tag " << tag << " accepted";
        } catch (const CSocketRecvException& e) {
            EXPECT_EQ(e.message(), "DataValue::Create: unknown value type");
            EXPECT_EQ(e.errorCode(), tag);
        }
    }
    // Inside a map the failure ends the map's read as well.
    EXPECT_THROW(Parse("\x06" + BE32(1) + BE16(1) + "\x03" + BE32(0)), CSocketRecvException);
}

TEST(DataValue, NestingIsLimited) {
    // depth - 1 arrays each holding one element wrap a final empty array, so the wire nests
    // exactly depth arrays. kMaxNesting is accepted and one level more is refused.
    auto nestedArrays = [](int depth) {
        std::string wire;
        for (int i = 0; i < depth - 1; ++i) wire += "\x07" + BE32(1);
        return wire + "\x07" + BE32(0);
    };
    EXPECT_NO_THROW(Parse(nestedArrays(DataValue::kMaxNesting)));
    EXPECT_THROW(Parse(nestedArrays(DataValue::kMaxNesting + 1)), CSocketRecvException);
    // The depth count is restored after a failure: the next read starts at the top again.
    EXPECT_NO_THROW(Parse(nestedArrays(DataValue::kMaxNesting)));
}

TEST(KorDataMap, WrittenInKeyOrderWithThePayloadSize) {
    const auto map = SampleMap();
    // 4 for the count, then key 2 with 2 + 1 + 6 bytes (key, tag, 4-byte length and "ab"), then
    // key 5 with 2 + 1 + 4, giving 20. The map's own tag byte is not included.
    EXPECT_EQ(map->PayloadSize(), 4u + (2 + 1 + 6) + (2 + 1 + 4));
    EXPECT_EQ(map->PayloadSize(), 20u);
}

TEST(KorDataMap, RepeatedKeyKeepsTheFirstValue) {
    // Key 3 appears twice. The first value (int32 1) is kept and the later string is dropped, so
    // the map has two entries and getInt32(3) gives 1, not the sentinel.
    const auto read = Parse("\x06" + BE32(3) + BE16(3) + "\x01" + BE32(1) + BE16(3) + "\x02" + Str("later") +
                            BE16(4) + "\x01" + BE32(4));
    const auto& map = dynamic_cast<const KorDataMap&>(*read);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.getInt32(3), 1);
    EXPECT_EQ(map.getInt32(4), 4);
}

TEST(KorDataMap, NegativeCountIsAnEmptyMap) {
    // A count with the top bit set is read as negative and gives an empty map, consuming just the
    // 4 count bytes, so "rest" is left.
    for (uint32_t count : {0xFFFFFFFFu, 0x80000000u}) {
        uint32_t left = 0;
        const auto read = Parse("\x06" + BE32(count) + "rest", &left);
        EXPECT_TRUE(dynamic_cast<const KorDataMap&>(*read).empty());
        EXPECT_EQ(left, 4u);  // only the count was consumed
    }
}

TEST(KorDataMap, ReadingReplacesTheEntries) {
    KorDataMap map;
    map.setInt32(1, 1);
    // Deserialize takes the untagged payload (no leading 6). Reading replaces existing entries
    // rather than merging, so key 1 is gone afterwards.
    const std::string wire = BE32(1) + BE16(2) + "\x01" + BE32(2);
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(wire.data());
    uint32_t remaining = uint32_t(wire.size());
    map.Deserialize(cursor, remaining);
    EXPECT_FALSE(map.contains(1));
    EXPECT_EQ(map.getInt32(2), 2);
}

TEST(KorDataMap, TypedGettersAnswerTheValueOrTheSentinel) {
    KorDataMap map;
    map.setByte(1, 0x41);
    map.setInt16(2, 0x1234);
    map.setInt32(3, -77);
    map.setUInt32(4, 4000000000u);
    map.setBool(5, true);
    map.setString(6, std::string("text"));
    map.setString(7, "");
    map.setData(8, std::make_unique<ArrayValue>());
    map.setData(9, std::make_unique<KorDataMap>());
    map.setData(10, std::make_unique<BoolValue>(false));

    // Matching types.
    EXPECT_EQ(map.getByte(1), 0x41);
    EXPECT_EQ(map.getInt16(2), 0x1234);
    EXPECT_EQ(map.getInt32(3), -77);
    EXPECT_EQ(map.getUInt32(4), 4000000000u);
    EXPECT_TRUE(map.getBool(5));
    EXPECT_FALSE(map.getBool(10));
    EXPECT_EQ(map.getString(6), "text");
    EXPECT_EQ(map.getString(7), "");
    EXPECT_NE(map.getArray(8), nullptr);
    EXPECT_NE(map.getMap(9), nullptr);

    // Every getter against a key of another type.
    for (uint16_t key = 1; key <= 9; ++key) {
        // Each getter answers its type's sentinel for a key of another type: byte 0xFF, int16
        // 0xFFFF, int32 -1, uint32 0xFFFFFFFF, bool false, string nullopt, array and map nullptr.
        // Key 7 holds an empty string, which is still a string, and key 10 lies outside the loop.
        SCOPED_TRACE(key);
        if (key != 1) {
            EXPECT_EQ(map.getByte(key), 0xFF);
        }
        if (key != 2) {
            EXPECT_EQ(map.getInt16(key), 0xFFFF);
        }
        if (key != 3) {
            EXPECT_EQ(map.getInt32(key), -1);
        }
        if (key != 4) {
            EXPECT_EQ(map.getUInt32(key), 0xFFFFFFFFu);
        }
        if (key != 5) {
            EXPECT_FALSE(map.getBool(key));
        }
        if (key != 6 && key != 7) {
            EXPECT_EQ(map.getString(key), std::nullopt);
        }
        if (key != 8) {
            EXPECT_EQ(map.getArray(key), nullptr);
        }
        if (key != 9) {
            EXPECT_EQ(map.getMap(key), nullptr);
        }
    }
}

TEST(KorDataMap, MissingKeyThrowsMissingField) {
    const KorDataMap map;
    // A missing key makes every typed getter throw the same CMissingFieldException, with getData's
    // message and error code 0.
    const std::vector<std::function<void()>> getters = {
        [&] { map.getData(1); },   [&] { map.getByte(1); },   [&] { map.getInt16(1); },
        [&] { map.getInt32(1); },  [&] { map.getUInt32(1); }, [&] { map.getBool(1); },
        [&] { map.getString(1); }, [&] { map.getArray(1); },  [&] { map.getMap(1); },
    };
    for (const auto& get : getters) {
        try {
            get();
            ADD_FAILURE() << "no exception";
        } catch (const CMissingFieldException& e) {
            EXPECT_EQ(e.message(), "KorDataMap::getData field does not exist");
            EXPECT_EQ(e.errorCode(), 0);
            EXPECT_STREQ(e.category(), "MissingField");
        }
    }
}

TEST(KorDataMap, SettersNeverReplaceAStoredValue) {
    KorDataMap map;
    EXPECT_TRUE(map.setInt32(1, 10));
    // A setter on a used key returns false and leaves the stored value, even when the new value
    // has another type. A null char pointer stores nothing and returns false.
    EXPECT_FALSE(map.setInt32(1, 20));
    EXPECT_FALSE(map.setString(1, "other type"));
    EXPECT_EQ(map.getInt32(1), 10);
    EXPECT_FALSE(map.setString(2, static_cast<const char*>(nullptr)));
    EXPECT_FALSE(map.contains(2));
}

class DataMapBodies : public ::testing::Test {
protected:
    // A map whose payload is exactly `size` bytes: one string entry padded to fit.
    static std::unique_ptr<KorDataMap> MapOfPayload(uint32_t size) {
        // Subtracting the body's own tag, the count, the key, the value tag and the string length
        // gives the string's size; a size of 32100 gives 32088 characters. Sizes below 12 would
        // wrap the unsigned subtraction.
        auto map = std::make_unique<KorDataMap>();
        map->setString(1, std::string(size - 1 - 4 - 2 - 1 - 4, 's'));
        EXPECT_EQ(1 + map->PayloadSize(), size);
        return map;
    }
};

TEST_F(DataMapBodies, RoundTripOverLoopback) {
    LoopbackPair pair;
    auto map = SampleMap();
    const CDataMapResponse reply(213, map.get());
    // The send runs on its own thread while this thread receives. The join comes before any check
    // of what was received.
    std::thread writer([&] { reply.Send(pair.client); });
    CDataMapRequest received(213);
    // 4 for the length word, 1 for the map's tag, then the 20-byte payload: 25 bytes.
    EXPECT_EQ(received.Recv(*pair.server), 4 + 1 + 20);
    writer.join();
    ASSERT_NE(received.map(), nullptr);
    EXPECT_EQ(received.map()->getInt32(5), 7);
    EXPECT_EQ(received.map()->getString(2), "ab");
}

TEST_F(DataMapBodies, RequestKeepsTheDefaultLimitResponseHasNone) {
    // The request built with 120 accepts a 32100-byte payload and refuses 32101 and 40000, while
    // the response built with 213 reads every size in full.
    for (uint32_t size : {32100u, 32101u, 40000u}) {
        SCOPED_TRACE(size);
        auto map = MapOfPayload(size);
        MemorySocket out;
        CDataMapResponse(213, map.get()).Send(out);

        MemorySocket forRequest(out.output());
        CDataMapRequest request(120);
        if (size <= 32100) {
            EXPECT_EQ(request.Recv(forRequest), 4 + int64_t(size));
        } else {
            EXPECT_THROW(request.Recv(forRequest), CSocketRecvException);
        }
        MemorySocket forResponse(out.output());
        CDataMapResponse response(213);
        EXPECT_EQ(response.Recv(forResponse), 4 + int64_t(size));
        EXPECT_EQ(response.map()->getString(1)->size(), map->getString(1)->size());
    }
}

TEST_F(DataMapBodies, NoValueIsAnEmptyPayloadAndAnEmptyFrameAttachesNone) {
    MemorySocket out;
    // A response with no map sends just a zero length, and reading that empty frame leaves the
    // request with no value at all.
    CDataMapResponse(218).Send(out);
    EXPECT_EQ(out.output(), BE32(0));
    MemorySocket in(out.output());
    CDataMapRequest request(120);
    request.Recv(in);
    EXPECT_EQ(request.value(), nullptr);
}

TEST_F(DataMapBodies, ReadingDoesNotTouchTheCallersValue) {
    KorDataMap callers;
    callers.setInt32(1, 1);
    CDataMapRequest request(120, &callers);
    // 1 map tag + 4 count + 2 key + 1 value tag + 4 int32 = 12 payload bytes.
    MemorySocket in(BE32(12) + "\x06" + BE32(1) + BE16(2) + "\x01" + BE32(2));
    request.Recv(in);
    EXPECT_NE(request.map(), &callers);
    EXPECT_EQ(request.map()->getInt32(2), 2);
    EXPECT_EQ(callers.getInt32(1), 1);
    EXPECT_FALSE(callers.contains(2));
}

TEST_F(DataMapBodies, HugeArrayCountIsLeftOverForTheFrameCheck) {
    // The array reads nothing past its count, so its elements remain and the frame fails.
    const std::string payload = "\x06" + BE32(1) + BE16(1) + "\x07" + BE32(0x1FFFFFFF) + "\x08x";
    // The array stops after its count of 0x1FFFFFFF, so the two bytes "\x08x" stay unread. The
    // frame check then throws, and the expected error code is 2.
    MemorySocket in(BE32(uint32_t(payload.size())) + payload);
    CDataMapRequest request(120);
    try {
        request.Recv(in);
        ADD_FAILURE() << "accepted";
    } catch (const CSocketRecvException& e) {
        EXPECT_EQ(e.message(),
                  "ABody::Recv: 'left over' non-deserialized bytes in message. Message may be corrupted");
        EXPECT_EQ(e.errorCode(), 2);
    }
}

TEST_F(DataMapBodies, TruncatedMapInAFrameFails) {
    const std::string payload = "\x06" + BE32(2) + BE16(1) + "\x01" + BE32(1);  // says two entries, has one
    // The frame declares its true length, so it is the map's read of a second entry that must
    // fail.
    MemorySocket in(BE32(uint32_t(payload.size())) + payload);
    CDataMapRequest request(120);
    EXPECT_THROW(request.Recv(in), CSocketRecvException);
}

}  // namespace
