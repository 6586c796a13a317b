#include "tests/support/RecordingPrograms.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/TempDir.h"

namespace KorvaneTest {

namespace {
constexpr const char* kPrograms[] = {"Stowmere.exe", "Quickel.exe", "Rostrel.exe"};
}  // namespace

RecordingPrograms::RecordingPrograms(const std::string& directory) : m_directory(directory) {
    const std::string pipe = directory + "/runs";
    ::unlink(pipe.c_str());
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + pipe);
    // The reader is opened first, because a non-blocking write-only open of a FIFO fails while it
    // has no reader.
    m_reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // This writer is held open so the reader never sees end of file in the gaps between script
    // runs.
    m_keepOpen = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (m_reader < 0 || m_keepOpen < 0) throw std::runtime_error("open " + pipe);
    for (const char* program : kPrograms) {
        const std::string path = directory + "/" + program;
        // For example, Rostrel.exe run with x and y writes "Rostrel.exe|x|y|fds:" followed by its
        // descriptor numbers, separated by spaces.
        WriteFile(path,
                  "#!/bin/sh\n"
                  "fds=$(ls /proc/$$/fd | tr '\\n' ' ')\n"
                  "line=$(basename \"$0\")\n"
                  "for a in \"$@\"; do line=\"$line|$a\"; done\n"
                  "printf '%s|fds:%s\\n' \"$line\" \"$fds\" > \"$(dirname \"$0\")/runs\"\n");
        ::chmod(path.c_str(), 0700);
    }
}

RecordingPrograms::~RecordingPrograms() {
    ::close(m_reader);
    ::close(m_keepOpen);
    for (const char* program : kPrograms) ::unlink((m_directory + "/" + program).c_str());
    ::unlink((m_directory + "/runs").c_str());
}

void RecordingPrograms::Remove(const std::string& program) {
    ::unlink((m_directory + "/" + program).c_str());
}

std::optional<std::string> RecordingPrograms::NextRun(int limitMilliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMilliseconds);
    size_t lineEnd;
    // A single read may bring part of a line or several lines, so reading continues until a whole
    // line is pending.
    while ((lineEnd = m_pending.find('\n')) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd ready{m_reader, POLLIN, 0};
        // The remaining time is recomputed before each poll, so the total wait stays within
        // limitMilliseconds.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1) return std::nullopt;
        char buffer[512];
        const ssize_t n = ::read(m_reader, buffer, sizeof buffer);
        if (n > 0) m_pending.append(buffer, static_cast<size_t>(n));
    }
    std::string line = m_pending.substr(0, lineEnd);
    m_pending.erase(0, lineEnd + 1);
    // rfind picks the marker that the script appends last, even if an argument also contains
    // "|fds:".
    const size_t fds = line.rfind("|fds:");
    m_descriptors = fds == std::string::npos ? "" : line.substr(fds + 5);
    // Returns the name and arguments without the descriptor part, which was stored in
    // m_descriptors just above.
    return fds == std::string::npos ? line : line.substr(0, fds);
}

}  // namespace KorvaneTest
