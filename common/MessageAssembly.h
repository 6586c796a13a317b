// MessageAssembly: the bytes of one connection that have arrived but not yet been read by
// the code that handles them, and the rule that says when the next message is complete.
// The server's front end reads what a peer sends into it while no worker is involved and
// hands the connection over only once a whole message is there; the secured socket then
// serves its reads from here before it touches the descriptor again.
//
// The next message has one of three shapes: a fixed number of bytes (handshake messages),
// a length-prefixed block (handshake key values), or a request: the 20-byte header and,
// unless the header says otherwise, the length-prefixed body. A request is decrypted as
// far as it is needed and never further: the one cipher stream of a session serves both
// directions, so bytes beyond the request must stay raw until the reply has been written.
// A request is complete early (handed over at the header or at the body length) when its
// version is unknown, its body is a streamed file, or its body is larger than the
// assembly keeps: the handler then reads or refuses the rest itself.
//
// Thread-safety: none; an assembly belongs to the one thread that owns its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace KorvaneCommon {

class MessageAssembly {
public:
    // Decrypts in place; false when the cipher failed. An empty function: a plain channel.
    using Decrypt = std::function<bool(uint8_t* data, size_t length)>;

    enum class Status { Incomplete, Complete, Failed };

    static constexpr int32_t kHeaderSize = 20;
    static constexpr int32_t kProtocolVersion = 4;
    // Upload bodies carry whole files: their reader streams them from the connection.
    static constexpr int32_t kStreamedBodyType = 104;
    // The largest body the assembly keeps for a request of the body type: what its reader
    // accepts (security event reports are larger than the rest). A larger announced one is
    // handed over at its length, for the reader to refuse (or read itself).
    static uint32_t LargestBody(int32_t bodyType);

    void ExpectFixed(uint32_t size);
    void ExpectBlock(uint32_t limit);
    void ExpectRequest(Decrypt decrypt);

    // Room for `length` more arrived bytes; Commit says how many were written there.
    uint8_t* Reserve(size_t length);
    void Commit(size_t length);

    // Decrypts what the expected message needs and says whether it is all there.
    Status Advance();
    // How many more bytes the expected message needs, as far as is known yet (at least 1
    // while incomplete).
    size_t Missing() const;

    // Consumes decrypted bytes only.
    size_t TakePlain(void* out, size_t length);
    // Consumes bytes in order, decrypted ones first.
    size_t Take(void* out, size_t length);
    // Drops the decrypted bytes that nobody will read.
    void DropPlain();

    size_t pending() const { return m_bytes.size() - m_start; }
    size_t plainPending() const { return m_plain; }
    // Storage in use; nothing while no byte is pending.
    size_t capacity() const { return m_bytes.capacity(); }

private:
    enum class Shape { Fixed, Block, Request };
    // Decrypts the pending bytes up to `target` from the start; true when they are there.
    bool DecryptUpTo(size_t target);
    uint32_t PendingWord(size_t offset) const;
    // Total pending bytes the expected message needs, as far as is known yet.
    size_t Needed() const;
    void Consumed(size_t length);

    Shape m_shape = Shape::Fixed;
    uint32_t m_size = 0;  // Fixed: the size; Block: the largest block
    Decrypt m_decrypt;
    bool m_failed = false;
    std::vector<uint8_t> m_bytes;
    size_t m_start = 0;  // bytes before it were consumed
    size_t m_plain = 0;  // decrypted bytes from m_start on
    size_t m_reserved = 0;  // bytes Reserve added that Commit has not settled
};

}  // namespace KorvaneCommon
