/*
 * Runs the server binary as a child process and checks what it does at its entry point: console
 * commands, the usage text, start failures and their exit statuses, key files, service-manager
 * notifications and the service unit file. Each fixture test gets its own temporary install
 * directory and configuration file, and the child finds that file through KORVANE_CONFIG in the
 * environment that Environment builds. Results are judged by exact console output, exit codes and
 * fragments of the log under the install directory. The UnitFile tests call the installer
 * functions inside this test process instead.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/ServiceInstaller.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TempDir.h"

using KorvaneTest::ChildProcess;
using KorvaneTest::ReadFile;
using KorvaneTest::RunChild;
using KorvaneTest::TempDir;

namespace {

// Printed once after Starting... and again after each read line that does not stop the server.
const std::string kPrompt = "Enter 'exit' to stop the server, 'help' to get command list.\n";
const std::string kHelp = "exit     - Terminates the server gracefully.\nhelp     - Command list.\n\n";
// The whole output expected for any argument list other than no options or exactly one recognised
// option; it comes with exit code 0.
const std::string kUsage =
    "usage: Dravenor [options]\n\t-exe         run the server as executable.\n\t-keys        generate new "
    "private "
    "and public keys.\n\t-install     install the server service.\n\t-uninstall   uninstall the server "
    "service.\n";

// A private install directory and a configuration store pointing at it.
class InstallFixture : public ::testing::Test {
protected:
    // The server listens on a free port and finds its key pair in the install directory.
    void SetUp() override {
        // StartupProblemsAreNamedOnTheConsole calls SetUp again for each case, so this overwrites
        // whatever configuration an earlier case wrote.
        KorvaneTest::WriteFile(m_config, "InstallPath=" + m_dir.path() + "/\nServerPort=0\n");
        // Copies the shared test key pair in, so each run starts with a private key present; tests
        // that want it missing or unreadable change this copy afterwards.
        KorvaneTest::WriteFile(m_dir / "privatekey", ReadFile(KorvaneTest::SeccomKeys().privateKey));
        KorvaneTest::WriteFile(m_dir / "publickey", ReadFile(KorvaneTest::SeccomKeys().publicKey));
    }
    std::map<std::string, std::optional<std::string>> Environment() const {
        // NOTIFY_SOCKET is listed with no value here; the notify-socket test replaces it with a
        // real path.
        return {{"KORVANE_CONFIG", m_config}, {"NOTIFY_SOCKET", std::nullopt}};
    }
    // Reads the whole file on each call, so a check sees every earlier run in the same test unless
    // the log was removed first.
    std::string LogText() const { return ReadFile(m_dir / "logs/KorvaneServer.log"); }

    TempDir m_dir;
    // Built from m_dir, so m_dir must stay declared above it: members are initialised in
    // declaration order.
    const std::string m_config = m_dir / "KorvaneConsole.conf";
};

// Each case starts a fresh server with its input on standard input; a command matches in any
// letter case, but only when the line holds nothing else.
TEST_F(InstallFixture, ConsoleCommands) {
    const std::string start = "Starting...\n" + kPrompt;
    const std::string stop = "Stopping...\n";
    // Lines are cut at 79 characters: with x79 + "exit", the 79 x's form one line that produces
    // "\n" and a prompt, and "exit" is then read as its own line; with x79 + "xexit", the leftover
    // "xexit" is one more unknown line and gives a second prompt.
    const std::string x79(79, 'x');
    // The last case shows that a final line with no line end still counts once the input ends.
    const struct {
        const char* what;
        std::string input;
        std::string output;
    } cases[] = {
        {"help in capitals, then exit", "HELP\nexit\n", start + kHelp + kPrompt + stop},
        {"exit in mixed case", "Exit\n", start + stop},
        {"exit with more text is no command", "exit now\nexit\n", start + kPrompt + stop},
        {"carriage return and line feed end one line", "help\r\nexit\r\n", start + kHelp + kPrompt + stop},
        {"a line is cut at 79 characters", x79 + "exit\n", start + "\n" + kPrompt + stop},
        {"the rest of a long line is the next line", x79 + "xexit\nexit\n",
         start + "\n" + kPrompt + kPrompt + stop},
        {"a last line without its line end", "help\nexit", start + kHelp + kPrompt + stop},
    };
    for (const auto& c : cases) {
        const auto result = RunChild(DRAVENOR_BINARY, {"-exe"}, Environment(), c.input);
        EXPECT_EQ(result.exitCode, 0) << c.what;
        EXPECT_EQ(result.output, c.output) << c.what;
    }
}

// Closing standard input does not stop the server; only the signal does, and SIGTERM and SIGINT
// both end it with status 0 and the same message.
TEST_F(InstallFixture, EndOfInputKeepsServingUntilSigterm) {
    for (const int signalNumber : {SIGTERM, SIGINT}) {
        ChildProcess server(DRAVENOR_BINARY, {"-exe"}, Environment());
        server.CloseInput();
        // Waiting for the prompt makes sure the signal arrives only after startup has finished.
        ASSERT_TRUE(server.ReadUntil(kPrompt)) << server.output();
        server.Signal(signalNumber);
        EXPECT_EQ(server.Wait(), 0);
        EXPECT_EQ(server.output(),
                  "Starting...\n" + kPrompt + "Stop has been requested by a thread.\nStopping...\n");
    }
}

TEST_F(InstallFixture, UnreachableDatabaseEndsTheStartWithStatus1065) {
    // The private cluster's second data source points at a port where nothing listens.
    KorvaneTest::WriteFile(m_config, ReadFile(m_config) + "korvane4=korvane4-refused\n");
    const auto result = RunChild(DRAVENOR_BINARY, {"-exe"}, Environment(), "exit\n");
    EXPECT_EQ(
        result.output,
        "Starting...\nError while starting the server. status=1065 specificError=0\nServer is terminating.");
    // A parent sees only the low eight bits of the status, so 1065 arrives as 1065 & 0xFF, which
    // is 41.
    EXPECT_EQ(result.exitCode, 1065 & 0xFF);
    EXPECT_NE(LogText().find("Database Connect\nDetails: "), std::string::npos) << LogText();
}

TEST_F(InstallFixture, UsageForAnythingElse) {
    // Options are matched exactly and case-sensitively; an empty string is an argument, not the
    // absence of one, and an extra argument after a valid option also gives the usage text.
    const std::vector<std::vector<std::string>> cases = {
        {"-EXE"}, {"-exe", "now"}, {"exe"}, {"-help"}, {""}, {"-keys", "-exe"},
    };
    for (const auto& arguments : cases) {
        const auto result = RunChild(DRAVENOR_BINARY, arguments, Environment(), "exit\n");
        EXPECT_EQ(result.exitCode, 0) << arguments[0];
        EXPECT_EQ(result.output, kUsage) << arguments[0];
    }
}

// With no arguments the program takes the service path; without a service manager it exits with
// 1063 % 256, which is 39, and prints nothing.
TEST_F(InstallFixture, ServiceModeWithoutServiceManager) {
    // Only the exact value 0 stops the failure from being logged: a missing policy, 0x0100 and an
    // unparsable value are all logged.
    const struct {
        const char* policy;
        bool logged;
    } cases[] = {
        {"", true}, {"ErrorPolicy=0\n", false}, {"ErrorPolicy=0x0100\n", true}, {"ErrorPolicy=bad\n", true}};
    for (const auto& c : cases) {
        // The log is deleted first, so each case sees only its own run.
        std::remove((m_dir / "logs/KorvaneServer.log").c_str());
        // Replaces the whole configuration, dropping ServerPort and keeping only InstallPath and
        // the policy under test.
        KorvaneTest::WriteFile(m_config, "InstallPath=" + m_dir.path() + "/\n" + c.policy);
        const auto result = RunChild(DRAVENOR_BINARY, {}, Environment());
        EXPECT_EQ(result.exitCode, 1063 % 256) << c.policy;
        EXPECT_EQ(result.output, "") << c.policy;
        EXPECT_EQ(
            LogText().find("Severity: Error\nSource: Agent Server\nmain: StartServiceCtrlDispatcher failed\n"
                           "--------------------------------------------------\n") != std::string::npos,
            c.logged)
            << c.policy << "; the logs directory is created when missing:\n"
            << LogText();
    }
}

TEST_F(InstallFixture, KeysAreWrittenIntoTheInstallDirectory) {
    std::remove((m_dir / "privatekey").c_str());
    std::remove((m_dir / "publickey").c_str());
    const auto result = RunChild(DRAVENOR_BINARY, {"-keys"}, Environment());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
    struct stat st {};
    ASSERT_EQ(stat((m_dir / "privatekey").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits; the private key must be readable and writable by
    // its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(KorvaneTest::FileExists(m_dir / "publickey"));
}

TEST_F(InstallFixture, KeyGenerationFailureIsLoggedWithSourceMain) {
    // A directory where the private key file should go cannot be written, even by root.
    std::remove((m_dir / "privatekey").c_str());
    ASSERT_EQ(mkdir((m_dir / "privatekey").c_str(), 0700), 0);
    const auto result = RunChild(DRAVENOR_BINARY, {"-keys"}, Environment());
    // The failure shows nothing on the console; its details are found only in the log.
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(LogText().find(
                  "Severity: Error\nSource: Agent Server\nOpen\nDetails: CSecuredSocket::ThrowException: "
                  "cannot open the specified key-file(s)."),
              std::string::npos)
        << LogText();
    // The record must also name main as its location.
    EXPECT_NE(LogText().find("\nLocation: main\n"), std::string::npos);
}

// The program's console (standard output and error together), run in the install
// directory, for the notes an administrator reads there.
KorvaneTest::ChildResult RunOnConsole(const std::string& directory, const std::string& option,
                                      const std::map<std::string, std::optional<std::string>>& environment,
                                      const std::string& input = "") {
    // The directory, binary and option arrive as $0, $1 and $2, so paths with spaces stay single
    // words; exec makes the exit code the server's own, and 2>&1 merges error output into the
    // captured text.
    return RunChild("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" \"$2\" 2>&1", directory, DRAVENOR_BINARY, option},
                    environment, input);
}

TEST_F(InstallFixture, StartupProblemsAreNamedOnTheConsole) {
    const std::string privateKey = m_dir / "privatekey";
    struct Case {
        const char* what;
        std::function<void(std::map<std::string, std::optional<std::string>>&)> setup;
        const char* option;
        int exitCode;
        std::vector<std::string> said;  // on the console, in this order
    } cases[] = {
        {"configuration read", [](auto&) {}, "-exe", 0, {"Configuration read from " + m_config + ".\n"}},
        {"configuration missing",
         [&](auto& environment) { environment["KORVANE_CONFIG"] = m_dir / "missing.conf"; },
         "-exe",
         -1,  // port 5000 may be anyone's: only the note matters
         {"Configuration file " + (m_dir / "missing.conf") +
          " could not be read (No such file or directory): the server runs on default settings.\n"}},
        {"private key readable by all", [&](auto&) { chmod(privateKey.c_str(), 0644); }, "-exe", 0,
         {"The private key file " + privateKey +
          " can be read by every user: allow only the server's account (chmod 600).\n"}},
        {"private key missing", [&](auto&) { std::remove(privateKey.c_str()); }, "-exe", 2,
         {"The server could not start. Open: CSecuredSocket::ThrowException: cannot open the specified "
          "key-file(s).\n" + privateKey + ": No such file or directory\n",
          "Error while starting the server. status=2 specificError=30\n"}},
        {"keys into a missing directory",
         [&](auto&) { KorvaneTest::WriteFile(m_config, "InstallPath=" + (m_dir / "absent") + "\n"); }, "-keys",
         255, {"The keys could not be written into " + (m_dir / "absent") + ": No such file or directory\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // SetUp restores the configuration and both keys after an earlier case removed or replaced
        // them; chmod then sets 0600 explicitly, so only the case that loosens the mode gets the
        // readable-key note.
        SetUp();  // a fresh install each time
        chmod(privateKey.c_str(), 0600);
        auto environment = Environment();
        c.setup(environment);
        const auto result = RunOnConsole(m_dir.path(), c.option, environment, "exit\n");
        // A negative exitCode skips the status check; the missing-configuration case uses it
        // because the default port may be taken.
        if (c.exitCode >= 0) {
            EXPECT_EQ(result.exitCode, c.exitCode);
        }
        // Each text is searched for from where the previous one was found, so the texts must
        // appear in the listed order; after one miss, at is npos and every later search fails too.
        size_t at = 0;
        for (const std::string& text : c.said) {
            at = result.output.find(text, at);
            EXPECT_NE(at, std::string::npos) << text << "\nin:\n" << result.output;
        }
    }
    // The notes are Warnings of the log as well.
    EXPECT_NE(LogText().find("Severity: Warning\nSource: Agent Server\nConfiguration read from " + m_config +
                             ".\nLocation: main\n"),
              std::string::npos)
        << LogText();
}

using KorvaneTest::NotifySocket;

TEST_F(InstallFixture, ServiceReportsItsStatesThroughTheNotifySocket) {
    const std::string path = m_dir / "notify";
    // Created before the child starts, so the socket is there when the service sends its first
    // state.
    NotifySocket manager(path);
    auto environment = Environment();
    environment["NOTIFY_SOCKET"] = path;
    ChildProcess service(DRAVENOR_BINARY, {}, environment);
    // The states must arrive in this order: starting with a timeout extension of 20000000
    // microseconds (20 seconds), ready, stopping with the same extension, then the final status.
    EXPECT_EQ(manager.Receive(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=20000000");
    EXPECT_EQ(manager.Receive(), "READY=1\nSTATUS=Running");
    service.Signal(SIGTERM);
    EXPECT_EQ(manager.Receive(), "STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=20000000");
    EXPECT_EQ(manager.Receive(), "STATUS=Stopped. exit code=0 specificError=0\nEXIT_STATUS=0");
    EXPECT_EQ(service.Wait(), 0);
    // Service mode writes nothing to the console.
    EXPECT_EQ(service.output(), "");
}

TEST_F(InstallFixture, UnitFileIsWrittenAndRemoved) {
    const std::string units = m_dir / "units";
    ASSERT_EQ(mkdir(units.c_str(), 0755), 0);
    auto environment = Environment();
    // Points unit installation at a directory inside the test's own install directory instead of
    // the system's unit directory.
    environment["KORVANE_SYSTEMD_DIR"] = units;
    const std::string unit = units + "/korvaneServer.service";
    const std::string installed =
        "Service install completed successfully.\nWarning: this may not be a complete install!\nYou may want "
        "to, "
        "prior to running the service:\n* change service properties\n* make sure registry entries exist\n* "
        "create "
        "ODBC DSN\n* create keys\nPlease consult the documentation or run the install program.\n";
    char real[4096];
    // The written unit must name the binary's absolute path with symbolic links resolved, which
    // realpath gives.
    ASSERT_NE(realpath(DRAVENOR_BINARY, real), nullptr);

    // The steps depend on each other: the second install finds the unit already there and reports
    // 17 but leaves it in place, the second uninstall finds nothing and reports 2, and every step
    // exits with 0.
    const struct {
        const char* argument;
        std::string output;
        bool unitAfter;
    } steps[] = {
        {"-install", installed, true},
        {"-install", "Couldn't create service. error: 17.\n", true},
        {"-uninstall", "Service uninstall completed successfully.\n", false},
        {"-uninstall", "Couldn't open service. error: 2.\n", false},
    };
    for (const auto& step : steps) {
        const auto result = RunChild(DRAVENOR_BINARY, {step.argument}, environment);
        EXPECT_EQ(result.exitCode, 0) << step.argument;
        EXPECT_EQ(result.output, step.output) << step.argument;
        EXPECT_EQ(KorvaneTest::FileExists(unit), step.unitAfter) << step.argument;
        if (step.unitAfter) {
            // The configured InstallPath is the install directory the unit names.
            EXPECT_EQ(ReadFile(unit), KorvaneConsole::UnitFileText(real, m_dir.path()));
            EXPECT_NE(ReadFile(unit).find("\nReadWritePaths=" + m_dir.path() + "\n"), std::string::npos);
        }
    }
    // A unit directory that does not exist makes both options fail with error 2 before any unit is
    // looked at.
    environment["KORVANE_SYSTEMD_DIR"] = m_dir / "missing";
    for (const char* argument : {"-install", "-uninstall"}) {
        const auto result = RunChild(DRAVENOR_BINARY, {argument}, environment);
        EXPECT_EQ(result.exitCode, 0) << argument;
        EXPECT_EQ(result.output, "Couldn't open service manager. error: 2.\n") << argument;
    }
}

// Makes the first readlink fail with EACCES, so the program's path cannot be found; the 13 that is
// printed is that EACCES code, and no unit is written.
TEST(UnitFile, UnknownProgramPathInstallsNothing) {
    TempDir units;
    ASSERT_EQ(setenv("KORVANE_SYSTEMD_DIR", units.path().c_str(), 1), 0);
    std::string output;
    bool installed = true;
    {
        // The failures last only for this block, which ends before unsetenv and the checks.
        KorvaneTest::FailingSystemCalls failing;
        failing.FailOn(KorvaneTest::FailingSystemCalls::Call::Readlink, 1, EACCES);
        ::testing::internal::CaptureStdout();
        installed = KorvaneConsole::InstallService();
        output = ::testing::internal::GetCapturedStdout();
    }
    // The variable was set for the whole test process, so it is removed again before any other
    // test runs.
    unsetenv("KORVANE_SYSTEMD_DIR");
    EXPECT_FALSE(installed);
    EXPECT_EQ(output, "Couldn't create service. error: 13.\n");
    EXPECT_FALSE(KorvaneTest::FileExists(units / "korvaneServer.service"));
}

// Paths without special characters are written unchanged; a space puts the whole path in double
// quotes, % and $ are doubled, and a double quote is escaped with a backslash inside quotes.
TEST(UnitFile, ExecStartIsEscapedForSystemd) {
    const struct {
        const char* path;
        const char* execStart;
    } cases[] = {
        {"/opt/korvane/dravenor", "/opt/korvane/dravenor"},
        {"/opt/Korvane Server/dravenor", "\"/opt/Korvane Server/dravenor\""},
        {"/opt/100%/dravenor", "/opt/100%%/dravenor"},
        {"/opt/$HOME/dravenor", "/opt/$$HOME/dravenor"},
        {"/opt/a\"b/dravenor", "\"/opt/a\\\"b/dravenor\""},
    };
    for (const auto& c : cases) {
        // The rest of the unit is fixed text; the install directory appears both as
        // WorkingDirectory and as ReadWritePaths.
        EXPECT_EQ(KorvaneConsole::UnitFileText(c.path, "/opt/korvane"),
                  std::string("[Unit]\nDescription=Korvane Server\n\n[Service]\nType=notify\nExecStart=") +
                      c.execStart +
                      "\nWorkingDirectory=/opt/korvane\nRestart=on-failure\nRestartSec=5\nNoNewPrivileges=yes\n"
                      "ProtectSystem=strict\nReadWritePaths=/opt/korvane\nPrivateTmp=yes\n")
            << c.path;
    }
}

TEST(UnitFile, InstalledUnitPassesSystemdVerification) {
    // The test is skipped rather than failed when systemd-analyze cannot be found.
    if (KorvaneTest::RunChild("/bin/sh", {"-c", "command -v systemd-analyze"}).exitCode != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    KorvaneTest::TempDir units;
    // A directory name that needs quoting and escaping.
    const std::string install = units / "install 100%";
    ASSERT_EQ(mkdir(install.c_str(), 0755), 0);
    const std::string unit = units / "korvaneServer.service";
    KorvaneTest::WriteFile(unit, KorvaneConsole::UnitFileText(DRAVENOR_BINARY, install));
    // Warnings about the unit go to the error output with a zero exit code: both count.
    const auto verified = KorvaneTest::RunChild("/bin/sh", {"-c", "systemd-analyze verify \"$0\" 2>&1", unit});
    EXPECT_EQ(verified.exitCode, 0);
    // An empty output means there were no warnings as well as no errors; a zero status alone would
    // not show that.
    EXPECT_EQ(verified.output, "");
}

}  // namespace
