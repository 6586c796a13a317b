/*
 * Moves a named file over a socket as a length-prefixed name followed by length-prefixed content,
 * each length being four bytes from writeUInt. CTclFile::Recv reads every part before it changes
 * anything, then hands the content to SetContent. CTclStoredFile keeps the content as a file in a
 * directory. It reads the file in 4096-byte chunks and writes through a CPartialFile that must be
 * created, written and committed. Empty content deletes the file instead.
 */
#include "common/CTclFile.h"

#include <cerrno>

#include "common/AFileBody.h"
#include "common/CPartialFile.h"
#include "common/CReadOnlyFile.h"
#include "common/CSocket.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

namespace {
std::string BE32(uint32_t value) {
    uint8_t bytes[4];
    uint8_t* cursor = bytes;
    writeUInt(value, cursor);
    return std::string(reinterpret_cast<char*>(bytes), 4);
}

std::string ReadText(CSocket& socket, uint32_t length, const char* shortMessage) {
    std::string text(length, '\0');
    // A short read, including a peer that closes early, becomes a receive exception carrying the
    // caller's message.
    if (utils::RecvUpTo(socket, text.data(), length) != length) throw CSocketRecvException(shortMessage, 0);
    return text;
}
}  // namespace

int64_t CTclFile::Send(CSocket& socket) {
    const std::string content = GetContent();
    const std::string nameLength = BE32(static_cast<uint32_t>(m_name.size()));
    const std::string contentLength = BE32(static_cast<uint32_t>(content.size()));
    uint64_t sent = utils::SendAll(socket, nameLength.data(), 4);
    sent += utils::SendAll(socket, m_name.data(), m_name.size());
    sent += utils::SendAll(socket, contentLength.data(), 4);
    // Empty content sends no body, but the total check below still expects its length prefix.
    if (!content.empty()) sent += utils::SendAll(socket, content.data(), content.size());
    // The total is the two four-byte prefixes plus name and content: a 5-byte name with 100 bytes
    // of content gives 113.
    if (sent != content.size() + m_name.size() + 8)
        throw CSocketSendException("CTclFile::Send: unexpected buffer size sent", 0);
    return static_cast<int64_t>(sent);
}

int64_t CTclFile::Recv(CSocket& socket) {
    const uint32_t nameLength = utils::RecvLength(socket, "CTclFile::Recv: received unexpcted buffer size");
    // Both lengths are checked against their limits before any buffer of that size is allocated.
    if (nameLength > kMaxNameLength)
        throw CSocketRecvException("CTclFile::Recv: file name too long", static_cast<int32_t>(nameLength));
    std::string name = ReadText(socket, nameLength, "CTclFile::Recv: received unexpcted buffer size 2nd");
    const uint32_t contentLength =
        utils::RecvLength(socket, "CTclFile::Recv: received unexpcted buffer size 3rd");
    if (contentLength > kMaxContentLength)
        throw CSocketRecvException("CTclFile::Recv: file size too big", static_cast<int32_t>(contentLength));
    std::string content =
        ReadText(socket, contentLength, "CTclFile::Recv: received unexpcted buffer size 4th");
    // The name is set only after the whole message arrived, and SetContent depends on it.
    m_name = std::move(name);
    SetContent(std::move(content));
    // Returns the same byte count that Send reports for the same file.
    return int64_t{8} + nameLength + contentLength;
}

CTclStoredFile::CTclStoredFile(std::string directory) : m_directory(std::move(directory)) {
    // A non-empty directory ends with a slash; an empty directory stays empty.
    if (!m_directory.empty() && m_directory.back() != '/') m_directory += '/';
}

std::string CTclStoredFile::GetContent() {
    CReadOnlyFile file(path());
    if (!file.valid()) {
        const int error = errno;
        throw CFileOpenException(
            "CTclStoredFile::GetContent: failed to open the file '" + path() + "' for read.", error);
    }
    std::string content;
    char buffer[4096];
    for (;;) {
        const size_t n = file.ReadFull(buffer, sizeof buffer);
        // A chunk shorter than the buffer ends the file; if errno is also set, it counts as a read
        // failure.
        if (n < sizeof buffer && errno != 0) {
            const int error = errno;
            throw CFileException("CTclStoredFile::GetContent: failed to read from the file '" + path() + "'.",
                                 error);
        }
        content.append(buffer, n);
        if (n < sizeof buffer) return content;
    }
}

void CTclStoredFile::SetContent(std::string content) {
    // The received name is checked before any path built from it is touched.
    if (!AFileBody::IsAcceptableName(name()))
        throw CSocketRecvException("CTclStoredFile::SetContent: file name has illegal characters", 0);
    const std::string target = path();
    if (content.empty()) {
        // Empty content removes the file, and a file that is already absent is no error.
        if (Sys().unlink(target.c_str()) != 0 && errno != ENOENT) {
            const int error = errno;
            throw CFileException("CTclStoredFile::SetContent: failed to delete the file '" + target + "'.",
                                 error);
        }
        return;
    }
    CPartialFile file(target);
    if (!file.Create()) {
        const int error = errno;
        throw CFileOpenException(
            "CTclStoredFile::SetContent: failed to open the file '" + target + "' for write.", error);
    }
    // The content counts as stored only when both the write and the commit succeed.
    if (!file.Write(content.data(), content.size()) || !file.Commit()) {
        const int error = errno;
        throw CFileOpenException("CTclStoredFile::SetContent: failed to write to the file '" + target + "'.",
                                 error);
    }
}

}  // namespace KorvaneCommon
