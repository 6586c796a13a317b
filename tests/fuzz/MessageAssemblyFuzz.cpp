// Fuzzes the message assembly of the server's front end: arbitrary bytes arrive in
// arbitrary pieces while the assembly expects handshake messages (fixed size, length-
// prefixed block) and requests, on a plain or an encrypted channel. A model beside it
// knows every byte that arrived and checks that the assembly:
//   - decrypts the arrived bytes in order, each once, and never past the end of the
//     request as far as the arrived bytes announce it (the bytes after a request belong to
//     the cipher stream only after the reply);
//   - completes a message exactly when the model's length has arrived, handing over that
//     length of plain bytes (a request handed over early: its header, or its body length);
//   - fails only when the cipher failed, and stays failed;
//   - holds no storage while no byte is pending.
// Reads beyond the buffers are the sanitizer's to catch.
//
// Input: one byte of mode (bit 0: encrypted; the rest: where in the stream the cipher
// fails, 0 for never), then for each message one shape byte (and its parameter byte),
// followed by pieces (a length byte, then that many bytes) until the message completes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/MessageAssembly.h"

using namespace KorvaneCommon;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

// The stand-in cipher: each stream position has its own key byte, so bytes decrypted out
// of order or at the wrong position come out wrong.
uint8_t KeyAt(size_t position) {
    return uint8_t(position * 167 + 13);
}

uint32_t Word(const std::string& bytes, size_t offset) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + offset;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool empty() const { return m_at >= m_size; }
    uint8_t Byte() { return empty() ? 0 : m_data[m_at++]; }
    std::string Bytes(size_t length) {
        const size_t n = std::min(length, m_size - m_at);
        std::string bytes(reinterpret_cast<const char*>(m_data + m_at), n);
        m_at += n;
        return bytes;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// What the assembly should do, worked out from every byte that arrived.
struct Model {
    enum class Shape { Fixed, Block, Request } shape = Shape::Fixed;
    uint32_t parameter = 0;  // Fixed: the size; Block: the largest block
    bool encrypted = false;
    size_t failAt = 0;       // stream position where the cipher fails (0: never)
    std::string raw;         // arrived, not consumed, as on the wire
    size_t stream = 0;       // stream position of raw[0] while a request is expected
    size_t decrypted = 0;    // stream positions the cipher has been asked for
    bool cipherFailed = false;

    std::string Plain(size_t length) const {
        std::string plain = raw.substr(0, length);
        if (encrypted)
            for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(uint8_t(plain[i]) ^ KeyAt(stream + i));
        return plain;
    }

    // The length of the expected message as far as the arrived bytes tell it.
    size_t Needed() const {
        switch (shape) {
            case Shape::Fixed:
                return parameter;
            case Shape::Block: {
                if (raw.size() < 4) return 4;
                const uint32_t length = Word(raw, 0);
                return length == 0 || length > parameter ? 4 : 4 + size_t(length);
            }
            case Shape::Request: {
                constexpr size_t kHeader = MessageAssembly::kHeaderSize;
                if (raw.size() < kHeader) return kHeader;
                const std::string header = Plain(kHeader + 4);
                const int32_t version = int32_t(Word(header, 0));
                const int32_t bodyType = int32_t(Word(header, 16));
                if (version != MessageAssembly::kProtocolVersion || bodyType == MessageAssembly::kStreamedBodyType)
                    return kHeader;
                if (raw.size() < kHeader + 4) return kHeader + 4;
                const uint32_t length = Word(header, kHeader);
                return length > MessageAssembly::LargestBody(bodyType) ? kHeader + 4 : kHeader + 4 + length;
            }
        }
        return 0;
    }

    // The assembly's cipher: checks what it is handed, then decrypts it.
    bool Decrypt(uint8_t* data, size_t length) {
        Require(shape == Shape::Request && decrypted >= stream);
        const size_t offset = decrypted - stream;
        Require(offset + length <= raw.size());        // only bytes that arrived
        Require(offset + length <= Needed());          // never past the request's end
        Require(std::memcmp(data, raw.data() + offset, length) == 0);  // the right bytes, once
        if (failAt != 0 && decrypted + length > failAt) {
            cipherFailed = true;
            return false;
        }
        for (size_t i = 0; i < length; ++i) data[i] ^= KeyAt(decrypted + i);
        decrypted += length;
        return true;
    }
};

void Expect(MessageAssembly& assembly, Model& model, Input& input) {
    const uint8_t shape = input.Byte();
    const uint8_t parameter = input.Byte();
    switch (shape % 3) {
        case 0:
            model.shape = Model::Shape::Fixed;
            model.parameter = 1 + parameter;
            assembly.ExpectFixed(model.parameter);
            break;
        case 1:
            model.shape = Model::Shape::Block;
            model.parameter = uint32_t(parameter) * 16;
            assembly.ExpectBlock(model.parameter);
            break;
        default:
            model.shape = Model::Shape::Request;
            model.stream = model.decrypted;
            if (model.encrypted)
                assembly.ExpectRequest([&model](uint8_t* data, size_t length) { return model.Decrypt(data, length); });
            else
                assembly.ExpectRequest({});
            break;
    }
}

// One piece of the peer's bytes, written as the front end writes what it receives: into
// room reserved for what the message still misses (often more than arrived) or exactly
// for the piece.
void Arrive(MessageAssembly& assembly, Model& model, Input& input) {
    const uint8_t control = input.Byte();
    const std::string piece = input.Bytes(control & 0x7f);
    model.raw += piece;
    const size_t room = (control & 0x80) ? piece.size() : std::max(piece.size(), assembly.Missing());
    uint8_t* to = assembly.Reserve(room);
    if (!piece.empty()) std::memcpy(to, piece.data(), piece.size());
    assembly.Commit(piece.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input input(data, size);
    Model model;
    const uint8_t mode = input.Byte();
    model.encrypted = (mode & 1) != 0;
    model.failAt = size_t(mode >> 1) * 7;
    MessageAssembly assembly;
    Expect(assembly, model, input);
    for (;;) {
        const MessageAssembly::Status status = assembly.Advance();
        Require(assembly.pending() == model.raw.size());
        Require((status == MessageAssembly::Status::Failed) == model.cipherFailed);
        if (status == MessageAssembly::Status::Failed) {
            Require(assembly.Advance() == MessageAssembly::Status::Failed);
            return 0;
        }
        const size_t needed = model.Needed();
        if (status == MessageAssembly::Status::Incomplete) {
            Require(model.raw.size() < needed);
            Require(assembly.Missing() == needed - model.raw.size());
            if (input.empty()) return 0;
            Arrive(assembly, model, input);
            continue;
        }
        Require(model.raw.size() >= needed && assembly.Missing() == 0);
        std::string message(needed, '\0');
        if (model.shape == Model::Shape::Request) {
            // Decrypted exactly to the message's end, and correctly.
            Require(assembly.plainPending() == needed);
            if (!model.encrypted) model.decrypted += needed;  // a plain channel has no cipher to ask
            Require(model.decrypted == model.stream + needed);
            Require(assembly.TakePlain(message.data(), needed + 1) == needed);
            Require(message == model.Plain(needed));
            model.stream += needed;
            model.raw.erase(0, needed);
            // A request handed over before its end: the handler reads the rest itself.
            constexpr size_t kFramed = MessageAssembly::kHeaderSize + 4;
            if (needed < kFramed || needed != kFramed + Word(message, MessageAssembly::kHeaderSize)) return 0;
        } else {
            Require(assembly.plainPending() == 0);
            Require(assembly.Take(message.data(), needed) == needed);
            Require(message == model.raw.substr(0, needed));
            model.raw.erase(0, needed);
        }
        Require(assembly.plainPending() == 0);
        Require(assembly.pending() > 0 || assembly.capacity() == 0);  // a waiting connection costs none
        if (input.empty()) return 0;
        Expect(assembly, model, input);
    }
}
