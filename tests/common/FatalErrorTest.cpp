/*
 * Tests the fatal-error path. DiagnosticRecord and CDebug turn a fatal record into a server stop
 * or a process exit with status 255. The file also checks the SEH detail text built from a
 * SehException, the signal handlers that turn real processor faults into a formatted log report,
 * and the allocation-failure handler. Death tests run each fatal scenario in a child through
 * EXPECT_EXIT, then read the log file the child left in a TempDir. The concurrent-fault test forks
 * by hand and polls /proc syscall state so the first report is held open while a second thread
 * faults.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "common/AServer.h"
#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProcessGuards.h"
#include "common/SehException.h"
#include "tests/support/TempDir.h"

using namespace KorvaneCommon;
using KorvaneConsole::SehException;
using KorvaneTest::ReadFile;
using KorvaneTest::TempDir;

namespace {

// Counts matches of part in text, restarting one past each hit so overlapping matches count: "aaa"
// with "aa" gives 2. With an empty part every position from 0 through text.size() matches.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// A server that records how often RequestStop is called; the override only counts and does not
// call AServer's version.
class CountingServer : public AServer {
public:
    CountingServer() : AServer(false) {}
    void RequestStop() override { ++requests; }
    int requests = 0;
};

// The first fatal record must throw CTerminationException after asking the server to stop exactly
// once, with exit code -1 and a restart requested; a second fatal record must end the process at
// once. Exit status 255 is -1 truncated to eight bits.
TEST(FatalRecordDeathTest, FirstStopsInOrderSecondEndsAtOnce) {
    TempDir dir;
    const std::string path = dir / "KorvaneServer.log";
    EXPECT_EXIT(
        {
            CDebug debug(0x00050505, path);
            CDebug::SetInstance(&debug);
            CountingServer server;
            debug.SetServer(&server);
            try {
                DiagnosticRecord first(SeverityFatalError, "first fatal", "Test::First");
                first.Log();
                // The codes 10, 11 and 12 mark which step misbehaved; only 255 passes.
                _exit(10);  // must not get here
            } catch (const KorvaneConsole::CTerminationException& ex) {
                // A wrong error code, stop count, terminating state, exit code or restart flag
                // exits with 11.
                if (ex.errorCode() != -1 || server.requests != 1 || !server.terminating() ||
                    server.exitCode() != -1 || !server.restartRequested())
                    _exit(11);
            }
            { DiagnosticRecord second(SeverityFatalError, "second fatal", "Test::Second"); }
            _exit(12);  // must not get here either
        },
        ::testing::ExitedWithCode(255), "");
    // Creating and dropping the second record without calling Log is enough to write it and end
    // the child before _exit(12), so both reports must be in the log.
    const std::string log = ReadFile(path);
    EXPECT_EQ(Occurrences(log, "Severity: Fatal Error"), 2u) << log;
    EXPECT_NE(log.find("first fatal"), std::string::npos);
    EXPECT_NE(log.find("second fatal"), std::string::npos);
}

// With no server set, the first fatal record ends the process with 255 directly; the log's
// directory does not exist, so a log that cannot be opened does not prevent the exit.
TEST(FatalRecordDeathTest, WithoutServerTheFirstEndsTheProcess) {
    EXPECT_EXIT(
        {
            CDebug debug(0x00000000, "/nonexistent-dir/KorvaneServer.log");
            CDebug::SetInstance(&debug);
            CDebug::Instance().Log(SeverityFatalError, "fatal", "Test::Log");
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "");
}

// Builds a two-record SehException by hand and checks the exact "SEH Info" text: 0xb is SIGSEGV in
// hex, each record's third field prints as Flags, and the first parameter picks the wording (1
// writing, 0 reading) with the second as the address.
TEST(SehDetails, InfoTextFollowsTheRecordFormat) {
    SehException seh;
    seh.code = SIGSEGV;
    seh.recordCount = 2;
    seh.records[0] = {SIGSEGV, 0x1234, 1, 2, {1, 0x10}};
    seh.records[1] = {SIGSEGV, 0xabc, 2, 2, {0, 0xdead}};
    CDebug quiet(0, "");  // the record goes nowhere
    CDebug::SetInstance(&quiet);
    DiagnosticRecord record(SeverityWarning, "Unknown software exception", "Test::Seh");
    record.AddSehDetails(seh);
    record.Log();
    // Clears the global instance before quiet goes out of scope, so later code cannot reach a
    // destroyed CDebug.
    CDebug::SetInstance(nullptr);
    ASSERT_EQ(record.details().size(), 2u);
    EXPECT_EQ(record.details()[0].first, "SEH Info");
    EXPECT_EQ(record.details()[0].second,
              "SEH Code: 0xb SEH Records: 2\n"
              "Code=0xb Address=0x1234 Flags=0x1 Access Violation writing to address 0x10\n"
              "Code=0xb Address=0xabc Flags=0x2 Access Violation reading from address 0xdead");
    EXPECT_EQ(record.details()[1].first, "Stack Trace");
    // Only the start of the stack trace is stable; rfind at position 0 tests for a leading
    // "CS=0x0000 ".
    EXPECT_EQ(record.details()[1].second.rfind("CS=0x0000 ", 0), 0u) << record.details()[1].second;
}

TEST(SehDetails, OtherSignalsHaveNoAccessText) {
    SehException seh;
    seh.code = SIGFPE;
    seh.recordCount = 1;
    seh.records[0] = {SIGFPE, 0x400000, 1, 0, {0, 0}};
    char buffer[600];
    // Calls the formatter directly into a fixed buffer; n is the length written. For this SIGFPE
    // record, whose fourth field is zero, the line ends after Flags with no access wording.
    const size_t n = KorvaneConsole::FormatSehInfo(seh, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n), "SEH Code: 0x8 SEH Records: 1\nCode=0x8 Address=0x400000 Flags=0x1");
}

// The number of the system call the thread is in, or -1 while it runs or when it is gone.
long BlockedSyscall(pid_t process, pid_t thread) {
    // The first field of this /proc file is the number of the call the thread is blocked in.
    std::ifstream in("/proc/" + std::to_string(process) + "/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    return in >> number ? number : -1;  // a running thread reads "running"
}

// Waits until the process's main thread sleeps; false when it did not within a minute.
bool AwaitSleep(pid_t process) {
    // Busy-waits with yield, checking the main thread, whose thread id equals the process id.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
        const long call = BlockedSyscall(process, process);
        // Both nanosleep variants count as sleeping.
        if (call == SYS_clock_nanosleep || call == SYS_nanosleep) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
}

// The address and divisor come from volatile objects so the compiler cannot see the fault;
// the undefined-behaviour checks are off so the processor itself faults.
volatile uintptr_t g_nullAddress = 0;
volatile int g_zero = 0;
volatile int g_sink = 0;
// Each helper performs a single faulting access through the volatile objects above.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
    *reinterpret_cast<volatile int*>(g_nullAddress) = 1;
}
__attribute__((noinline, no_sanitize("undefined"))) void ReadThroughNull() {
    g_sink = *reinterpret_cast<volatile int*>(g_nullAddress);
}
__attribute__((noinline, no_sanitize("undefined"))) void DivideByZero() {
    g_sink = 10 / g_zero;
}

// Each case runs in its own death-test child that installs the handlers and faults; the parent
// then checks the report's fields in order. The divide and trap cases stop at "Address=0x" because
// their address is a code address, while the null accesses report address 0.
TEST(FatalSignalDeathTest, FaultIsReportedInTheLogAndEndsWith255) {
    const struct {
        const char* name;
        void (*fault)();
        const char* info;
    } cases[] = {
        {"write", [] { WriteThroughNull(); },
         "SEH Code: 0xb SEH Records: 1\nCode=0xb Address=0x0 Flags=0x1 Access Violation writing to address "
         "0x0"},
        {"read", [] { ReadThroughNull(); },
         "SEH Code: 0xb SEH Records: 1\nCode=0xb Address=0x0 Flags=0x1 Access Violation reading from address "
         "0x0"},
        {"divide", [] { DivideByZero(); }, "SEH Code: 0x8 SEH Records: 1\nCode=0x8 Address=0x"},
        {"trap", [] { __builtin_trap(); }, "SEH Code: 0x4 SEH Records: 1\nCode=0x4 Address=0x"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string path = dir / "KorvaneServer.log";
        EXPECT_EXIT(
            {
                InstallFatalSignalHandlers(path, 0x00050505);
                c.fault();
            },
            ::testing::ExitedWithCode(255), "")
            << c.name;
        const std::string log = ReadFile(path);
        // The report starts the file: "Time: " is at offset 0.
        EXPECT_EQ(log.rfind("Time: ", 0), 0u) << c.name;
        EXPECT_NE(
            log.find("\nSeverity: Fatal Error\nSource: Agent Server\nUnknown software exception\nSEH Info: " +
                     std::string(c.info)),
            std::string::npos)
            << c.name << "\n"
            << log;
        // Only the start of the register dump is checked; its values vary per run.
        EXPECT_NE(log.find("\nStack Trace: CS=0x"), std::string::npos) << c.name;
        // The report ends with the resolution, the handler's name as location, and a 50-dash
        // separator line.
        EXPECT_NE(
            log.find("\nResolution: Process will terminate and be restarted\nLocation: FatalSignalHandler\n"
                     "--------------------------------------------------\n"),
            std::string::npos)
            << c.name;
    }
}

// 0x00050504 differs from the policy used above only in its lowest bit; with that bit clear the
// process still ends with 255 but no log file is created.
TEST(FatalSignalDeathTest, PolicyWithoutFileFlagWritesNothing) {
    TempDir dir;
    const std::string path = dir / "KorvaneServer.log";
    EXPECT_EXIT(
        {
            InstallFatalSignalHandlers(path, 0x00050504);
            WriteThroughNull();
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_FALSE(KorvaneTest::FileExists(path));
}

TEST(FatalSignalDeathTest, SecondThreadFaultingMeanwhileLeavesTheFirstReportWhole) {
    // The log is a named pipe: the first report blocks in opening it until the test reads,
    // while a second thread faults. Reading without waiting, the test finds the report only
    // if that second fault did not end the process first.
    TempDir dir;
    const std::string path = dir / "KorvaneServer.log";
    // A FIFO instead of a regular file makes the writer's open block until a reader appears, which
    // holds the first report at a known point.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Forked by hand rather than through EXPECT_EXIT because the parent must read the pipe while
    // the child is still running.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        InstallFatalSignalHandlers(path, 0x00050505);
        // Set by the faulting thread to its kernel thread id so its /proc entry can be polled; 0
        // means it has not started.
        std::atomic<pid_t> first{0};
        std::thread([&] {
            first = pid_t(syscall(SYS_gettid));
            WriteThroughNull();
        }).detach();
        // The first fault is being reported once its thread opens the log.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // SYS_openat means the first fault's handler is blocked opening the FIFO that has no
        // reader yet.
        while (first == 0 || BlockedSyscall(getpid(), first) != SYS_openat) {
            // Exit 3 reports that the first thread never reached the open within a minute.
            if (std::chrono::steady_clock::now() > deadline) _exit(3);
            std::this_thread::yield();
        }
        // The second fault, on the main thread, while the first report is held.
        ReadThroughNull();
        // Reached only if the second fault's handler returned; a passing run ends with 255
        // instead.
        _exit(0);
    }
    // The second fault has happened once the child's main thread sleeps: it waits for the
    // first report.
    EXPECT_TRUE(AwaitSleep(child)) << "the second fault never came";
    // Opening for read releases the writer's blocked open; O_NONBLOCK keeps this open and the
    // reads below from blocking.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string log;
    int status = 0;
    for (bool ended = false; !ended;) {
        char buffer[4096];
        // read returns 0 while no writer holds the pipe and -1 when it is open but empty; both
        // fall through to the exit check.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            log.append(buffer, size_t(n));
        } else if (waitpid(child, &status, WNOHANG) == child) {
            ended = true;  // no writer left: what is still in the pipe is the rest
            for (ssize_t rest; (rest = read(fd, buffer, sizeof buffer)) > 0;)
                log.append(buffer, size_t(rest));
        } else {
            // Polls every 10 ms until data arrives or the child ends.
            usleep(10 * 1000);
        }
    }
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255);
    // Exactly one report, from the writing fault on the first thread, reaching its closing
    // separator: the second fault neither added a report nor cut the first short.
    EXPECT_EQ(Occurrences(log, "Severity: Fatal Error"), 1u) << log;
    EXPECT_NE(log.find("Access Violation writing to address 0x0"), std::string::npos) << log;
    EXPECT_NE(log.find("--------------------------------------------------\n"), std::string::npos) << log;
}

TEST(AllocationFailure, HandlerThrowsOutOfMemory) {
    InstallAllocationFailureHandler();
    try {
        // Calls the installed new handler directly instead of exhausting memory; it must throw
        // std::bad_alloc with this text rather than return.
        std::get_new_handler()();
        FAIL() << "the handler returned";
    } catch (const std::bad_alloc& ex) {
        EXPECT_STREQ(ex.what(), "Out of memory");
    }
    // Restores the default handler so allocations in other tests are unaffected.
    std::set_new_handler(nullptr);
}

}  // namespace
