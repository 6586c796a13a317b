// AFileBody: a body that streams one whole file: a framed header (file name and size,
// at most 200 bytes) followed directly by exactly file-size raw bytes. Files go through
// one buffer of max(header, 4096) bytes and are never held whole in memory.
//
// Sending: the file is measured when the body is constructed and sent with that size.
// Receiving: the file is written into the target directory under the peer's name (or
// under the forced name when one is set). A peer's name that could leave the directory
// ("/", "\", ".." anywhere) or is not a plain name is refused, and so is a negative
// file size. The file appears under its name only when complete: any failure leaves no
// file, and an older file of that name is replaced only by a complete new one.
//
// Concrete file bodies derive from this class. File access goes through Sys().
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <string>
#include <vector>

#include "common/ABody.h"

namespace KorvaneCommon {

class AFileBody : public ABody {
public:
    static constexpr uint32_t kMaxHeaderSize = 200;
    static constexpr uint32_t kMinBufferSize = 4096;

    const std::string& fileName() const { return m_fileName; }
    int32_t fileSize() const { return m_fileSize; }
    const std::string& localPath() const { return m_localPath; }
    const std::string& targetDirectory() const { return m_targetDirectory; }
    // The directory received files go to; a missing trailing "/" is supplied.
    void setTargetDirectory(std::string directory);
    const std::string& forcedName() const { return m_forcedName; }
    void setForcedName(std::string name) { m_forcedName = std::move(name); }

    // Header payload: the name, then the size.
    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;
    // The header (without the file) may take at most 200 bytes.
    void CheckMessageSize(uint32_t size) const override;

    // Returns 4 + header + file size.
    int64_t Send(CSocket& socket) const override;
    // Returns 4 + header + file size.
    int64_t Recv(CSocket& socket) override;
    // Stores the file under `name` unless it is empty, then Recv.
    int64_t Recv(const std::string& name, CSocket& socket);
    // Reads the whole body like Recv but keeps none of the file: for a request refused
    // after its header, so that the stream (and an encrypted channel's cipher) stays in
    // step for the error reply. Returns 4 + header + file size.
    int64_t Discard(CSocket& socket);

    // A plain file name a peer may choose: not empty, not "." and free of "/", "\",
    // ".." and NUL.
    static bool IsAcceptableName(const std::string& name);

protected:
    // For sending the file at localPath; measures it now.
    AFileBody(int32_t bodyType, const std::string& localPath);
    // For receiving; give it a target directory before Recv.
    explicit AFileBody(int32_t bodyType) : ABody(bodyType) {}

private:
    // Reads and checks the framed header into `buffer` (sized max(header, 4096));
    // returns the header size.
    uint32_t RecvHeader(CSocket& socket, std::vector<uint8_t>& buffer);

    std::string m_fileName;
    int32_t m_fileSize = 0;
    std::string m_localPath;
    std::string m_targetDirectory;
    std::string m_forcedName;
};

}  // namespace KorvaneCommon
