// The primitive encodings every message body is built from: big-endian integers,
// booleans as 32-bit integers, length-prefixed narrow strings, IPv4 addresses copied as
// held, raw blocks and counted arrays.
//
// Writers take a cursor into a buffer that the body's payload size already accounts for
// and advance it; they do no bounds check. Readers take a cursor and the count of bytes
// remaining in the payload; each read first passes utils::CheckLength, so no read can go
// past the payload, whatever a peer announces.
//
// Also here: the socket helpers the frame readers share, which turn a socket that
// stops early (the secured channel returns fewer bytes when the peer closes) into a
// short count the caller can judge.
//
// Thread-safety: stateless functions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/SocketExceptions.h"

namespace KorvaneCommon {

class CSocket;

namespace utils {

// Throws CSocketRecvException when fewer than `needed` bytes remain, else takes them off.
void CheckLength(uint32_t& remaining, uint32_t needed);

// Reads up to `length` bytes, stopping early only when the socket delivers fewer than
// asked (the peer closed). Returns the number of bytes read.
uint32_t RecvUpTo(CSocket& socket, void* buffer, uint32_t length);
// Reads a 32-bit big-endian length; CSocketRecvException(shortMessage, 0) when the
// socket delivers fewer than its 4 bytes.
uint32_t RecvLength(CSocket& socket, const char* shortMessage);
// Sends all `length` bytes in socket-sized pieces; returns the sum the socket reported.
uint64_t SendAll(CSocket& socket, const void* buffer, uint64_t length);

}  // namespace utils

// Writers.
void writeByte(uint8_t value, uint8_t*& cursor);
void writeShort(uint16_t value, uint8_t*& cursor);
void writeInt(int32_t value, uint8_t*& cursor);
void writeUInt(uint32_t value, uint8_t*& cursor);
void writeBool(bool value, uint8_t*& cursor);
void writeString(const std::string& value, uint8_t*& cursor);
// addressNetworkOrder is copied as held: it already is in network order.
void writeAddress(uint32_t addressNetworkOrder, uint8_t*& cursor);
void writeRaw(const void* data, size_t length, uint8_t*& cursor);

// Readers.
void readByte(uint8_t& value, const uint8_t*& cursor, uint32_t& remaining);
void readShort(uint16_t& value, const uint8_t*& cursor, uint32_t& remaining);
void readShort(int16_t& value, const uint8_t*& cursor, uint32_t& remaining);
void readInt(int32_t& value, const uint8_t*& cursor, uint32_t& remaining);
void readUInt(uint32_t& value, const uint8_t*& cursor, uint32_t& remaining);
void readBool(bool& value, const uint8_t*& cursor, uint32_t& remaining);
void readString(std::string& value, const uint8_t*& cursor, uint32_t& remaining);
void readAddress(uint32_t& addressNetworkOrder, const uint8_t*& cursor, uint32_t& remaining);
void readRaw(void* data, uint32_t length, const uint8_t*& cursor, uint32_t& remaining);

// Sizes on the wire.
inline constexpr uint32_t kIntSize = 4;
inline uint32_t StringSize(const std::string& value) {
    return 4 + static_cast<uint32_t>(value.size());
}

// Overloads used by the array helpers below; bodies with record elements add their own
// Serialize/Deserialize/SerializedSize overloads beside the record (found by lookup on
// the element type).
inline void Serialize(uint8_t value, uint8_t*& cursor) {
    writeByte(value, cursor);
}
inline void Serialize(uint16_t value, uint8_t*& cursor) {
    writeShort(value, cursor);
}
inline void Serialize(int32_t value, uint8_t*& cursor) {
    writeInt(value, cursor);
}
inline void Serialize(uint32_t value, uint8_t*& cursor) {
    writeUInt(value, cursor);
}
inline void Serialize(bool value, uint8_t*& cursor) {
    writeBool(value, cursor);
}
inline void Serialize(const std::string& value, uint8_t*& cursor) {
    writeString(value, cursor);
}
inline void Deserialize(uint8_t& v, const uint8_t*& c, uint32_t& r) {
    readByte(v, c, r);
}
inline void Deserialize(uint16_t& v, const uint8_t*& c, uint32_t& r) {
    readShort(v, c, r);
}
inline void Deserialize(int32_t& v, const uint8_t*& c, uint32_t& r) {
    readInt(v, c, r);
}
inline void Deserialize(uint32_t& v, const uint8_t*& c, uint32_t& r) {
    readUInt(v, c, r);
}
inline void Deserialize(bool& v, const uint8_t*& c, uint32_t& r) {
    readBool(v, c, r);
}
inline void Deserialize(std::string& v, const uint8_t*& c, uint32_t& r) {
    readString(v, c, r);
}
inline uint32_t SerializedSize(uint8_t) {
    return 1;
}
inline uint32_t SerializedSize(uint16_t) {
    return 2;
}
inline uint32_t SerializedSize(int32_t) {
    return 4;
}
inline uint32_t SerializedSize(uint32_t) {
    return 4;
}
inline uint32_t SerializedSize(bool) {
    return 4;
}
inline uint32_t SerializedSize(const std::string& value) {
    return StringSize(value);
}

// The most elements an array of T may announce: a count times the element's size in
// memory stays below 2^31.
template <typename T>
constexpr uint32_t ArrayElementLimit() {
    return static_cast<uint32_t>(std::numeric_limits<int32_t>::max() / sizeof(T));
}

// Array: element count, then each element in its own encoding.
template <typename T>
uint32_t ArraySize(const std::vector<T>& values) {
    uint32_t size = 4;
    for (const T& value : values) size += SerializedSize(value);
    return size;
}

template <typename T>
void Serialize2(const std::vector<T>& values, uint8_t*& cursor) {
    writeUInt(static_cast<uint32_t>(values.size()), cursor);
    for (const T& value : values) Serialize(value, cursor);
}

// Reads an array into `values`, which ends up with exactly the announced count. A count
// at or above the element limit fails before anything is allocated; otherwise each
// element must actually be present in the payload, so the count cannot outrun it.
template <typename T>
void Deserialize2(std::vector<T>& values, const uint8_t*& cursor, uint32_t& remaining) {
    uint32_t count = 0;
    readUInt(count, cursor, remaining);
    if (count >= ArrayElementLimit<T>())
        throw CSocketRecvException("Deserialize2: too many elements to be received",
                                   static_cast<int32_t>(count));
    // Grow as elements arrive instead of trusting the count with one allocation.
    values.resize(std::min<size_t>(count, values.size()));
    for (uint32_t i = 0; i < count; ++i) {
        if (i < values.size()) {
            Deserialize(values[i], cursor, remaining);
        } else {
            T element{};
            Deserialize(element, cursor, remaining);
            values.push_back(std::move(element));
        }
    }
}

}  // namespace KorvaneCommon
