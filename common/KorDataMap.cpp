/*
 * Prints, sizes, writes, reads and looks up the keyed data map. Serialize writes the entry count,
 * then each key followed by its tagged value in ascending key order. PayloadSize counts exactly
 * those bytes, so a caller can size the buffer before writing. Deserialize builds each value
 * through the DataValue factory Create and keeps the same first-wins rule as setData. Every typed
 * getter goes through getData: a missing key throws, while a value of another type, found by
 * dynamic_cast, yields the getter's sentinel.
 */
#include "common/KorDataMap.h"

#include <ostream>

#include "common/Exceptions.h"
#include "common/Serialization.h"

namespace KorvaneCommon {

namespace {
template <typename V>
const V* As(const DataValue& value) {
    // dynamic_cast answers null when the stored value is not a V (or derived from one); this null
    // is what each getter turns into its sentinel.
    return dynamic_cast<const V*>(&value);
}
}  // namespace

void KorDataMap::PrintTo(std::ostream& out) const {
    for (const auto& [key, value] : m_entries) {
        out << key << " = ";
        value->PrintTo(out);
        out << "\n";
    }
}

uint32_t KorDataMap::PayloadSize() const {
    // Four bytes for the count, then per entry two for the key plus the value's TaggedSize. For
    // example, two entries with tagged sizes 5 and 9 give 4 + 7 + 11 = 22.
    uint32_t size = 4;
    for (const auto& entry : m_entries) size += 2 + entry.second->TaggedSize();
    return size;
}

void KorDataMap::Serialize(uint8_t*& cursor) const {
    // The count goes out as a signed 32-bit value, matching the int32 that Deserialize reads back.
    writeInt(static_cast<int32_t>(m_entries.size()), cursor);
    for (const auto& [key, value] : m_entries) {
        writeShort(key, cursor);
        value->SerializeTagged(cursor);
    }
}

void KorDataMap::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    // Clearing first means a read that throws partway leaves only the entries read before the
    // failure, not the previous contents.
    m_entries.clear();
    int32_t count = 0;
    readInt(count, cursor, remaining);
    // A count of zero or below reads no entries.
    for (int32_t i = 0; i < count; ++i) {
        uint16_t key = 0;
        readShort(key, cursor, remaining);
        std::unique_ptr<DataValue> value = Create(cursor, remaining);
        m_entries.try_emplace(key, std::move(value));  // a repeated key keeps its first value
    }
}

const DataValue& KorDataMap::getData(uint16_t key) const {
    const auto it = m_entries.find(key);
    if (it == m_entries.end()) throw CMissingFieldException("KorDataMap::getData field does not exist", 0);
    return *it->second;
}

DataValue& KorDataMap::getData(uint16_t key) {
    // Forwards to the const overload, so both share one lookup and one throw. The const_cast only
    // removes the const this overload added itself.
    return const_cast<DataValue&>(static_cast<const KorDataMap*>(this)->getData(key));
}

uint8_t KorDataMap::getByte(uint16_t key) const {
    const auto* v = As<ByteValue>(getData(key));
    // A stored byte of 0xFF looks the same as a type mismatch; contains plus getData tells the two
    // apart.
    return v ? v->value() : 0xFF;
}

uint16_t KorDataMap::getInt16(uint16_t key) const {
    const auto* v = As<Int16Value>(getData(key));
    return v ? v->value() : 0xFFFF;
}

int32_t KorDataMap::getInt32(uint16_t key) const {
    const auto* v = As<Int32Value>(getData(key));
    return v ? v->value() : -1;
}

uint32_t KorDataMap::getUInt32(uint16_t key) const {
    const auto* v = As<UInt32Value>(getData(key));
    return v ? v->value() : 0xFFFFFFFF;
}

bool KorDataMap::getBool(uint16_t key) const {
    const auto* v = As<BoolValue>(getData(key));
    // A BoolValue holding false and a value of another type both answer false.
    return v && v->isTrue();
}

std::optional<std::string> KorDataMap::getString(uint16_t key) const {
    const auto* v = As<StringValue>(getData(key));
    // nullopt marks a type mismatch; an empty StringValue still comes back as empty text.
    if (!v) return std::nullopt;
    return v->value();
}

const ArrayValue* KorDataMap::getArray(uint16_t key) const {
    return As<ArrayValue>(getData(key));
}

const KorDataMap* KorDataMap::getMap(uint16_t key) const {
    return As<KorDataMap>(getData(key));
}

bool KorDataMap::setData(uint16_t key, std::unique_ptr<DataValue> value) {
    // On a taken key, try_emplace does not move from value. The new value is then destroyed with
    // the unique_ptr, and the stored one stays.
    if (!value) return false;
    return m_entries.try_emplace(key, std::move(value)).second;
}

bool KorDataMap::setByte(uint16_t key, uint8_t value) {
    return setData(key, std::make_unique<ByteValue>(value));
}
bool KorDataMap::setInt16(uint16_t key, uint16_t value) {
    return setData(key, std::make_unique<Int16Value>(value));
}
bool KorDataMap::setInt32(uint16_t key, int32_t value) {
    return setData(key, std::make_unique<Int32Value>(value));
}
bool KorDataMap::setUInt32(uint16_t key, uint32_t value) {
    return setData(key, std::make_unique<UInt32Value>(value));
}
bool KorDataMap::setBool(uint16_t key, bool value) {
    return setData(key, std::make_unique<BoolValue>(value));
}
bool KorDataMap::setString(uint16_t key, const std::string& value) {
    return setData(key, std::make_unique<StringValue>(value));
}
bool KorDataMap::setString(uint16_t key, const char* value) {
    // Building a std::string from a null char pointer is undefined, hence the early refusal.
    if (value == nullptr) return false;
    return setData(key, std::make_unique<StringValue>(std::string(value)));
}

}  // namespace KorvaneCommon
