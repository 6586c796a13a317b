/*
 * Sends and receives a file in two parts: a framed header carrying the file's base name and its
 * 32-bit size, then exactly that many raw file bytes outside the frame's length. The constructor
 * records name and size from the local file, and Send re-reads the file and streams it through one
 * reusable buffer. On the receiving side RecvHeader reads and validates the header. Recv then
 * writes the bytes through CPartialFile into the target directory, while Discard drains them, so
 * the socket ends up at the next message either way.
 */
#include "common/AFileBody.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

#include "common/CPartialFile.h"
#include "common/CReadOnlyFile.h"
#include "common/CSocket.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

namespace {

std::string BaseName(const std::string& path) {
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) cut = path.rfind('\\');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

AFileBody::AFileBody(int32_t bodyType, const std::string& localPath)
    : ABody(bodyType), m_fileName(BaseName(localPath)), m_localPath(localPath) {
    CReadOnlyFile file(localPath);
    if (!file.valid()) {
        const int error = errno;
        throw CFileOpenException(
            "AFileBody::AFileBody(): failed to open the file '" + localPath + "' for read.", error);
    }
    struct stat info {};
    // Sizes above INT32_MAX are refused because the size travels as a signed 32-bit int, and EFBIG
    // is reported since errno would not describe that case.
    if (Sys().fstat(file.descriptor(), &info) != 0 || info.st_size > INT32_MAX) {
        const int error = info.st_size > INT32_MAX ? EFBIG : errno;
        throw CFileException(
            "AFileBody::AFileBody(): failed to seek end position in the file '" + localPath + "'.", error);
    }
    m_fileSize = static_cast<int32_t>(info.st_size);
}

void AFileBody::setTargetDirectory(std::string directory) {
    // Recv appends the file name directly, so a missing separator is added here. An empty
    // directory stays empty, so names resolve against the working directory.
    if (!directory.empty() && directory.back() != '/') directory += '/';
    m_targetDirectory = std::move(directory);
}

uint32_t AFileBody::PayloadSize() const {
    return StringSize(m_fileName) + kIntSize;
}

void AFileBody::Serialize(uint8_t*& cursor) const {
    writeString(m_fileName, cursor);
    writeInt(m_fileSize, cursor);
}

void AFileBody::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readString(m_fileName, cursor, remaining);
    readInt(m_fileSize, cursor, remaining);
}

void AFileBody::CheckMessageSize(uint32_t size) const {
    // Only the name and size are framed, so this limit bounds the header alone and not the file
    // bytes that follow it.
    if (size > kMaxHeaderSize)
        throw CSocketRecvException("AFileBody::CheckMessageSize: size without file is too big",
                                   static_cast<int32_t>(size));
}

bool AFileBody::IsAcceptableName(const std::string& name) {
    // Rejects anything that could leave the target directory: separators of either kind, an
    // embedded NUL, "." and any "..". This also refuses harmless names such as a..b.
    return !name.empty() && name != "." && name.find_first_of(std::string("\\/\0", 3)) == std::string::npos &&
           name.find("..") == std::string::npos;
}

int64_t AFileBody::Send(CSocket& socket) const {
    const uint32_t headerSize = PayloadSize();
    // One buffer holds the prefix, then the header, then each file chunk, so it is at least
    // kMinBufferSize.
    std::vector<uint8_t> buffer(std::max(headerSize, kMinBufferSize));
    uint8_t* cursor = buffer.data();
    writeUInt(headerSize, cursor);
    uint64_t sent = utils::SendAll(socket, buffer.data(), 4);
    cursor = buffer.data();
    Serialize(cursor);
    sent += utils::SendAll(socket, buffer.data(), headerSize);

    CReadOnlyFile file(m_localPath);
    if (!file.valid()) {
        const int error = errno;
        throw CFileOpenException("AFileBody::Send(): failed to open the file '" + m_localPath + "' for read.",
                                 error);
    }
    // The size recorded at construction is what the peer was told: a file that grew is
    // cut there, one that shrank fails.
    uint64_t left = m_fileSize > 0 ? static_cast<uint64_t>(m_fileSize) : 0;
    while (left > 0) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(left, buffer.size()));
        if (file.ReadFull(buffer.data(), chunk) != chunk) {
            const int error = errno;
            throw CFileOpenException("AFileBody::Send(): failed to read from the file '" + m_localPath + "'.",
                                     error);
        }
        sent += utils::SendAll(socket, buffer.data(), chunk);
        left -= chunk;
    }
    // For example, a 10-byte header payload and a 100000-byte file must total 100014 bytes.
    const uint64_t expected = uint64_t{headerSize} + 4 + (m_fileSize > 0 ? uint64_t(m_fileSize) : 0);
    if (sent != expected) throw CSocketSendException("AFileBody::Send(): sent an unexpected buffer size", 0);
    return static_cast<int64_t>(sent);
}

uint32_t AFileBody::RecvHeader(CSocket& socket, std::vector<uint8_t>& buffer) {
    const uint32_t headerSize =
        utils::RecvLength(socket, "AFileBody::Recv(): received an unexpected buffer size");
    CheckMessageSize(headerSize);

    // Recv and Discard reuse this buffer as their chunk buffer, so it is never smaller than
    // kMinBufferSize, even for a tiny header.
    buffer.assign(std::max(headerSize, kMinBufferSize), 0);
    if (utils::RecvUpTo(socket, buffer.data(), headerSize) != headerSize)
        throw CSocketRecvException("AFileBody::Recv(): received an unexpected buffer size", 0);
    const uint8_t* cursor = buffer.data();
    uint32_t remaining = headerSize;
    Deserialize(cursor, remaining);
    if (remaining != 0)
        throw CSocketRecvException(
            "AFileBody::Recv(): 'left over' non-deserialized bytes in message. Message may be corrupted.",
            static_cast<int32_t>(remaining));
    // A negative size is refused so that the unsigned casts in Recv and Discard cannot turn it
    // into a huge byte count.
    if (m_fileSize < 0) throw CSocketRecvException("AFileBody::Recv(): file size is negative", m_fileSize);
    return headerSize;
}

int64_t AFileBody::Discard(CSocket& socket) {
    std::vector<uint8_t> buffer;
    const uint32_t headerSize = RecvHeader(socket, buffer);
    // Reads and drops the announced file bytes so the connection stays aligned for the next
    // message when the file is not wanted.
    for (uint32_t left = static_cast<uint32_t>(m_fileSize); left > 0;) {
        const uint32_t chunk = std::min<uint32_t>(left, static_cast<uint32_t>(buffer.size()));
        if (utils::RecvUpTo(socket, buffer.data(), chunk) != chunk)
            throw CSocketRecvException("AFileBody::Recv(): received an unexpected buffer size (2nd)", 0);
        left -= chunk;
    }
    return int64_t{4} + headerSize + m_fileSize;
}

int64_t AFileBody::Recv(CSocket& socket) {
    std::vector<uint8_t> buffer;
    const uint32_t headerSize = RecvHeader(socket, buffer);

    // A forced name replaces the peer's name without the name check; only a name sent by the peer
    // is validated.
    if (!m_forcedName.empty()) {
        m_fileName = m_forcedName;
    } else if (!IsAcceptableName(m_fileName)) {
        throw CSocketRecvException("AFileBody::Recv(): file name has illegal characters", 0);
    }

    m_localPath = m_targetDirectory + m_fileName;
    CPartialFile file(m_localPath);
    if (!file.Create()) {
        const int error = errno;
        throw CFileOpenException(
            "AFileBody::Recv(): failed to open the file '" + m_localPath + "' for write.", error);
    }
    uint32_t left = static_cast<uint32_t>(m_fileSize);
    while (left > 0) {
        const uint32_t chunk = std::min<uint32_t>(left, static_cast<uint32_t>(buffer.size()));
        if (utils::RecvUpTo(socket, buffer.data(), chunk) != chunk)
            throw CSocketRecvException("AFileBody::Recv(): received an unexpected buffer size (2nd)", 0);
        if (!file.Write(buffer.data(), chunk)) {
            const int error = errno;
            throw CFileOpenException("AFileBody::Recv(): failed to write to the file '" + m_localPath + "'.",
                                     error);
        }
        left -= chunk;
    }
    if (!file.Commit()) {
        const int error = errno;
        throw CFileOpenException("AFileBody::Recv(): failed to write to the file '" + m_localPath + "'.",
                                 error);
    }
    return int64_t{4} + headerSize + m_fileSize;
}

int64_t AFileBody::Recv(const std::string& name, CSocket& socket) {
    // The forced name stays on the object, so a later Recv(socket) without a name uses it too.
    m_forcedName = name;  // empty: the peer's name, checked
    return Recv(socket);
}

}  // namespace KorvaneCommon
