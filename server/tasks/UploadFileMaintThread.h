// UploadFileMaintThread: the hourly upkeep of the upload area (<InstallPath>/Upload/),
// run by the scheduler, so that uploads cannot fill the disk.
//
// A pass reads the limits UploadSizeLimit (megabytes) and UploadFileLimit (entries).
// With both negative it does nothing. Otherwise it walks the area (files and
// subdirectories alike are entries; a subdirectory's own size counts as 0, its contents
// count on their own), deletes the temporaries of uploads that were cut off more than
// an hour ago, and, when the total size or the number of entries is not below its
// limit, deletes entries oldest first (last-write second, then size text, then path)
// until both are below. A negative limit puts no bound on its count; the other still
// applies. Deletion failures are ignored (the entry counts as gone for this pass).
// Finally every subdirectory that holds nothing but empty subdirectories is removed;
// the area itself stays. Symbolic links are entries of their own, never followed.
//
// File-system access goes through Sys().
//
// Thread-safety: Run is called by the scheduler's thread only. Uploads may write into
// the area meanwhile: a file may be deleted while its upload is being written, which then
// fails that upload.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/Runnable.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

class UploadFileMaintThread : public Runnable {
public:
    static constexpr int32_t kPeriod = 3600;  // seconds
    // Temporaries of an upload untouched for this long belong to no running transfer.
    static constexpr int64_t kAbandonedPartialAge = 3600;  // seconds

    struct Entry {
        std::string path;
        int64_t lastWrite = 0;  // seconds since 1970
        int64_t size = 0;
        bool directory = false;
        // "%04d%02d%02d%02d%02d%02d_%lld_%s": last write (UTC), size, path; sorts oldest first.
        std::string OrderKey() const;
    };

    explicit UploadFileMaintThread(const HandlerContext& context) : m_context(context) {}

    int32_t Run(int64_t now) override;
    const char* Name() const override { return "UploadFileMaintThread"; }

    // Every entry below the directory, depth first.
    static std::vector<Entry> Walk(const std::string& directory);
    // Removes the subdirectories of `directory` that hold nothing but empty
    // subdirectories; true when `directory` is then empty.
    static bool RemoveEmptySubdirectories(const std::string& directory);
    // Whether a file name is that of an upload's temporary (CPartialFile).
    static bool IsPartialFileName(const std::string& name);

private:
    HandlerContext m_context;
};

}  // namespace KorvaneConsole
