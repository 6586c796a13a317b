/*
 * Keeps the upload area within its configured size and entry limits. Run walks the area through
 * Walk, deletes abandoned upload temporaries recognised by IsPartialFileName, and sums the sizes
 * of the remaining entries. When a limit is reached, it sorts them by OrderKey and unlinks them
 * from the front until both counts are below their limits. It then prunes subdirectories left
 * empty with RemoveEmptySubdirectories. All file-system calls go through Sys().
 */
#include "server/tasks/UploadFileMaintThread.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include "common/CConfiguration.h"
#include "common/CPartialFile.h"
#include "common/SystemCalls.h"
#include "server/handlers/CFileUploadProtocolHandler.h"

using KorvaneCommon::Sys;

namespace KorvaneConsole {
namespace {

constexpr int64_t kMegabyte = 1048576;

// The names in a directory other than "." and ".."; none when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& directory) {
    std::vector<std::string> names;
    DIR* stream = Sys().opendir(directory.c_str());
    if (stream == nullptr) return names;
    while (const dirent* entry = Sys().readdir(stream)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    Sys().closedir(stream);
    return names;
}

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string BaseName(const std::string& path) {
    // Without a '/' the rfind gives npos, and npos + 1 wraps to 0, so the whole string is
    // returned.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

std::string UploadFileMaintThread::Entry::OrderKey() const {
    const time_t seconds = static_cast<time_t>(lastWrite);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    // The date fields have fixed width, so text order matches time order. The size is not
    // zero-padded, so at equal seconds it sorts as text: "_10_" comes before "_9_".
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d_%lld_", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(size));
    return stamp + path;
}

bool UploadFileMaintThread::IsPartialFileName(const std::string& name) {
    // "." + final name + ".part-" + pid + "-" + sequence
    const size_t marker = name.rfind(KorvaneCommon::CPartialFile::kMarker);
    // The marker must start at index 2 or later, leaving at least one character of the final name
    // after the leading dot.
    if (name.empty() || name[0] != '.' || marker == std::string::npos || marker < 2) return false;
    const std::string suffix =
        name.substr(marker + std::char_traits<char>::length(KorvaneCommon::CPartialFile::kMarker));
    const size_t dash = suffix.find('-');
    // Both sides of the first dash must be non-empty digit runs, as in "." + "a" + marker +
    // "12-3".
    return dash != std::string::npos && IsDigits(suffix.substr(0, dash)) && IsDigits(suffix.substr(dash + 1));
}

std::vector<UploadFileMaintThread::Entry> UploadFileMaintThread::Walk(const std::string& directory) {
    std::vector<Entry> entries;
    for (const std::string& name : ListDirectory(directory)) {
        Entry entry;
        // The directory is expected to end with '/', since names are appended directly; the
        // recursion below adds one.
        entry.path = directory + name;
        struct stat info {};
        // lstat does not follow links, so a symbolic link to a directory is a plain entry and is
        // not descended into.
        if (Sys().lstat(entry.path.c_str(), &info) != 0) continue;  // gone meanwhile
        entry.lastWrite = info.st_mtime;
        entry.directory = S_ISDIR(info.st_mode);
        entry.size = entry.directory ? 0 : info.st_size;
        entries.push_back(entry);
        if (entry.directory) {
            std::vector<Entry> inner = Walk(entry.path + "/");
            entries.insert(entries.end(), std::make_move_iterator(inner.begin()),
                           std::make_move_iterator(inner.end()));
        }
    }
    return entries;
}

bool UploadFileMaintThread::RemoveEmptySubdirectories(const std::string& directory) {
    bool empty = true;
    for (const std::string& name : ListDirectory(directory)) {
        const std::string path = directory + name;
        struct stat info {};
        const bool removed = Sys().lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                             RemoveEmptySubdirectories(path + "/") && Sys().rmdir(path.c_str()) == 0;
        if (!removed) empty = false;
    }
    return empty;
}

int32_t UploadFileMaintThread::Run(int64_t now) {
    CConfiguration& configuration = m_context.Configuration();
    const int32_t sizeLimitMegabytes = configuration.UploadSizeLimit();
    const int32_t fileLimit = configuration.UploadFileLimit();
    // With both limits negative the area is not walked at all, so abandoned temporaries also stay.
    if (sizeLimitMegabytes < 0 && fileLimit < 0) return 0;
    const int64_t sizeLimit =
        sizeLimitMegabytes < 0 ? std::numeric_limits<int64_t>::max() : sizeLimitMegabytes * kMegabyte;
    const int64_t countLimit = fileLimit < 0 ? std::numeric_limits<int64_t>::max() : fileLimit;

    const std::string area = CFileUploadProtocolHandler::UploadDirectory(configuration);
    std::vector<std::pair<std::string, Entry>> ordered;  // (order key, entry)
    int64_t total = 0;
    for (Entry& entry : Walk(area)) {
        // Abandoned temporaries are deleted whatever the limits and are not counted in the totals.
        if (!entry.directory && now - entry.lastWrite > kAbandonedPartialAge &&
            IsPartialFileName(BaseName(entry.path))) {
            Sys().unlink(entry.path.c_str());
            continue;
        }
        total += entry.size;
        std::string key = entry.OrderKey();
        ordered.emplace_back(std::move(key), std::move(entry));
    }
    int64_t count = static_cast<int64_t>(ordered.size());
    // The comparisons are strict: with a file limit of 100 and 103 entries, four are deleted,
    // leaving 99. A limit of 0 deletes every entry.
    const auto withinLimits = [&] { return total < sizeLimit && count < countLimit; };
    if (!withinLimits()) {
        std::sort(ordered.begin(), ordered.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [key, entry] : ordered) {
            if (withinLimits()) break;
            // A directory is not deleted here (it goes below once empty); a file in use
            // stays. Either way the entry counts as gone for this pass.
            Sys().unlink(entry.path.c_str());
            total -= entry.size;
            --count;
        }
    }
    // This runs on every pass that walked the area, whether or not anything was deleted.
    RemoveEmptySubdirectories(area);
    return 0;
}

}  // namespace KorvaneConsole
