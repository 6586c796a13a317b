// Writers for the two primitives the policy and exception records are made of, in the
// agent protocol's encoding: a 32-bit integer in big-endian order, and a narrow string as
// a 32-bit big-endian length followed by its bytes. Each writer advances the cursor; the
// caller sized the buffer from the record's size().
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace KorvaneConsole::RecordWire {

inline void PutUInt32(uint32_t value, uint8_t*& cursor) {
    cursor[0] = static_cast<uint8_t>(value >> 24);
    cursor[1] = static_cast<uint8_t>(value >> 16);
    cursor[2] = static_cast<uint8_t>(value >> 8);
    cursor[3] = static_cast<uint8_t>(value);
    cursor += 4;
}

inline void PutInt32(int32_t value, uint8_t*& cursor) {
    PutUInt32(static_cast<uint32_t>(value), cursor);
}

inline void PutString(const std::string& text, uint8_t*& cursor) {
    PutUInt32(static_cast<uint32_t>(text.size()), cursor);
    if (!text.empty()) std::memcpy(cursor, text.data(), text.size());
    cursor += text.size();
}

}  // namespace KorvaneConsole::RecordWire
