// ChildProcess: runs a program with arguments and environment changes, feeds its
// standard input and collects its standard output, for tests of the real executables.
//
// Thread-safety: one owner.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace KorvaneTest {

class ChildProcess {
public:
    // environment: variables to set (a value) or remove (nullopt) in the child.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void Write(const std::string& input);
    void CloseInput();
    // Reads output until it contains text; false at the end of output without it.
    bool ReadUntil(const std::string& text);
    void Signal(int signalNumber);
    // Closes the input, reads the rest of the output and returns the exit code (or
    // 128 + the signal number when a signal ended it).
    int Wait();
    const std::string& output() const { return m_output; }

private:
    bool ReadSome();

    pid_t m_pid = -1;
    int m_input = -1;
    int m_outputFd = -1;
    std::string m_output;
    std::optional<int> m_exitCode;
};

// Runs the program to its end with the input; returns the exit code and output.
struct ChildResult {
    int exitCode;
    std::string output;
};
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::optional<std::string>>& environment = {},
                     const std::string& input = "");

}  // namespace KorvaneTest
