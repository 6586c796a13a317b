// KorDataMap: the keyed data map carried by many request and reply bodies: 16-bit field
// keys to owned typed values, iterated and written in ascending key order. On the wire:
// entry count, then per entry the key and the value as a tagged value.
//
// Reading keeps the first value of a key a peer sends twice. The typed getters throw
// CMissingFieldException for a missing key but answer a fixed sentinel when the key holds
// a value of another type; the setters never replace a value already stored.
//
// Thread-safety: a map is plain data owned by one thread at a time.
#pragma once

#include <map>
#include <optional>

#include "common/DataValue.h"

namespace KorvaneCommon {

class KorDataMap : public DataValue {
public:
    using Entries = std::map<uint16_t, std::unique_ptr<DataValue>>;

    DataTag tag() const override { return DataTag::Map; }
    // One line per entry: key, " = ", the value's printed form.
    void PrintTo(std::ostream& out) const override;
    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

    // The value under key; CMissingFieldException when there is none.
    const DataValue& getData(uint16_t key) const;
    DataValue& getData(uint16_t key);

    // Typed getters: the value when the key holds that type, else the sentinel.
    uint8_t getByte(uint16_t key) const;                       // 0xFF
    uint16_t getInt16(uint16_t key) const;                     // 0xFFFF
    int32_t getInt32(uint16_t key) const;                      // -1
    uint32_t getUInt32(uint16_t key) const;                    // 0xFFFFFFFF
    bool getBool(uint16_t key) const;                          // false
    std::optional<std::string> getString(uint16_t key) const;  // no text
    const ArrayValue* getArray(uint16_t key) const;            // null
    const KorDataMap* getMap(uint16_t key) const;              // null

    // Setters: store under key unless the key is taken; true when stored.
    bool setByte(uint16_t key, uint8_t value);
    bool setInt16(uint16_t key, uint16_t value);
    bool setInt32(uint16_t key, int32_t value);
    bool setUInt32(uint16_t key, uint32_t value);
    bool setBool(uint16_t key, bool value);
    bool setString(uint16_t key, const std::string& value);
    // A null pointer stores nothing.
    bool setString(uint16_t key, const char* value);
    bool setData(uint16_t key, std::unique_ptr<DataValue> value);

    bool contains(uint16_t key) const { return m_entries.count(key) != 0; }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    void clear() { m_entries.clear(); }
    const Entries& entries() const { return m_entries; }

private:
    Entries m_entries;
};

}  // namespace KorvaneCommon
