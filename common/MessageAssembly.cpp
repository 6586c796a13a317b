/*
 * Keeps one connection's arrived bytes in a single vector. m_start marks what has been consumed,
 * and m_plain counts the decrypted bytes from there on. Reserve and Commit append raw bytes.
 * Advance asks Needed how long the expected message is and, for a request, decrypts exactly that
 * far; Take, TakePlain and DropPlain then consume from the front. Once every pending byte is
 * consumed, the storage is released. After a decryption failure, Advance answers Failed from then
 * on.
 */
#include "common/MessageAssembly.h"

#include <algorithm>
#include <cstring>

#include "common/ABody.h"
#include "common/SeccomSession.h"

namespace KorvaneCommon {

void MessageAssembly::ExpectFixed(uint32_t size) {
    m_shape = Shape::Fixed;
    m_size = size;
}

void MessageAssembly::ExpectBlock(uint32_t limit) {
    m_shape = Shape::Block;
    m_size = limit;
}

void MessageAssembly::ExpectRequest(Decrypt decrypt) {
    m_shape = Shape::Request;
    m_decrypt = std::move(decrypt);
}

uint32_t MessageAssembly::LargestBody(int32_t bodyType) {
    constexpr int32_t kSecurityEventBodyType = 101;
    // Body type 101 may carry up to 0x20000 bytes (128 KiB); every other type gets ABody's default
    // maximum.
    return bodyType == kSecurityEventBodyType ? 0x20000 : ABody::kDefaultMaxMessageSize;
}

uint8_t* MessageAssembly::Reserve(size_t length) {
    // (Nothing pending means empty storage: Consumed gives it back.)
    const size_t used = m_bytes.size();
    // The returned pointer is valid only until the vector next grows or is released, so it must be
    // written before any other call.
    m_bytes.resize(used + length);
    m_reserved = length;
    return m_bytes.data() + used;
}

void MessageAssembly::Commit(size_t length) {
    // Settles the reservation to what was actually written, and no more than what was reserved.
    // For example, 100 bytes held and Reserve(64) gives 164; Commit(10) shrinks it to 164 - 64 +
    // 10 = 110.
    m_bytes.resize(m_bytes.size() - m_reserved + std::min(length, m_reserved));
    m_reserved = 0;
    // A Commit of 0 on an otherwise empty buffer releases the storage at once.
    if (pending() == 0) Consumed(0);
}

uint32_t MessageAssembly::PendingWord(size_t offset) const {
    // Offsets count from m_start, the first unconsumed byte; callers check that the four bytes are
    // present.
    return GetBigEndian32(m_bytes.data() + m_start + offset);
}

size_t MessageAssembly::Needed() const {
    const size_t have = pending();
    switch (m_shape) {
        case Shape::Fixed:
            return m_size;
        case Shape::Block: {
            if (have < 4) return 4;
            const uint32_t length = PendingWord(0);
            // A refused length is complete at once: its reader fails on it.
            return length == 0 || length > m_size ? 4 : 4 + size_t(length);
        }
        case Shape::Request: {
            // The header is parsed only once decrypted, so the test uses m_plain, not pending().
            if (m_plain < size_t(kHeaderSize)) return kHeaderSize;
            const int32_t version = int32_t(PendingWord(0));
            const int32_t bodyType = int32_t(PendingWord(16));
            if (version != kProtocolVersion || bodyType == kStreamedBodyType) return kHeaderSize;
            if (m_plain < size_t(kHeaderSize) + 4) return kHeaderSize + 4;
            const uint32_t length = PendingWord(kHeaderSize);
            // For example, body type 101 announcing 0x30000 bytes stops at 24 bytes, while one
            // announcing 0x100 needs 24 + 256 = 280.
            if (length > LargestBody(bodyType)) return kHeaderSize + 4;
            return kHeaderSize + 4 + size_t(length);
        }
    }
    return 0;
}

bool MessageAssembly::DecryptUpTo(size_t target) {
    // Decrypts only bytes that have arrived, and never past target, so a following message stays
    // raw.
    const size_t available = std::min(target, pending());
    if (available > m_plain) {
        uint8_t* from = m_bytes.data() + m_start + m_plain;
        // An empty function marks a plain channel: the bytes are counted as plain unchanged.
        if (m_decrypt && !m_decrypt(from, available - m_plain)) {
            m_failed = true;
            return false;
        }
        m_plain = available;
    }
    // False with m_failed unset means more bytes must arrive first.
    return m_plain >= target;
}

MessageAssembly::Status MessageAssembly::Advance() {
    if (m_failed) return Status::Failed;
    // Fixed and block messages are never decrypted, so m_plain stays 0 for them.
    if (m_shape != Shape::Request) return pending() >= Needed() ? Status::Complete : Status::Incomplete;
    // The needed length grows as the header and the body length are decrypted.
    for (;;) {
        const size_t needed = Needed();
        if (!DecryptUpTo(needed)) return m_failed ? Status::Failed : Status::Incomplete;
        // Each pass can reveal a longer need. For example, 20 for the header, then 24 once the
        // header shows a length follows, then 24 plus the length. A pass whose Needed() is
        // unchanged is complete.
        if (Needed() == needed) return Status::Complete;
    }
}

size_t MessageAssembly::Missing() const {
    const size_t needed = Needed();
    return needed > pending() ? needed - pending() : 0;
}

void MessageAssembly::Consumed(size_t length) {
    m_start += length;
    if (m_start == m_bytes.size()) {
        // Nothing pending: give the storage back, so a waiting connection costs none.
        std::vector<uint8_t>().swap(m_bytes);
        m_start = 0;
    }
}

size_t MessageAssembly::TakePlain(void* out, size_t length) {
    // Never hands out raw bytes, even when more are pending.
    const size_t n = std::min(length, m_plain);
    if (n == 0) return 0;
    std::memcpy(out, m_bytes.data() + m_start, n);
    m_plain -= n;
    Consumed(n);
    return n;
}

size_t MessageAssembly::Take(void* out, size_t length) {
    const size_t n = std::min(length, pending());
    if (n == 0) return 0;
    std::memcpy(out, m_bytes.data() + m_start, n);
    // Raw bytes taken past the decrypted ones leave m_plain at 0 instead of wrapping.
    m_plain -= std::min(m_plain, n);
    Consumed(n);
    return n;
}

void MessageAssembly::DropPlain() {
    const size_t n = m_plain;
    m_plain = 0;
    // Only decrypted bytes go; the raw bytes behind them stay for the next message.
    if (n > 0) Consumed(n);
}

}  // namespace KorvaneCommon
