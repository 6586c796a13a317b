// The database object's environment: rebuilt after a failed connect only while no
// session is alive; a failed rebuild is a Fatal Error and leaves the database unusable.
// Also commit failures, which only the fault seam can produce.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/database/DatabaseFixture.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/support/ExpectThrow.h"

using namespace KorvaneConsole;
using KorvaneTest::DatabaseTest;
using KorvaneTest::FaultyOdbc;

namespace {

class EnvironmentTest : public DatabaseTest {};

// With no session alive, the refused connect frees the environment and builds a new one; the
// second refusal, made while a session is alive, leaves it in place.
TEST_F(EnvironmentTest, FailedConnectRebuildsTheEnvironmentOnlyWithoutLiveSessions) {
    // The seam's counters start at zero here, after the fixture's database already allocated its
    // environment, so the counts below see only what the refused connects do.
    FaultyOdbc odbc;
    EXPECT_THROW(m_database->CreateSession(SessionTypeAutoCommit, KorvaneTest::RefusedDsn(), "", ""),
                 CDatabaseConnectException);
    // One refused connect with no session alive gives exactly one free and one allocation: the
    // rebuild.
    EXPECT_EQ(odbc.envFrees, 1);
    EXPECT_EQ(odbc.envAllocs, 1);
    {
        // This session to the good data source lives until the end of the block, and while it does
        // no rebuild may happen.
        auto alive = Open(SessionTypeAutoCommit);
        EXPECT_THROW(m_database->CreateSession(SessionTypeAutoCommit, KorvaneTest::RefusedDsn(), "", ""),
                     CDatabaseConnectException);
        EXPECT_EQ(odbc.envAllocs, 1) << "rebuilt under a live session";
    }
    // The rebuilt environment serves new sessions.
    auto session = Open(SessionTypeAutoCommit);
    // Only the session opened just above is counted; the one in the block ended with it.
    EXPECT_EQ(m_database->SessionCount(), 1);
    // Neither refusal is logged: a refused connect reaches the caller only as the exception.
    EXPECT_TRUE(m_log.entries.empty());
}

// Holds every connect to the good data source until released, and counts environment frees.
class GatedConnect : public OdbcCalls {
public:
    // m_dsn is declared before m_scope, so it is set before m_scope takes *this; each override
    // below does its own step and then forwards the call to m_scope.previous().
    explicit GatedConnect(std::string dsn) : m_dsn(std::move(dsn)), m_scope(*this) {}

    SQLRETURN Connect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* user, SQLSMALLINT userLength,
                      SQLCHAR* password, SQLSMALLINT passwordLength) override {
        // Only connects to the fixture's data source are held, so the refused connect made by the
        // main thread passes straight through the gate.
        if (std::string(reinterpret_cast<char*>(dsn), dsnLength) == m_dsn) {
            entered.set_value();
            released.get_future().wait();
        }
        return m_scope.previous().Connect(dbc, dsn, dsnLength, user, userLength, password, passwordLength);
    }
    SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle) override {
        // The count is read from the main thread while the opener may still be running, which is
        // why it is atomic.
        if (type == SQL_HANDLE_ENV) ++envFrees;
        return m_scope.previous().FreeHandle(type, handle);
    }

    std::promise<void> entered;
    std::promise<void> released;
    std::atomic<int> envFrees{0};

private:
    const std::string m_dsn;
    ScopedOdbcCalls m_scope;
};

TEST_F(EnvironmentTest, ASessionStillConnectingKeepsTheEnvironment) {
    GatedConnect gate(m_dsn);
    bool connected = false;
    std::thread opener([&] {
        try {
            auto session = Open(SessionTypeAutoCommit);
            connected = true;
        } catch (const CDatabaseException&) {
        }
    });
    // Once this returns, the opener is inside Connect with its session still under construction,
    // which is the state the refused connect below must respect.
    gate.entered.get_future().wait();
    EXPECT_THROW(m_database->CreateSession(SessionTypeAutoCommit, KorvaneTest::RefusedDsn(), "", ""),
                 CDatabaseConnectException);
    EXPECT_EQ(gate.envFrees.load(), 0) << "environment rebuilt under a connect in progress";
    gate.released.set_value();
    opener.join();
    EXPECT_TRUE(connected);
    // The opener's session ended with its lambda, so none is left once it has joined.
    EXPECT_EQ(m_database->SessionCount(), 0);
}

TEST_F(EnvironmentTest, FailedRebuildIsFatalAndLeavesNoEnvironment) {
    FaultyOdbc odbc;
    // With allocations failing from the first one the seam sees, the rebuild that follows the
    // refused connect fails.
    odbc.failEnvAllocFrom = 1;
    try {
        m_database->CreateSession(SessionTypeAutoCommit, KorvaneTest::RefusedDsn(), "", "");
        ADD_FAILURE();
    } catch (const CDatabaseConnectException& e) {
        // The caller still learns why its connect failed.
        EXPECT_EQ(e.message().rfind("CWinDatabaseSession::CWinDatabaseSession: SQLConnect failed\n", 0), 0u);
    }
    // The failed rebuild is logged once as a Fatal Error with three details: the allocation error,
    // the ODBC cause and the resolution.
    ASSERT_EQ(m_log.entries.size(), 1u);
    const auto& record = m_log.entries[0];
    EXPECT_EQ(record.severity, KorvaneCommon::SeverityFatalError);
    EXPECT_EQ(record.source, "CWinDatabase::CreateSession");
    EXPECT_EQ(record.message, "Database");
    ASSERT_EQ(record.details.size(), 3u);
    EXPECT_EQ(record.details[0].second, "CWinDatabase::CWinDatabase: SQLAllocHandle failed\nError code: 0");
    EXPECT_EQ(
        record.details[1],
        std::make_pair(
            std::string("ODBC"),
            std::string("Creation of ODBC environment failed after all sessions were unable to connect")));
    EXPECT_EQ(record.details[2], std::make_pair(std::string("Resolution"),
                                                std::string("Process will terminate and be restarted")));

    // Once the environment is gone, every later session request fails before connecting, whether
    // its data source is good or refused, and nothing further is logged.
    for (const std::string& dsn : {m_dsn, KorvaneTest::RefusedDsn()}) {
        KorvaneTest::ExpectThrow<CDatabaseException>(
            [&] { m_database->CreateSession(SessionTypeAutoCommit, dsn, "", ""); },
            "CWinDatabase::CreateSession: database environment is NULL", 0);
    }
    EXPECT_EQ(m_log.entries.size(), 1u);
}

TEST_F(EnvironmentTest, EnvironmentConstructionFailures) {
    FaultyOdbc odbc;
    odbc.failEnvAllocFrom = 1;
    // The same fault during construction throws from the constructor instead of being logged.
    KorvaneTest::ExpectThrow<CDatabaseException>([] { CWinDatabase database(new CPersistentSessionFactory, true); },
                                                 "CWinDatabase::CWinDatabase: SQLAllocHandle failed", 0);
}

TEST_F(EnvironmentTest, CommitFailureThrowsOrAnswersFalse) {
    FaultyOdbc odbc;
    auto session = Open(SessionTypeManualCommit);
    // The seam counts commits: this makes the first one fail, and Commit() with no argument
    // reports that by throwing.
    odbc.failCommitAt = 1;
    try {
        session->Commit();
        ADD_FAILURE();
    } catch (const CDatabaseCommitException& e) {
        EXPECT_EQ(e.message().rfind("CWinDatabaseSession::Commit: commit failed", 0), 0u);
        EXPECT_STREQ(e.category(), "Database Commit");
    }
    // The first commit already failed above, so 2 fails the next one, which Commit(false) reports
    // by returning false; the third commit is left alone and succeeds.
    odbc.failCommitAt = 2;
    EXPECT_FALSE(session->Commit(false));
    EXPECT_TRUE(session->Commit(false));
}

}  // namespace
