/*
 * Tests how StartServer, CServer, RunConsole and RunService start and stop the server, with every
 * subsystem replaced by a ServerComponents subclass that SetServerComponentsFactory installs.
 * RecordingComponents appends one string per call to the fixture's vector, so the order and
 * arguments of the start and stop steps can be compared as a whole; it can also make the start
 * fail with a chosen exception or listen status. The fixture writes a configuration store and a
 * CDebug log in a temporary directory, and its TearDown removes the factory, any server left over
 * and the stop event. Console and service loops run in a child process under EXPECT_EXIT and are
 * checked afterwards through the child's redirected standard output, the log and the messages on a
 * notify socket.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SocketExceptions.h"
#include "database/DatabaseExceptions.h"
#include "server/CServer.h"
#include "server/CStopEvent.h"
#include "server/ConsoleFrontEnd.h"
#include "server/ServerProcess.h"
#include "server/ServiceFrontEnd.h"
#include "tests/support/NotifySocket.h"
#include "tests/support/ScopedConfig.h"

using namespace KorvaneConsole;
using KorvaneCommon::CDebug;

namespace {

class NamedTask : public Runnable {
public:
    int32_t Run(int64_t) override { return 0; }
    const char* Name() const override { return "NamedTask"; }
};

// Records the order of the calls CServer makes; can fail its start in several ways.
class RecordingComponents : public ServerComponents {
public:
    // Each value other than None and ListenError makes InitializeDatabase throw one exception
    // type; ListenError makes StartListener return status 98.
    enum Failure {
        None,
        DatabaseConnect,
        DatabaseQuery,
        DatabaseOther,
        Registry,
        Sync,
        SeccomKeyFile,
        SeccomOther,
        SocketInit,
        FileOpen,
        OtherCException,
        OutOfMemory,
        Unknown,
        ListenError
    };
    RecordingComponents(std::vector<std::string>& calls, Failure failure)
        : m_calls(calls), m_failure(failure) {}

    void CreateSingletons() override { m_calls.push_back("create"); }
    // The call is recorded before the throw, so the failing step still shows in the calls.
    void InitializeDatabase() override {
        m_calls.push_back("database");
        switch (m_failure) {
            case DatabaseConnect:
                throw CDatabaseConnectException("CWinDatabaseSession::Connect: SQLConnect failed", -1);
            case DatabaseQuery:
                throw CDatabaseQueryExecuteException("select failed", -1);
            case DatabaseOther:
                throw CDatabaseCommitException("commit failed", -1);
            case SeccomKeyFile:
                throw KorvaneCommon::CSeccomException("seccom", 5);
            case SeccomOther:
                throw KorvaneCommon::CSeccomAuthenticationFailed("seccom", 2);
            case SocketInit:
                throw KorvaneCommon::CSocketInitException("socket", 24);
            case Registry:
                throw CRegistryException("ARegistry::readInt: RegQueryValueEx failed", 13);
            case Sync:
                throw CSyncException("CEvent::CEvent(): failed to create an event.", 24);
            case FileOpen:
                throw KorvaneCommon::CFileOpenException("open failed", 2);
            case OtherCException:
                throw KorvaneCommon::CException("something else", 9);
            case OutOfMemory:
                throw std::bad_alloc();
            case Unknown:
                throw std::runtime_error("not ours");
            default:
                break;
        }
    }
    int32_t StartListener(uint16_t port, int32_t threads) override {
        m_calls.push_back("listen " + std::to_string(port) + " " + std::to_string(threads));
        return m_failure == ListenError ? 98 : 0;
    }
    void RaiseListenerPriority() override { m_calls.push_back("priority"); }
    void StartTriggerManager() override { m_calls.push_back("trigger"); }
    void ScheduleInstantUpdate(CTimedExecute&) override { m_calls.push_back("instant"); }
    std::vector<PeriodicTask> PeriodicTasks(CConfiguration&) override {
        m_calls.push_back("tasks");
        // Two periodic tasks: one with period 5, and one with period 86400 that first runs after
        // 21600 seconds; the server's scheduler is expected to hold both.
        return {{&poller, 5, 0}, {&archiver, 86400, 21600}};
    }
    void WriteSystemEvent(int32_t type) override { m_calls.push_back("event " + std::to_string(type)); }
    void StopListener(int32_t ms) override { m_calls.push_back("stop listener " + std::to_string(ms)); }
    void StopTriggerManager(int32_t ms) override { m_calls.push_back("stop trigger " + std::to_string(ms)); }
    void WaitForWorkers(int32_t ms) override { m_calls.push_back("wait workers " + std::to_string(ms)); }
    void DestroySingletons() override { m_calls.push_back("destroy"); }

    NamedTask poller, archiver;

private:
    std::vector<std::string>& m_calls;
    Failure m_failure;
};

class ServerStartFixture : public ::testing::Test {
protected:
    void SetUp() override { CDebug::SetInstance(&m_debug); }
    void TearDown() override {
        SetServerComponentsFactory(nullptr);
        delete CServer::Instance();
        DeleteStopEvent();
        CDebug::SetInstance(nullptr);
    }
    // A fresh RecordingComponents is built for each start, recording into m_calls with the chosen
    // failure.
    int32_t Start(RecordingComponents::Failure failure, int32_t& specificError) {
        SetServerComponentsFactory(
            [this, failure] { return std::make_unique<RecordingComponents>(m_calls, failure); });
        return StartServer(specificError);
    }

    // 70000 does not fit in 16 bits; the expected "listen 4464" is 70000 - 65536.
    KorvaneTest::ScopedConfig m_config{"ServerThreads=10\nServerPort=70000\n"};
    // Declared after m_config, whose directory holds the log.
    CDebug m_debug{0x00010101, m_config.dir() / "KorvaneServer.log"};
    std::vector<std::string> m_calls;
};

TEST_F(ServerStartFixture, StartRunsItsStepsInOrderAndStopReversesThem) {
    int32_t specificError = 0;
    ASSERT_EQ(Start(RecordingComponents::None, specificError), 0);
    EXPECT_EQ(specificError, 0);
    CServer* server = CServer::Instance();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(CDebug::Instance().server(), server) << "fatal records now stop the server";
    // With ServerThreads=10, the busy threshold is expected to be 7.
    EXPECT_EQ(server->BusyThreshold(), 7);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"create", "database", "listen 4464 10", "priority",
                                                 "trigger", "instant", "tasks", "event 50000"}));
    EXPECT_EQ(server->Scheduler().TaskCount(), 2);
    EXPECT_TRUE(server->Scheduler().IsRunning());

    // RequestStop only sets the stop event; the shutdown steps happen in Stop.
    EXPECT_FALSE(StopEvent()->isSet());
    server->RequestStop();
    EXPECT_TRUE(StopEvent()->isSet());

    m_calls.clear();
    server->Stop(false);
    EXPECT_TRUE(server->stopped());
    EXPECT_FALSE(server->Scheduler().IsRunning());
    // Stop reverses the start: it stops the listener with 6000, the trigger manager with 2000 and
    // waits for the workers with 5000, then writes event 50001, pairing 50000 at start.
    EXPECT_EQ(m_calls, (std::vector<std::string>{"stop listener 6000", "stop trigger 2000",
                                                 "wait workers 5000", "event 50001"}));
    m_calls.clear();
    delete server;
    // Only deleting the server destroys the singletons and clears both the instance and the CDebug
    // link.
    EXPECT_EQ(m_calls, std::vector<std::string>{"destroy"});
    EXPECT_EQ(CServer::Instance(), nullptr);
    EXPECT_EQ(CDebug::Instance().server(), nullptr);
}

TEST_F(ServerStartFixture, FailuresMapToStatusAndSpecificError) {
    // Registry, synchronization and file-open failures report their own error codes (13, 24, 2) as
    // the status. Database, seccom, socket, general and unknown failures report 1066 with a
    // specific error that tells which. A failed connect reports 1065, out of memory 8, and a
    // listen failure passes on its status 98 with specific error 0.
    const struct {
        RecordingComponents::Failure failure;
        int32_t status;
        int32_t specificError;
        const char* logged;
    } cases[] = {
        {RecordingComponents::DatabaseConnect, 1065, 0,
         "Database Connect\nDetails: CWinDatabaseSession::Connect"},
        {RecordingComponents::DatabaseQuery, 1066, 10, "Database Query Execute\nDetails: select failed"},
        {RecordingComponents::DatabaseOther, 1066, 11, "Database Commit\nDetails: commit failed"},
        {RecordingComponents::SeccomKeyFile, 1066, 20, "Secure Communication\nDetails: seccom"},
        {RecordingComponents::SeccomOther, 1066, 21, "Authentication\nDetails: seccom"},
        {RecordingComponents::SocketInit, 1066, 2136, "Communication Init\nDetails: socket"},
        {RecordingComponents::Registry, 13, 0,
         "Registry\nDetails: ARegistry::readInt: RegQueryValueEx failed"},
        {RecordingComponents::Sync, 24, 0,
         "Synchronization\nDetails: CEvent::CEvent(): failed to create an event."},
        {RecordingComponents::FileOpen, 2, 30, "Open\nDetails: open failed"},
        {RecordingComponents::OtherCException, 1066, 2, "General\nDetails: something else"},
        {RecordingComponents::OutOfMemory, 8, 0, "Out of memory\nLocation: StartServer"},
        {RecordingComponents::Unknown, 1066, 1, "Unknown exception caught\nLocation: StartServer"},
        {RecordingComponents::ListenError, 98, 0, nullptr},
    };
    for (const auto& c : cases) {
        m_calls.clear();
        int32_t specificError = 0;
        EXPECT_EQ(Start(c.failure, specificError), c.status) << c.failure;
        EXPECT_EQ(specificError, c.specificError) << c.failure;
        // Each failed start ends with DestroySingletons and leaves no server.
        EXPECT_EQ(CServer::Instance(), nullptr) << "a server that did not start is deleted";
        EXPECT_EQ(m_calls.back(), "destroy") << c.failure;
        if (c.logged) {
            EXPECT_NE(KorvaneTest::ReadFile(m_config.dir() / "KorvaneServer.log").find(c.logged),
                      std::string::npos)
                << c.logged;
        }
    }
    // Nothing after the listener is started when it fails.
    EXPECT_EQ(m_calls, (std::vector<std::string>{"create", "database", "listen 4464 10", "destroy"}));
}

// A listener-like thread that hits a fatal error once the server runs, and ends its body
// cleanly on the CTerminationException as the listener does.
class FatalListener : public AThread {
public:
    ~FatalListener() override { Stop(2000); }

protected:
    // Waits until StartServer has linked the server to CDebug, so the fatal record comes only once
    // the server runs.
    int32_t Execute() override {
        while (CDebug::Instance().server() == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The record lives inside the try, so whatever it throws when its scope ends is caught
        // here too.
        try {
            KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "listener failed",
                                                   "FatalListener::Execute");
            record.AddDetail("Resolution", "Process will terminate and be restarted");
        } catch (const CTerminationException&) {
        }
        return 0;
    }
};

// Only the listener steps are replaced; the other steps keep ServerComponents' own behaviour.
class FatalComponents : public ServerComponents {
public:
    int32_t StartListener(uint16_t, int32_t) override {
        listener.Start();
        return 0;
    }
    void StopListener(int32_t ms) override { listener.Stop(ms); }
    FatalListener listener;
};

TEST_F(ServerStartFixture, FatalErrorOnAThreadStopsTheConsoleInOrderWithMinusOne) {
    const std::string output = m_config.dir() / "stdout";
    const std::string log = m_config.dir() / "KorvaneServer.log";
    // The console runs in a child process with its standard output going to a file; exit code 255
    // is the low byte of the -1 status.
    EXPECT_EXIT(
        {
            int input[2];
            if (pipe(input) != 0) _exit(3);
            dup2(input[0], STDIN_FILENO);  // the write end stays open: no input, no end of input
            if (!freopen(output.c_str(), "w", stdout)) _exit(4);
            SetServerComponentsFactory([] { return std::make_unique<FatalComponents>(); });
            RunConsole();
        },
        ::testing::ExitedWithCode(255), "");
    // The fatal record on the thread, not 'exit', stops the console, which still runs its stopping
    // steps.
    EXPECT_EQ(KorvaneTest::ReadFile(output),
              "Starting...\nEnter 'exit' to stop the server, 'help' to get command list.\n"
              "Stop has been requested by a thread.\nStopping...\n");
    EXPECT_NE(
        KorvaneTest::ReadFile(log).find("Severity: Fatal Error\nSource: Agent Server\nlistener failed\n"),
        std::string::npos);
}

// A listener whose port is taken: its start returns the listen error.
class BusyPortComponents : public ServerComponents {
public:
    // 98 is passed on unchanged as the status and as the process exit code in both modes below.
    int32_t StartListener(uint16_t, int32_t) override { return 98; }
};

TEST_F(ServerStartFixture, ListenFailureEndsConsoleAndServiceWithItsCode) {
    const std::string output = m_config.dir() / "stdout";
    const std::string socketPath = m_config.dir() / "notify";
    KorvaneTest::NotifySocket manager(socketPath);

    EXPECT_EXIT(
        {
            if (!freopen(output.c_str(), "w", stdout)) _exit(4);
            SetServerComponentsFactory([] { return std::make_unique<BusyPortComponents>(); });
            RunConsole();
        },
        ::testing::ExitedWithCode(98), "");
    EXPECT_EQ(
        KorvaneTest::ReadFile(output),
        "Starting...\nError while starting the server. status=98 specificError=0\nServer is terminating.");

    // The child points NOTIFY_SOCKET at the test's socket; reaching _exit(3) would mean RunService
    // returned instead of ending the process.
    EXPECT_EXIT(
        {
            setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            SetServerComponentsFactory([] { return std::make_unique<BusyPortComponents>(); });
            RunService();
            _exit(3);
        },
        ::testing::ExitedWithCode(98), "");
    // The manager gets a starting status with a 20-second timeout extension, then the stopped
    // status with EXIT_STATUS 98, and no running report.
    EXPECT_EQ(manager.ReceiveWaiting(),
              "STATUS=Starting\nEXTEND_TIMEOUT_USEC=20000000|"
              "STATUS=Stopped. exit code=98 specificError=0\nEXIT_STATUS=98|");
    EXPECT_NE(KorvaneTest::ReadFile(m_config.dir() / "KorvaneServer.log")
                  .find("ServiceMain: the server did not start. status=98 specificError=0"),
              std::string::npos);
}

// Starts fine, but takes the service manager's socket away before the running report.
class VanishingManagerComponents : public ServerComponents {
public:
    explicit VanishingManagerComponents(std::string socketPath) : m_socketPath(std::move(socketPath)) {}
    int32_t StartListener(uint16_t, int32_t) override {
        // Removing the socket file during the start makes the later running report to the manager
        // fail.
        unlink(m_socketPath.c_str());
        return 0;
    }
    // Printing the events lets the child's output file show the start and stop events in order.
    void WriteSystemEvent(int32_t type) override { std::printf("event %d\n", type); }

private:
    std::string m_socketPath;
};

TEST_F(ServerStartFixture, UndeliveredRunningReportStopsTheServiceInOrder) {
    const std::string output = m_config.dir() / "stdout";
    const std::string socketPath = m_config.dir() / "notify-vanishing";
    KorvaneTest::NotifySocket manager(socketPath);

    EXPECT_EXIT(
        {
            if (!freopen(output.c_str(), "w", stdout)) _exit(4);
            setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
            SetServerComponentsFactory(
                [socketPath] { return std::make_unique<VanishingManagerComponents>(socketPath); });
            RunService();
            _exit(3);  // returned under a running server
        },
        ::testing::ExitedWithCode(0), "");
    // Event 50000 followed by 50001 shows that the server started fully and was then stopped, and
    // the exit code is 0.
    EXPECT_EQ(KorvaneTest::ReadFile(output), "event 50000\nevent 50001\n");
    // Only the starting report arrived; nothing was delivered after the socket was removed.
    EXPECT_EQ(manager.ReceiveWaiting(), "STATUS=Starting\nEXTEND_TIMEOUT_USEC=20000000|");
    EXPECT_NE(KorvaneTest::ReadFile(m_config.dir() / "KorvaneServer.log")
                  .find("ServiceMain: the running state could not be reported; the server stops."),
              std::string::npos);
}

}  // namespace
