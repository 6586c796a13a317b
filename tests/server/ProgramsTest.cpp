// The built programs end to end: dravenor in its console mode on a temporary install
// directory, and the korvane-agent tool against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CSocket.h"
#include "tests/support/ProtocolTexts.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

// Declared for the Program constructor, which copies the test process's environment into the
// child's.
extern char** environ;

namespace {

using KorvaneTest::TempDir;

// The result of a run that was waited for; exitCode is -1 when the program ended without a normal
// exit, for example by a signal.
struct Finished {
    int exitCode;
    std::string output;  // standard output and standard error together
};

// A program started with its own configuration store, its standard input from a pipe
// and its output into a pipe.
class Program {
public:
    // The pipes are close-on-exec so the test's ends do not stay open in the child; dup2 gives the
    // child descriptors 0, 1 and 2 as fresh copies without that flag. Descriptors 1 and 2 share
    // one pipe, so both streams land in one text in the order they were written.
    Program(const std::vector<std::string>& argv, const std::string& configPath) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // KORVANE_CONFIG goes first and every inherited KORVANE_CONFIG entry is skipped, so the
        // child sees only the given store path.
        std::vector<std::string> env{"KORVANE_CONFIG=" + configPath};
        for (char** e = environ; *e; ++e) {
            if (std::string(*e).rfind("KORVANE_CONFIG=", 0) != 0) env.emplace_back(*e);
        }
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        // posix_spawn takes args[0] as a path and does not search PATH; the strings behind args
        // and envp live in argv and env until this call returns.
        const int failed = posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends here; without closing out[1], a read would never see
        // the end of output after the program exits.
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        if (failed != 0) throw std::runtime_error("spawn " + argv[0]);
    }
    // Kills and reaps a program that Wait was not called for, so a failed test leaves no process
    // behind.
    ~Program() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdin >= 0) close(m_stdin);
        close(m_stdout);
    }

    // ASSERT_EQ inside a void helper ends only this call, while still marking the test as failed.
    void Write(const std::string& text) {
        ASSERT_EQ(write(m_stdin, text.data(), text.size()), ssize_t(text.size()));
    }
    // Reads until the text appeared or the output ended; true when it appeared.
    bool ReadUntil(const std::string& text) {
        // Searches all output gathered so far, so text split across two reads is still found; each
        // read blocks until the program writes or closes its output.
        while (m_output.find(text) == std::string::npos) {
            if (!ReadSome()) return false;
        }
        return true;
    }
    Finished Wait() {
        // Closing standard input first gives the program end of input; output is read to its end
        // before waitpid, so a program blocked on a full pipe can still finish.
        close(m_stdin);
        m_stdin = -1;
        while (ReadSome()) {
        }
        int status = 0;
        waitpid(m_pid, &status, 0);
        // Setting m_pid to -1 keeps the destructor from killing a pid that was already reaped.
        m_pid = -1;
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, m_output};
    }

private:
    bool ReadSome() {
        char buffer[4096];
        const ssize_t n = read(m_stdout, buffer, sizeof buffer);
        // Zero means end of output and a negative value a read error; both end the reading.
        if (n <= 0) return false;
        m_output.append(buffer, size_t(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_output;
};

// The program gets no input, because Wait closes its standard input at once.
Finished RunProgram(const std::vector<std::string>& argv, const std::string& configPath) {
    return Program(argv, configPath).Wait();
}

// An install directory with its configuration store and key pair.
struct Installation {
    // The store is written first because the -keys run reads InstallPath from it; the test later
    // reads the key pair's publickey file from dir.
    explicit Installation(uint16_t port) {
        SetPort(port);
        const Finished keys = RunProgram({DRAVENOR_BINARY, "-keys"}, config);
        EXPECT_EQ(keys.exitCode, 0) << keys.output;
    }
    // Rewrites the whole store, so InstallPath and ServerThreads=2 are written again with each new
    // port.
    void SetPort(uint16_t port) {
        KorvaneTest::WriteFile(config, "InstallPath=" + dir.path() + "\nServerPort=" + std::to_string(port) +
                                           "\nServerThreads=2\n");
    }
    // dir is declared before config so it is built first; config's initializer uses it.
    TempDir dir;
    std::string config = dir / "KorvaneConsole.conf";
};

// A port nothing listens on right now.
uint16_t FreePort() {
    // Listening on port 0 lets the system choose a free port, but it is free only at this moment,
    // hence the retries in StartConsoleServer.
    KorvaneCommon::CSocket probe;
    probe.Listen(0);
    return probe.LocalPort();
}

// Starts the console server on a port that was free a moment ago. Another test process may
// bind it first; a start that finds the port in use tries another.
std::unique_ptr<Program> StartConsoleServer(Installation& install, uint16_t& port) {
    // Each attempt picks a new port, rewrites the store and starts -exe. The console prompt in the
    // output means the server runs, and port tells the caller which port it got.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        install.SetPort(port);
        auto server =
            std::make_unique<Program>(std::vector<std::string>{DRAVENOR_BINARY, "-exe"}, install.config);
        if (server->ReadUntil("Enter 'exit'")) return server;
        const Finished failed = server->Wait();
        // Only a listen error with EADDRINUSE in the output is retried; any other end of the
        // program fails the test at once.
        if (failed.output.find("status=" + std::to_string(EADDRINUSE)) == std::string::npos) {
            ADD_FAILURE() << failed.output;
            return nullptr;
        }
    }
    ADD_FAILURE() << "no free port found";
    return nullptr;
}

// A socket of the test holds the port, so the server's listen fails and the process exit code is
// the listen status.
TEST(Programs, PortInUseEndsTheConsoleWithTheListenError) {
    KorvaneCommon::CSocket occupant;
    occupant.Listen(0);
    Installation install(occupant.LocalPort());
    const Finished run = RunProgram({DRAVENOR_BINARY, "-exe"}, install.config);
    EXPECT_EQ(run.exitCode, EADDRINUSE);
    EXPECT_NE(run.output.find("Error while starting the server. status=" + std::to_string(EADDRINUSE) +
                              " specificError=0\nServer is terminating."),
              std::string::npos)
        << run.output;
}

TEST(Programs, AgentToolAgainstTheRunningServer) {
    Installation install(0);
    uint16_t port = 0;
    const std::unique_ptr<Program> server = StartConsoleServer(install, port);
    ASSERT_TRUE(server);
    const std::string portText = std::to_string(port);
    const std::string fetched = install.dir / "fetched";
    TempDir other;
    const std::string otherConfig = other / "KorvaneConsole.conf";
    KorvaneTest::WriteFile(otherConfig, "InstallPath=" + other.path() + "\n");
    // A second installation with its own key pair supplies a public key that is not the running
    // server's.
    ASSERT_EQ(RunProgram({DRAVENOR_BINARY, "-keys"}, otherConfig).exitCode, 0);
    // This store file is never written, so the agent runs with KORVANE_CONFIG naming a missing
    // file.
    const std::string none = other / "absent.conf";
    const KorvaneTest::RefusingPort refusing;

    // pubkey stores the server's key in fetched; comparing it with the installation's publickey
    // file shows it is the same key.
    const Finished pubkey =
        RunProgram({KORVANE_AGENT_PROGRAM, "pubkey", "127.0.0.1", portText, fetched}, none);
    EXPECT_EQ(pubkey.exitCode, 0) << pubkey.output;
    EXPECT_EQ(KorvaneTest::ReadFile(fetched), KorvaneTest::ReadFile(install.dir / "publickey"));

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
    };
    // In these cases, exit 0 is success, 3 an error reply from the server, 2 a failed connection
    // or identity check, and 1 a bad argument.
    const Case cases[] = {
        {{"handshake", "127.0.0.1", portText, fetched, "2"}, 0, "connection 2: session"},
        {{"send", "127.0.0.1", portText, fetched, "112", "-", "--agent-id", "7"},
         0,
         "reply header: version 4, AgentId 7, AgentPackageType 0, InstallTypeId 0, body type 300"},
        {{"send", "127.0.0.1", portText, "-", "100", "-", "--plain"},
         3,
         "error reply 0: " + KorvaneTest::NonSecuredRefusal(100)},
        {{"send", "127.0.0.1", portText, fetched, "119", "-"},
         3,
         "error reply 0: " + KorvaneTest::SecuredRefusal(119)},
        {{"handshake", "127.0.0.1", portText, other / "publickey"}, 2, "could not prove its identity"},
        {{"handshake", "127.0.0.1", std::to_string(refusing.port()), fetched},
         2,
         "cannot connect to 127.0.0.1:"},
        {{"send", "127.0.0.1", portText, fetched, "abc", "-"}, 1, "invalid body type: 'abc'"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{KORVANE_AGENT_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const Finished run = RunProgram(argv, none);
        // Attaches the agent's output to every failure in this iteration.
        SCOPED_TRACE(run.output);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_NE(run.output.find(c.output), std::string::npos);
    }

    // 'exit' on standard input stops the console; Wait then reads the rest of its output and reaps
    // it.
    server->Write("exit\n");
    const Finished stopped = server->Wait();
    EXPECT_EQ(stopped.exitCode, 0);
    EXPECT_NE(stopped.output.find("Stopping..."), std::string::npos);
}

}  // namespace
