/*
 * Carries a rule-file set as an 8-byte header followed by each file in its own wire form. Send
 * writes the header from the current file list and then every file. Recv reads the header into
 * m_receivedCount and the flag, then builds that many files through m_factory, replacing the files
 * held before. Serialize and Deserialize cover only the header, which is why PayloadSize is fixed
 * at 8.
 */
#include "common/CTclFilesResponse.h"

#include "common/CSocket.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"

namespace KorvaneCommon {

CTclFilesResponse::CTclFilesResponse(int32_t bodyType, bool flag)
    : ABody(bodyType), m_flag(flag), m_factory([] { return std::make_unique<CTclMemoryFile>(); }) {}

void CTclFilesResponse::Serialize(uint8_t*& cursor) const {
    writeInt(count(), cursor);
    writeBool(m_flag, cursor);
}

void CTclFilesResponse::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readInt(m_receivedCount, cursor, remaining);
    readBool(m_flag, cursor, remaining);
}

int64_t CTclFilesResponse::Send(CSocket& socket) const {
    uint8_t header[8];
    uint8_t* cursor = header;
    Serialize(cursor);
    if (socket.Send(header, 8) != 8)
        throw CSocketSendException("CTclFilesResponse::Send: unexpected buffer size sent", 0);
    for (const auto& file : m_files) file->Send(socket);
    return count();
}

int64_t CTclFilesResponse::Recv(CSocket& socket) {
    uint8_t header[8];
    // RecvUpTo may return fewer than 8 bytes, so a short header is refused before any field is
    // read.
    const uint32_t received = utils::RecvUpTo(socket, header, 8);
    if (received < 8)
        throw CSocketRecvException("CTclFilesResponse::Recv: received an unexpected buffer size", 0);
    const uint8_t* cursor = header;
    uint32_t remaining = received;
    Deserialize(cursor, remaining);
    if (remaining != 0)
        throw CSocketRecvException(
            "CTclFilesResponse::Recv: 'left over' non-deserialized bytes in message. Message may be "
            "corrupted",
            static_cast<int32_t>(remaining));
    if (m_receivedCount < 0)
        throw CSocketRecvException("CTclFilesResponse::Recv: negative file count", m_receivedCount);
    // Cleared only after the header passed its checks, so a rejected header keeps the earlier
    // files.
    m_files.clear();
    for (int32_t i = 0; i < m_receivedCount; ++i) {
        std::unique_ptr<CTclFile> file = m_factory();
        file->Recv(socket);
        m_files.push_back(std::move(file));
    }
    return m_receivedCount;
}

}  // namespace KorvaneCommon
