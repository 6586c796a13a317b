// CTclFilesResponse: the reply that carries a set of rule files: an 8-byte header (file
// count and a flag whose meaning the sending handler defines, each 32-bit big-endian),
// then each file in the CTclFile wire form. There is no body length in front.
//
// Received files are created through the response's file factory (CTclMemoryFile by
// default) one by one as they arrive, so an announced count alone allocates nothing; a
// negative count is refused.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/ABody.h"
#include "common/CTclFile.h"

namespace KorvaneCommon {

class CTclFilesResponse : public ABody {
public:
    static constexpr int32_t kBodyType = 211;
    using FileFactory = std::function<std::unique_ptr<CTclFile>()>;

    explicit CTclFilesResponse(int32_t bodyType = kBodyType, bool flag = false);

    bool flag() const { return m_flag; }
    void setFlag(bool flag) { m_flag = flag; }
    int32_t count() const { return static_cast<int32_t>(m_files.size()); }
    const std::vector<std::unique_ptr<CTclFile>>& files() const { return m_files; }
    void AddFile(std::unique_ptr<CTclFile> file) { m_files.push_back(std::move(file)); }
    void setFileFactory(FileFactory factory) { m_factory = std::move(factory); }

    // The 8-byte header.
    uint32_t PayloadSize() const override { return 8; }
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

    // Both return the file count.
    int64_t Send(CSocket& socket) const override;
    int64_t Recv(CSocket& socket) override;

private:
    bool m_flag;
    int32_t m_receivedCount = 0;
    std::vector<std::unique_ptr<CTclFile>> m_files;
    FileFactory m_factory;
};

}  // namespace KorvaneCommon
