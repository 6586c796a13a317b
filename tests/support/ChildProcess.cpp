/*
 * Starts a program with posix_spawn, wired through two pipes: one feeds its standard input and the
 * other collects its standard output. The child's environment is the parent's, with entries named
 * in the map replaced or removed. Write, ReadUntil and Wait all work on these pipes. Wait closes
 * the input, drains the output to end of file and reaps the child, caching the exit code in
 * m_exitCode so that later calls and the destructor do not reap it twice. The destructor kills any
 * child that has not been waited for.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace KorvaneTest {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::optional<std::string>>& environment) {
    std::vector<std::string> env;
    // Every inherited entry whose name the map mentions is dropped, whether the map replaces or
    // removes it. For example, {"HOME": nullopt} leaves HOME out entirely.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (environment.count(name) == 0) env.push_back(entry);
    }
    for (const auto& [name, value] : environment)
        if (value) env.push_back(name + "=" + *value);
    std::vector<char*> envp;
    // These pointers point into the strings in env and args, which must stay alive until
    // posix_spawn returns.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, which keeps only the dup2 copies.
    // Otherwise the child would hold the write end of its own input and never see end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends, so that the output pipe reaches end of file once the
    // child exits.
    close(in[0]);
    close(out[1]);
    m_input = in[1];
    m_outputFd = out[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed for " + program);
    // Ignoring SIGPIPE for the whole process lets a write to an exited child fail inside Write
    // instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    if (!m_exitCode && m_pid > 0) {
        kill(m_pid, SIGKILL);
        Wait();
    }
    if (m_input >= 0) close(m_input);
    if (m_outputFd >= 0) close(m_outputFd);
}

void ChildProcess::Write(const std::string& input) {
    size_t done = 0;
    while (done < input.size()) {
        const ssize_t n = write(m_input, input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write error or a zero-byte write stops silently, and the rest of the input is dropped.
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

void ChildProcess::CloseInput() {
    if (m_input >= 0) close(m_input);
    m_input = -1;
}

bool ChildProcess::ReadSome() {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(m_outputFd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and read errors both end reading.
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<size_t>(n));
        return true;
    }
}

bool ChildProcess::ReadUntil(const std::string& text) {
    while (m_output.find(text) == std::string::npos)
        if (!ReadSome()) return false;
    return true;
}

void ChildProcess::Signal(int signalNumber) {
    kill(m_pid, signalNumber);
}

int ChildProcess::Wait() {
    if (m_exitCode) return *m_exitCode;
    CloseInput();
    // The output is drained before waitpid, so a child blocked on a full output pipe can still
    // finish.
    while (ReadSome()) {
    }
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal maps to 128 plus the signal number; for example, SIGKILL (9) gives
    // 137.
    m_exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *m_exitCode;
}

ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::optional<std::string>>& environment,
                     const std::string& input) {
    ChildProcess child(program, arguments, environment);
    child.Write(input);
    const int code = child.Wait();
    return {code, child.output()};
}

}  // namespace KorvaneTest
