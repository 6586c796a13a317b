/*
 * Moves the 20-byte header over a socket: Send packs the five fields in order into one write, and
 * Recv reads the 4-byte version first and refuses an unknown one before reading the other 16
 * bytes. Each field is stored as it is read, so it survives a later throw. A received error-reply
 * header makes Recv also consume that body and throw it.
 */
#include "common/CHeader.h"

#include <cstdio>

#include "common/CErrorResponse.h"
#include "common/CSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"

namespace KorvaneCommon {

int32_t CHeader::Send(CSocket& socket) const {
    uint8_t buffer[kSize];
    uint8_t* cursor = buffer;
    writeInt(m_version, cursor);
    writeInt(m_agentId, cursor);
    writeInt(m_agentPackageType, cursor);
    writeInt(m_installTypeId, cursor);
    writeInt(m_bodyType, cursor);
    // A short send is treated as a failure because the header must leave as one complete 20-byte
    // block.
    if (socket.Send(buffer, kSize) != kSize)
        throw CSocketSendException("CHeader::Send: unexpected buffer size sent", 0);
    return kSize;
}

int32_t CHeader::Recv(CSocket& socket) {
    uint8_t buffer[kSize];
    const uint32_t first = utils::RecvUpTo(socket, buffer, 4);
    // A count of 1 to 3 bytes means the header is broken and is thrown on the next line.
    if (first == 0) return 0;  // the peer ended the session
    if (first < 4) throw CSocketRecvException("CHeader::Recv: received unexpected buffer size", 0);

    const uint8_t* cursor = buffer;
    uint32_t remaining = 4;
    readInt(m_version, cursor, remaining);
    if (m_version != kProtocolVersion)
        throw CProtocolVersionNotSupported("CHeader::Recv: unknown protocol version.", m_version);

    const uint32_t second = utils::RecvUpTo(socket, buffer + 4, kSize - 4);
    if (first + second < static_cast<uint32_t>(kSize))
        throw CSocketRecvException("CHeader::Recv: received unexpected buffer size", 0);

    remaining = second;
    readInt(m_agentId, cursor, remaining);
    readInt(m_agentPackageType, cursor, remaining);
    readInt(m_installTypeId, cursor, remaining);
    readInt(m_bodyType, cursor, remaining);
    if (remaining != 0)
        throw CSocketRecvException(
            "CHeader::Recv: 'left over' non-deserialized bytes in message. Message may be corrupted",
            static_cast<int32_t>(remaining));

    // Reading the error body here keeps the stream in step and turns the peer's refusal into
    // CProtocolErrorResponse with its code and text.
    if (m_bodyType == kErrorBodyType) {
        CErrorResponse error;
        error.Recv(socket);
        throw CProtocolErrorResponse(error.message(), error.errorCode());
    }
    return kSize;
}

std::string CHeader::Text() const {
    char text[160];
    std::snprintf(text, sizeof text,
                  "Protocol version: %d.\nAgentId: %d.\nAgentPackageType: %d.\nBody type: %d", m_version,
                  m_agentId, m_agentPackageType, m_bodyType);
    return text;
}

}  // namespace KorvaneCommon
