/*
 * Reads, writes and prints the typed values. Create is the reading entry point: it raises a
 * thread-local depth counter, reads the tag, lets Make pick the class and hands the rest of the
 * buffer to that class's Deserialize. ArrayValue reads each element through Create again, so depth
 * grows by one per nested level. SerializeTagged writes the tag before the payload that
 * PayloadSize measures.
 */
#include "common/DataValue.h"

#include <iostream>

#include "common/KorDataMap.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"

namespace KorvaneCommon {

namespace {
// Depth of the values being read on this thread, for the nesting limit.
thread_local int t_nesting = 0;

struct NestingGuard {
    NestingGuard() {
        // The counter is undone by hand before throwing, because the destructor of an object whose
        // constructor throws never runs.
        if (++t_nesting > DataValue::kMaxNesting) {
            --t_nesting;
            throw CSocketRecvException("DataValue::Create: values nested too deeply", DataValue::kMaxNesting);
        }
    }
    // Runs on normal return and during unwinding, so a failed read leaves the thread's counter
    // where it was for the next message.
    ~NestingGuard() { --t_nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};
}  // namespace

void DataValue::Print() const {
    PrintTo(std::cout);
}

void DataValue::SerializeTagged(uint8_t*& cursor) const {
    writeByte(static_cast<uint8_t>(tag()), cursor);
    Serialize(cursor);
}

std::unique_ptr<DataValue> DataValue::Make(uint8_t tag) {
    // A tag byte outside the enum's values, such as 3, matches no case and falls through to null.
    switch (static_cast<DataTag>(tag)) {
        case DataTag::Int32:
            return std::make_unique<Int32Value>();
        case DataTag::String:
            return std::make_unique<StringValue>();
        case DataTag::Bool:
            return std::make_unique<BoolValue>();
        case DataTag::UInt32:
            return std::make_unique<UInt32Value>();
        case DataTag::Map:
            return std::make_unique<KorDataMap>();
        case DataTag::Array:
            return std::make_unique<ArrayValue>();
        case DataTag::Byte:
            return std::make_unique<ByteValue>();
        case DataTag::Int16:
            return std::make_unique<Int16Value>();
    }
    return nullptr;
}

std::unique_ptr<DataValue> DataValue::Create(const uint8_t*& cursor, uint32_t& remaining) {
    // Every value counts, scalars too: an Int32 inside two nested arrays reaches depth 3, and a
    // call at depth 65 throws.
    const NestingGuard guard;
    uint8_t tag = 0;
    readByte(tag, cursor, remaining);
    std::unique_ptr<DataValue> value = Make(tag);
    if (!value) throw CSocketRecvException("DataValue::Create: unknown value type", tag);
    value->Deserialize(cursor, remaining);
    return value;
}

void Int32Value::PrintTo(std::ostream& out) const {
    out << m_value;
}

void StringValue::PrintTo(std::ostream& out) const {
    out << m_value;
}

void BoolValue::PrintTo(std::ostream& out) const {
    out << static_cast<char>(m_value);
}

void UInt32Value::PrintTo(std::ostream& out) const {
    out << m_value;
}

void ByteValue::PrintTo(std::ostream& out) const {
    out << static_cast<char>(m_value);
}

void Int16Value::PrintTo(std::ostream& out) const {
    out << m_value;
}

void ArrayValue::PrintTo(std::ostream& out) const {
    for (size_t i = 0; i < m_values.size(); ++i) {
        out << "Array[" << i << "]\n";
        m_values[i]->PrintTo(out);
        out << "\n\n";
    }
}

uint32_t ArrayValue::PayloadSize() const {
    // Four bytes for the count plus each element's tag and payload: two Int32 elements give 4 + 2
    // × (1 + 4) = 14.
    uint32_t size = 4;
    for (const auto& value : m_values) size += value->TaggedSize();
    return size;
}

void ArrayValue::Serialize(uint8_t*& cursor) const {
    writeUInt(static_cast<uint32_t>(m_values.size()), cursor);
    for (const auto& value : m_values) value->SerializeTagged(cursor);
}

void ArrayValue::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    // Cleared first so a reused array never mixes old and new elements, even when the count is
    // over the limit.
    m_values.clear();
    uint32_t count = 0;
    readUInt(count, cursor, remaining);
    if (count >= kCountLimit) return;  // the enclosing body's left-over check rejects the message
    // Every element takes at least two bytes, so the payload bounds the growth.
    for (uint32_t i = 0; i < count; ++i) m_values.push_back(Create(cursor, remaining));
}

}  // namespace KorvaneCommon
