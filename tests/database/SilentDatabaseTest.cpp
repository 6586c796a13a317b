// A database that stops answering or restarts, shown with a relay of the test's own
// between the driver and the private cluster (the cluster itself is shared and never
// frozen): database calls fail within the time limit, the log object's database output
// never holds the thread that logs, and kept connections lost in a restart cost no event.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "database/CDatabaseWatchdog.h"
#include "database/CServerDebug.h"
#include "database/CSharedDatabase.h"
#include "database/FieldValues.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/support/TcpProxy.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;

namespace {

// Far beyond any limit the tests set: a call still running then is one that never ends.
constexpr int kNeverSeconds = 60;

class SilentDatabaseTest : public KorvaneTest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // A driver writing to a connection the watchdog shut down must not end the test.
        signal(SIGPIPE, SIG_IGN);
        m_relayed = std::make_unique<KorvaneTest::ProxiedDataSource>();
        CSharedDatabase::SetDataSourceName(m_relayed->name());
    }
    void TearDown() override {
        CDatabaseWatchdog::Instance().SetLimit(CDatabaseWatchdog::kDefaultLimitSeconds);
        CSharedDatabase::SetDataSourceName(m_dsn);
        m_relayed.reset();
        DatabaseTest::TearDown();
    }

    KorvaneTest::TcpProxy& relay() { return m_relayed->proxy(); }
    CountedPtr<CWinDatabaseSession> OpenRelayed(int32_t type) {
        return CountedPtr<CWinDatabaseSession>(m_database->CreateSession(type, m_relayed->name(), "", ""));
    }

    // Runs the call on a thread of its own and says whether it ended; the relay forwards
    // again afterwards either way, so that a call that hung can end and be joined.
    bool EndsWhileSilent(const std::function<void()>& call) {
        auto done = std::async(std::launch::async, call);
        const bool ended = done.wait_for(std::chrono::seconds(kNeverSeconds)) == std::future_status::ready;
        relay().Resume();
        done.get();
        return ended;
    }

    int32_t EventsWith(const std::string& value) {
        return QueryInt("SELECT count(*) FROM SystemEventParameter WHERE EventParameterValue=" +
                        SqlQuote(value));
    }

    std::unique_ptr<KorvaneTest::ProxiedDataSource> m_relayed;
};

std::string Marker(const std::string& what) {
    return what + "-" + std::to_string(getpid());
}

TEST_F(SilentDatabaseTest, CallsOnASilentServerFailWithinTheLimit) {
    CDatabaseWatchdog::Instance().SetLimit(1);
    struct Case {
        const char* name;
        // What runs before the server falls silent, and what runs after; the second must
        // throw a database exception whose message contains `text`.
        std::function<CountedPtr<CWinDatabaseSession>()> before;
        std::function<void(CountedPtr<CWinDatabaseSession>&)> silent;
        const char* text;
    } cases[] = {
        {"connect", [] { return CountedPtr<CWinDatabaseSession>(); },
         [this](CountedPtr<CWinDatabaseSession>&) { OpenRelayed(SessionTypeAutoCommit); }, "SQLConnect failed"},
        {"statement", [this] { return OpenRelayed(SessionTypeAutoCommit); },
         [](CountedPtr<CWinDatabaseSession>& session) {
             CSqlStatement(session->Connection()).ExecuteStatement("SELECT 1");
         },
         "The database did not answer within 1 seconds (DatabaseTimeout)"},
        {"commit",
         [this] {
             auto session = OpenRelayed(SessionTypePersistentObject);
             CSqlStatement(session->Connection()).ExecuteStatement("SELECT 1");
             return session;
         },
         [](CountedPtr<CWinDatabaseSession>& session) { session->Commit(); },
         "The database did not answer within 1 seconds (DatabaseTimeout)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountedPtr<CWinDatabaseSession> session = c.before();
        relay().Pause();
        std::string failure;
        EXPECT_TRUE(EndsWhileSilent([&] {
            try {
                c.silent(session);
            } catch (const CDatabaseException& e) {
                failure = e.message();
            }
        }));
        EXPECT_NE(failure.find(c.text), std::string::npos) << failure;
    }
    // The connections cut are not kept: the next session works.
    EXPECT_NO_THROW(CSqlStatement(OpenRelayed(SessionTypeAutoCommit)->Connection()).ExecuteStatement("SELECT 1"));
}

TEST_F(SilentDatabaseTest, LoggingNeverWaitsForTheDatabase) {
    KorvaneTest::TempDir dir;
    // Two events may wait; the writer holds a third.
    CServerDebug debug(0x00050505, dir / "KorvaneServer.log", 2);
    const int connectionsBefore = relay().accepted();
    relay().Pause();
    std::vector<std::string> markers;
    for (int i = 0; i < 5; ++i) markers.push_back(Marker("silent" + std::to_string(i)));
    EXPECT_TRUE(EndsWhileSilent([&] {
        debug.Log(KorvaneCommon::SeverityWarning, markers[0], "CTest::Run");
        // The writer now waits for the silent server with the first event...
        ASSERT_TRUE(relay().WaitForConnections(connectionsBefore + 1, kNeverSeconds));
        // ...so two of these wait in the queue and two find it full.
        for (int i = 1; i < 5; ++i) debug.Log(KorvaneCommon::SeverityWarning, markers[i], "CTest::Run");
    }));
    debug.Flush();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(EventsWith(markers[i]), i < 3 ? 1 : 0) << markers[i];
    const std::string file = KorvaneTest::ReadFile(dir / "KorvaneServer.log");
    EXPECT_NE(file.find("2 system events were not written to the database: too many were waiting for it.\n"
                        "Location: CDebug::WriteSystemEvent"),
              std::string::npos)
        << file;
}

TEST_F(SilentDatabaseTest, NoEventIsLostWhenTheDatabaseRestarts) {
    struct Case {
        const char* name;
        // The restart, after the first event left its connection kept.
        std::function<void(KorvaneTest::TcpProxy&)> restart;
    } cases[] = {
        {"while the connections were kept", [](KorvaneTest::TcpProxy& relay) { relay.DropConnections(); }},
        // The kept connection looked alive when taken; its first statement finds it lost.
        {"as the next event is written",
         [](KorvaneTest::TcpProxy& relay) { relay.DropConnectionsOnNextRequest(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string first = Marker(std::string("first ") + c.name);
        CSharedDatabase::WriteSystemEventNoExceptions(50020, "Agent Server", 0, {{"Marker", first}});
        ASSERT_EQ(EventsWith(first), 1);
        c.restart(relay());
        std::vector<std::string> markers;
        for (int i = 0; i < 12; ++i) {
            markers.push_back(Marker(std::string(c.name) + " " + std::to_string(i)));
            CSharedDatabase::WriteSystemEventNoExceptions(50020, "Agent Server", 0, {{"Marker", markers.back()}});
        }
        for (const std::string& marker : markers) EXPECT_EQ(EventsWith(marker), 1) << marker;
    }
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityError, "CSharedDatabase::WriteSystemEventNoExceptions"), 0u);
}

// The system-event writer tries once more after a lost connection; every other caller
// relies on a connection lost while it was kept never being handed out again.
TEST_F(SilentDatabaseTest, ConnectionLostWhileKeptIsNotHandedOut) {
    CSqlStatement(OpenRelayed(SessionTypeAutoCommit)->Connection()).ExecuteStatement("SELECT 1");
    relay().DropConnections();  // as a restart of the server would
    EXPECT_NO_THROW(CSqlStatement(OpenRelayed(SessionTypeAutoCommit)->Connection()).ExecuteStatement("SELECT 1"));
}

}  // namespace
