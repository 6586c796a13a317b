// The typed values of the keyed data map: each knows its one-byte type tag, its payload
// size, how to write and read its payload, and how to print itself. A tagged value on
// the wire is the tag followed by the payload.
//
// DataValue::Create is the factory for reading: it reads a tag, makes the value class
// for it and lets the value read its payload. An unknown tag fails the read, and so does
// nesting of maps and arrays deeper than kMaxNesting, which keeps a peer from exhausting
// the stack with a small message.
//
// ArrayValue owns an ordered list of values; KorDataMap (KorDataMap.h) owns a keyed set.
//
// Thread-safety: values are plain data owned by one thread at a time.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "common/Serialization.h"

namespace KorvaneCommon {

enum class DataTag : uint8_t {
    Int32 = 1,
    String = 2,
    Bool = 4,
    UInt32 = 5,
    Map = 6,
    Array = 7,
    Byte = 8,
    Int16 = 9,
};

class DataValue {
public:
    // Maps and arrays nested deeper than this are refused while reading.
    static constexpr int kMaxNesting = 64;

    virtual ~DataValue() = default;
    virtual DataTag tag() const = 0;
    virtual void PrintTo(std::ostream& out) const = 0;
    virtual uint32_t PayloadSize() const = 0;
    virtual void Serialize(uint8_t*& cursor) const = 0;
    virtual void Deserialize(const uint8_t*& cursor, uint32_t& remaining) = 0;

    // Prints to standard output.
    void Print() const;
    // Tag byte plus payload.
    uint32_t TaggedSize() const { return 1 + PayloadSize(); }
    void SerializeTagged(uint8_t*& cursor) const;

    // A new value of the tag's class, or null for a tag no class has.
    static std::unique_ptr<DataValue> Make(uint8_t tag);
    // Reads a tagged value; CSocketRecvException for an unknown tag, too deep nesting or
    // a truncated payload. Never returns null.
    static std::unique_ptr<DataValue> Create(const uint8_t*& cursor, uint32_t& remaining);
};

// The scalar value classes share one shape: a held value, a tag and the primitive encoding
// of the held type (byte, 16-bit, 32-bit or length-prefixed text); each class adds its print form.
template <typename T, DataTag Tag>
class ScalarValue : public DataValue {
public:
    ScalarValue() = default;
    explicit ScalarValue(T value) : m_value(std::move(value)) {}
    DataTag tag() const override { return Tag; }
    const T& value() const { return m_value; }
    void setValue(T value) { m_value = std::move(value); }
    uint32_t PayloadSize() const override { return KorvaneCommon::SerializedSize(m_value); }
    void Serialize(uint8_t*& cursor) const override { KorvaneCommon::Serialize(m_value, cursor); }
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override {
        KorvaneCommon::Deserialize(m_value, cursor, remaining);
    }

protected:
    T m_value{};
};

class Int32Value : public ScalarValue<int32_t, DataTag::Int32> {
public:
    using ScalarValue::ScalarValue;
    void PrintTo(std::ostream& out) const override;
};

class StringValue : public ScalarValue<std::string, DataTag::String> {
public:
    using ScalarValue::ScalarValue;
    void PrintTo(std::ostream& out) const override;
};

// A boolean held in one byte; any non-zero byte is true.
class BoolValue : public ScalarValue<uint8_t, DataTag::Bool> {
public:
    BoolValue() = default;
    explicit BoolValue(bool value) : ScalarValue(value ? 1 : 0) {}
    bool isTrue() const { return m_value != 0; }
    void PrintTo(std::ostream& out) const override;
};

class UInt32Value : public ScalarValue<uint32_t, DataTag::UInt32> {
public:
    using ScalarValue::ScalarValue;
    void PrintTo(std::ostream& out) const override;
};

class ByteValue : public ScalarValue<uint8_t, DataTag::Byte> {
public:
    using ScalarValue::ScalarValue;
    void PrintTo(std::ostream& out) const override;
};

class Int16Value : public ScalarValue<uint16_t, DataTag::Int16> {
public:
    using ScalarValue::ScalarValue;
    void PrintTo(std::ostream& out) const override;
};

// An ordered list of owned values: count, then each element as a tagged value.
class ArrayValue : public DataValue {
public:
    // A count at or above this leaves the array empty and reads nothing more of it.
    static constexpr uint32_t kCountLimit = 0x1FFFFFFF;

    DataTag tag() const override { return DataTag::Array; }
    void PrintTo(std::ostream& out) const override;
    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

    void add(std::unique_ptr<DataValue> value) { m_values.push_back(std::move(value)); }
    size_t size() const { return m_values.size(); }
    bool empty() const { return m_values.empty(); }
    const DataValue& at(size_t index) const { return *m_values.at(index); }
    DataValue& at(size_t index) { return *m_values.at(index); }
    void clear() { m_values.clear(); }
    auto begin() const { return m_values.begin(); }
    auto end() const { return m_values.end(); }

private:
    std::vector<std::unique_ptr<DataValue>> m_values;
};

}  // namespace KorvaneCommon
