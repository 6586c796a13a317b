// CPartialFile: writes a file that appears under its final name only when complete.
// The bytes go to a hidden temporary beside the final path ("." + name + ".part-<pid>-<n>"
// in the same directory, so the final rename is atomic); Commit flushes, closes and
// renames it. A partial file that is not committed is closed and deleted when the object
// goes, so a failed transfer never leaves a half-written file, and an older file of the
// same name stays intact until the new one is complete.
//
// Operations report failure as false with errno set; callers throw their own messages.
// All file access goes through Sys().
//
// Thread-safety: one owner thread; temporary names are unique across threads.
#pragma once

#include <cstddef>
#include <string>

namespace KorvaneCommon {

class CPartialFile {
public:
    // The temporaries carry this marker, so that maintenance can recognise leftovers of
    // a process that died mid-transfer.
    static constexpr const char* kMarker = ".part-";

    explicit CPartialFile(std::string finalPath);
    ~CPartialFile();
    CPartialFile(const CPartialFile&) = delete;
    CPartialFile& operator=(const CPartialFile&) = delete;

    bool Create();
    // Writes all bytes (retrying short writes).
    bool Write(const void* data, size_t length);
    // Flushes, closes and renames onto the final path.
    bool Commit();

    const std::string& finalPath() const { return m_finalPath; }
    const std::string& temporaryPath() const { return m_temporaryPath; }

private:
    void Discard();

    std::string m_finalPath;
    std::string m_temporaryPath;
    int m_descriptor = -1;
    bool m_created = false;
};

}  // namespace KorvaneCommon
