// CReadOnlyFile: a file descriptor opened for reading and closed when the object goes,
// for the file bodies that stream a file from disk. All file access goes through Sys().
//
// Thread-safety: one owner thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SystemCalls.h"

namespace KorvaneCommon {

class CReadOnlyFile {
public:
    // Check valid(); errno tells why it is not.
    explicit CReadOnlyFile(const std::string& path)
        : m_descriptor(Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0)) {}
    ~CReadOnlyFile() {
        if (m_descriptor >= 0) Sys().close(m_descriptor);
    }
    CReadOnlyFile(const CReadOnlyFile&) = delete;
    CReadOnlyFile& operator=(const CReadOnlyFile&) = delete;

    bool valid() const { return m_descriptor >= 0; }
    int descriptor() const { return m_descriptor; }

    // Fills the buffer unless the file ends or fails first; returns the bytes read. After a
    // short count errno is 0 at the end of the file, else the read's error.
    size_t ReadFull(void* buffer, size_t length) {
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = Sys().read(m_descriptor, bytes + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return done;
            if (n == 0) {
                errno = 0;
                return done;
            }
            done += static_cast<size_t>(n);
        }
        return done;
    }

private:
    int m_descriptor;
};

}  // namespace KorvaneCommon
