/*
 * Implements the wire encodings and socket helpers declared in the header. Writers copy big-endian
 * integers, length-prefixed strings and raw bytes through an advancing cursor. Readers do the
 * reverse and charge each read against a remaining-byte count through utils::CheckLength. Each
 * typed reader ends in readRaw, except readString, which checks its announced length itself before
 * copying. RecvUpTo, RecvLength and SendAll split transfers into pieces of at most 2^30 bytes so
 * each fits the socket's signed 32-bit length. RecvUpTo and SendAll report short counts to the
 * caller, while RecvLength throws.
 */
#include "common/Serialization.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/CSocket.h"

namespace KorvaneCommon {

namespace utils {

// The count is decreased only after the check passes, so on a throw `remaining` keeps its value:
// remaining 3 and needed 4 throws, while remaining 8 and needed 4 leaves 4.
void CheckLength(uint32_t& remaining, uint32_t needed) {
    if (remaining < needed)
        throw CSocketRecvException("utils::CheckLength: received message length incorrect or corrupted data",
                                   0);
    remaining -= needed;
}

uint32_t RecvUpTo(CSocket& socket, void* buffer, uint32_t length) {
    // CSocket takes 32-bit signed lengths: large reads go in pieces.
    constexpr uint32_t kPiece = 1u << 30;
    uint8_t* data = static_cast<uint8_t*>(buffer);
    uint32_t received = 0;
    while (received < length) {
        // Each pass asks for the smaller of 2^30 and what is left: 2^31 + 10 bytes are asked as
        // 2^30, 2^30, then 10. A zero length returns 0 without calling Recv.
        const uint32_t asked = std::min(kPiece, length - received);
        const int32_t got = socket.Recv(data + received, static_cast<int32_t>(asked));
        // A zero or negative result ends the loop with what was gathered so far, and the caller
        // judges the count against what it needed.
        if (got <= 0) break;
        received += static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < asked) break;  // the peer closed
    }
    return received;
}

uint32_t RecvLength(CSocket& socket, const char* shortMessage) {
    uint8_t bytes[4];
    // Any short read, including a close before the first byte, becomes the caller's message.
    if (RecvUpTo(socket, bytes, 4) != 4) throw CSocketRecvException(shortMessage, 0);
    const uint8_t* cursor = bytes;
    uint32_t remaining = 4;
    uint32_t value = 0;
    // Decoding through readUInt gives the length the same big-endian rule as payload integers.
    readUInt(value, cursor, remaining);
    return value;
}

uint64_t SendAll(CSocket& socket, const void* buffer, uint64_t length) {
    constexpr uint64_t kPiece = 1u << 30;
    const uint8_t* data = static_cast<const uint8_t*>(buffer);
    uint64_t sent = 0;
    uint64_t reported = 0;
    while (sent < length) {
        const uint64_t piece = std::min(kPiece, length - sent);
        const int32_t n = socket.Send(data + sent, static_cast<int32_t>(piece));
        if (n > 0) reported += static_cast<uint64_t>(n);
        // A non-positive or short result ends the transfer. Only positive results are added to
        // `reported`, so a total below `length` tells the caller the send stopped early.
        if (static_cast<uint64_t>(n) != piece) break;
        sent += piece;
    }
    return reported;
}

}  // namespace utils

void writeByte(uint8_t value, uint8_t*& cursor) {
    *cursor++ = value;
}

void writeShort(uint16_t value, uint8_t*& cursor) {
    const uint16_t wire = htons(value);
    // memcpy makes no alignment demand on the cursor. htons puts the high byte first, so 0x1234 is
    // written as 0x12 then 0x34.
    std::memcpy(cursor, &wire, 2);
    cursor += 2;
}

void writeUInt(uint32_t value, uint8_t*& cursor) {
    const uint32_t wire = htonl(value);
    std::memcpy(cursor, &wire, 4);
    cursor += 4;
}

void writeInt(int32_t value, uint8_t*& cursor) {
    // Negative values go out as their two's-complement bits, so -1 is written as FF FF FF FF.
    writeUInt(static_cast<uint32_t>(value), cursor);
}

void writeBool(bool value, uint8_t*& cursor) {
    writeUInt(value ? 1u : 0u, cursor);
}

void writeString(const std::string& value, uint8_t*& cursor) {
    // The prefix counts bytes: "abc" encodes as 00 00 00 03 61 62 63, which is the 4 + size that
    // StringSize reports.
    writeUInt(static_cast<uint32_t>(value.size()), cursor);
    writeRaw(value.data(), value.size(), cursor);
}

void writeAddress(uint32_t addressNetworkOrder, uint8_t*& cursor) {
    writeRaw(&addressNetworkOrder, 4, cursor);
}

void writeRaw(const void* data, size_t length, uint8_t*& cursor) {
    if (length == 0) return;
    std::memcpy(cursor, data, length);
    cursor += length;
}

void readRaw(void* data, uint32_t length, const uint8_t*& cursor, uint32_t& remaining) {
    // The length is charged before the copy, so a short payload throws with the cursor and
    // destination untouched.
    utils::CheckLength(remaining, length);
    if (length == 0) return;
    std::memcpy(data, cursor, length);
    cursor += length;
}

void readByte(uint8_t& value, const uint8_t*& cursor, uint32_t& remaining) {
    readRaw(&value, 1, cursor, remaining);
}

void readShort(uint16_t& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint16_t wire = 0;
    readRaw(&wire, 2, cursor, remaining);
    value = ntohs(wire);
}

void readShort(int16_t& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint16_t raw = 0;
    readShort(raw, cursor, remaining);
    value = static_cast<int16_t>(raw);
}

void readUInt(uint32_t& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint32_t wire = 0;
    readRaw(&wire, 4, cursor, remaining);
    value = ntohl(wire);
}

void readInt(int32_t& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint32_t raw = 0;
    readUInt(raw, cursor, remaining);
    value = static_cast<int32_t>(raw);
}

void readBool(bool& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint32_t raw = 0;
    readUInt(raw, cursor, remaining);
    // Any nonzero value reads as true, not only 1.
    value = raw != 0;
}

void readString(std::string& value, const uint8_t*& cursor, uint32_t& remaining) {
    uint32_t length = 0;
    readUInt(length, cursor, remaining);
    // The announced length is checked against the payload before assign, so an oversized
    // announcement fails without allocating.
    utils::CheckLength(remaining, length);
    value.assign(reinterpret_cast<const char*>(cursor), length);
    cursor += length;
}

void readAddress(uint32_t& addressNetworkOrder, const uint8_t*& cursor, uint32_t& remaining) {
    // Copied without ntohl, mirroring writeAddress, so the value stays in network order.
    readRaw(&addressNetworkOrder, 4, cursor, remaining);
}

}  // namespace KorvaneCommon
