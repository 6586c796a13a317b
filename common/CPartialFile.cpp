/*
 * Writes a file under a hidden temporary name in the target's directory, and renames it over the
 * final path only after a successful fsync and close. Whatever was not committed is discarded on
 * destruction: the descriptor is closed and the temporary unlinked, with errno kept so callers
 * still see the original failure.
 */
#include "common/CPartialFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/SystemCalls.h"

namespace KorvaneCommon {

namespace {
std::atomic<unsigned> g_sequence{0};
}

CPartialFile::CPartialFile(std::string finalPath) : m_finalPath(std::move(finalPath)) {
    const size_t slash = m_finalPath.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string() : m_finalPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? m_finalPath : m_finalPath.substr(slash + 1);
    // Example: "/var/mail/a.txt" in process 42 with counter 0 gives "/var/mail/.a.txt.part-42-0";
    // the process-wide atomic counter keeps names of one process distinct.
    m_temporaryPath = directory + "." + name + kMarker + std::to_string(::getpid()) + "-" +
                      std::to_string(g_sequence.fetch_add(1));
}

CPartialFile::~CPartialFile() {
    Discard();
}

bool CPartialFile::Create() {
    // O_EXCL makes Create fail rather than reuse an existing file at the temporary path.
    m_descriptor =
        Sys().open(m_temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0666);
    m_created = m_descriptor >= 0;
    return m_created;
}

bool CPartialFile::Write(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = Sys().write(m_descriptor, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so ENOSPC is supplied for the caller to report.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool CPartialFile::Commit() {
    if (Sys().fsync(m_descriptor) != 0) return false;
    const int descriptor = m_descriptor;
    m_descriptor = -1;
    if (Sys().close(descriptor) != 0) return false;
    if (Sys().rename(m_temporaryPath.c_str(), m_finalPath.c_str()) != 0) return false;
    m_created = false;
    return true;
}

void CPartialFile::Discard() {
    const int saved = errno;  // callers read errno after a failure that led here
    if (m_descriptor >= 0) Sys().close(m_descriptor);
    m_descriptor = -1;
    if (m_created) Sys().unlink(m_temporaryPath.c_str());
    m_created = false;
    errno = saved;
}

}  // namespace KorvaneCommon
