// RecordingPrograms: shell scripts standing in for the sibling programs (Stowmere.exe,
// Quickel.exe, Rostrel.exe) in an install directory. Each run writes one line to a named
// pipe in that directory: its file name, each argument after a '|', and "|fds:" with the
// descriptors it holds open. The test reads the lines as the programs run, so it waits
// for the run itself rather than for a time.
//
// Thread-safety: one test thread.
#pragma once

#include <optional>
#include <string>

namespace KorvaneTest {

class RecordingPrograms {
public:
    // Stand-ins for the three programs in the directory.
    explicit RecordingPrograms(const std::string& directory);
    ~RecordingPrograms();
    RecordingPrograms(const RecordingPrograms&) = delete;
    RecordingPrograms& operator=(const RecordingPrograms&) = delete;

    // The next line a program wrote, without its "|fds:..." part (see Descriptors), or
    // nothing when none came within the limit (a safety net: tests only ask for runs
    // that must come).
    std::optional<std::string> NextRun(int limitMilliseconds = 20000);
    // The descriptor list of the last line read, as "0 1 2 ...".
    const std::string& Descriptors() const { return m_descriptors; }
    // Removes one program, so that starting it fails.
    void Remove(const std::string& program);

private:
    std::string m_directory;
    int m_reader = -1;
    int m_keepOpen = -1;  // a writer of our own: the pipe never reports the end
    std::string m_pending;
    std::string m_descriptors;
};

}  // namespace KorvaneTest
