/*
 * Frames a body as a 4-byte length prefix followed by the payload, and reads it back. Send builds
 * the payload in a vector sized by PayloadSize and filled by Serialize, then SendBuff writes
 * prefix and payload. Recv reads the prefix, checks it with the virtual CheckMessageSize, collects
 * the bytes and hands them to Deserialize, which must consume all of them.
 */
#include "common/ABody.h"

#include <algorithm>

#include "common/CSocket.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"

namespace KorvaneCommon {

void ABody::CheckMessageSize(uint32_t size) const {
    if (size > kDefaultMaxMessageSize)
        throw CSocketRecvException("ABody::CheckMessageSize: message size to be received is too big",
                                   static_cast<int32_t>(size));
}

std::vector<uint8_t> ABody::BuildPayload() const {
    std::vector<uint8_t> buffer(PayloadSize());
    uint8_t* cursor = buffer.data();
    Serialize(cursor);
    return buffer;
}

int64_t ABody::SendBuff(CSocket& socket, const uint8_t* buffer, uint32_t size) const {
    uint8_t prefix[4];
    uint8_t* cursor = prefix;
    writeUInt(size, cursor);
    // Both sends are summed, so a short write in either one gives a total other than size + 4 and
    // throws.
    const uint64_t sent = utils::SendAll(socket, prefix, 4) + utils::SendAll(socket, buffer, size);
    if (sent != uint64_t{size} + 4)
        throw CSocketSendException("ABody::SendBuff: unexpected buffer size sent", 0);
    return static_cast<int64_t>(sent);
}

int64_t ABody::Send(CSocket& socket) const {
    const std::vector<uint8_t> payload = BuildPayload();
    return SendBuff(socket, payload.data(), static_cast<uint32_t>(payload.size()));
}

int64_t ABody::Recv(CSocket& socket) {
    const uint32_t size = utils::RecvLength(socket, "ABody::Recv: received unexpected buffer size");
    // An empty frame skips Deserialize entirely, and the 4 prefix bytes are still reported as
    // read.
    if (size == 0) return 4;
    CheckMessageSize(size);

    // Bodies that accept any length grow the buffer only as bytes actually arrive, so an
    // announced length alone never makes this side allocate it.
    constexpr uint32_t kStep = 1u << 20;
    std::vector<uint8_t> buffer;
    uint32_t received = 0;
    while (received < size) {
        const uint32_t piece = std::min(kStep, size - received);
        buffer.resize(received + piece);
        const uint32_t got = utils::RecvUpTo(socket, buffer.data() + received, piece);
        received += got;
        // A short read means the peer stopped early, and the check below turns that into an
        // exception. With the default 32100-byte limit the loop runs once, because 32100 is below
        // one step.
        if (got < piece) break;
    }
    if (received != size) throw CSocketRecvException("ABody::Recv: received unexpected buffer size", 0);

    const uint8_t* payload = buffer.data();
    uint32_t remaining = size;
    Deserialize(payload, remaining);
    if (remaining != 0)
        throw CSocketRecvException(
            "ABody::Recv: 'left over' non-deserialized bytes in message. Message may be corrupted",
            static_cast<int32_t>(remaining));
    return int64_t{size} + 4;
}

}  // namespace KorvaneCommon
