// Fuzzes the keyed data map: the input is read as a tagged value (the payload of a map
// body). A value that reads must write exactly its announced size, and what it writes
// must read back and write again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "common/CDataMapBody.h"
#include "common/CException.h"
#include "common/KorDataMap.h"
#include "common/Serialization.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

std::string Write(const DataValue& value) {
    std::string out(value.TaggedSize(), '\0');
    uint8_t* cursor = reinterpret_cast<uint8_t*>(out.data());
    value.SerializeTagged(cursor);
    Require(cursor == reinterpret_cast<uint8_t*>(out.data()) + out.size());
    return out;
}

void ExerciseGetters(const DataValue& value) {
    const auto* map = dynamic_cast<const KorDataMap*>(&value);
    if (!map) return;
    for (const auto& entry : map->entries()) {
        const uint16_t key = entry.first;
        (void)map->getByte(key);
        (void)map->getInt16(key);
        (void)map->getInt32(key);
        (void)map->getUInt32(key);
        (void)map->getBool(key);
        (void)map->getString(key);
        if (const KorDataMap* inner = map->getMap(key)) ExerciseGetters(*inner);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* cursor = data;
    uint32_t remaining = static_cast<uint32_t>(size);
    try {
        const auto value = DataValue::Create(cursor, remaining);
        const std::string written = Write(*value);

        const uint8_t* again = reinterpret_cast<const uint8_t*>(written.data());
        uint32_t left = static_cast<uint32_t>(written.size());
        const auto copy = DataValue::Create(again, left);
        Require(left == 0);
        Require(Write(*copy) == written);

        std::ostringstream printed;
        value->PrintTo(printed);
        ExerciseGetters(*value);
    } catch (const CException&) {
    }

    // The same bytes as the payload of a framed reply body.
    KorvaneTest::MemorySocket socket(KorvaneTest::BE32(static_cast<uint32_t>(size)) +
                                     std::string(reinterpret_cast<const char*>(data), size));
    CDataMapResponse body(213);
    try {
        body.Recv(socket);
    } catch (const CException&) {
    }
    return 0;
}
