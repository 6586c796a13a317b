// The ODBC access layer against the private cluster: sessions and their types,
// transactions, statement results and the texts of its failures.
#include <gtest/gtest.h>

#include <thread>

#include "database/DiagnosticText.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/support/ExpectThrow.h"

using namespace KorvaneConsole;
using KorvaneTest::DatabaseTest;

namespace {

// The SQLSTATE closes every diagnostic, so the last " state code: " marker must be followed by
// exactly 5 characters.
bool EndsWithStateCode(const std::string& text) {
    const std::string marker = " state code: ";
    const auto at = text.rfind(marker);
    return at != std::string::npos && text.size() == at + marker.size() + 5;
}

// Runs against the fixture's database: m_database, m_dsn, Open, Exec and QueryInt come from
// DatabaseTest.
class OdbcLayerTest : public DatabaseTest {};

// Each open session counts as one, and the count returns to zero when the owners go out of scope
// at the end of the block.
TEST_F(OdbcLayerTest, SessionTypesCreateTheirClassesAndCountThemselves) {
    EXPECT_EQ(m_database->SessionCount(), 0);
    {
        auto autoCommit = Open(SessionTypeAutoCommit);
        auto manual = Open(SessionTypeManualCommit);
        auto persistent = Open(SessionTypePersistentObject);
        EXPECT_EQ(m_database->SessionCount(), 3);
        std::unique_ptr<CWinDatabaseStatement> plain(autoCommit->CreateStatement(CursorForwardOnly));
        std::unique_ptr<CWinDatabaseStatement> sql(persistent->CreateStatement(CursorKeyset));
        // Only a persistent-object session creates CSqlStatement objects; the auto-commit
        // session's statement is a plain CWinDatabaseStatement.
        EXPECT_EQ(dynamic_cast<CSqlStatement*>(plain.get()), nullptr);
        EXPECT_NE(dynamic_cast<CSqlStatement*>(sql.get()), nullptr);
    }
    EXPECT_EQ(m_database->SessionCount(), 0);
}

// Types 0, 4 and -1 lie outside the three known types and must throw the session type exception.
TEST_F(OdbcLayerTest, UnknownSessionTypeIsRefusedAndLeavesTheCountAlone) {
    auto alive = Open(SessionTypeAutoCommit);
    for (int32_t type : {0, 4, -1}) {
        SCOPED_TRACE(type);
        const auto e = KorvaneTest::ExpectThrow<CDatabaseSessionTypeException>(
            [&] { m_database->CreateSession(type, m_dsn, "", ""); },
            "CWinSessionFactory::Create: unknown session type", 0);
        if (e) {
            EXPECT_STREQ(e->category(), "Database Session Type");
        }
        // The refused type must not add to, or take from, the one live session.
        EXPECT_EQ(m_database->SessionCount(), 1);
    }
}

// Both a source that refuses the connection and one that does not exist must fail the same way.
TEST_F(OdbcLayerTest, RefusedConnectionCarriesTheDriverDiagnostic) {
    for (const std::string& dsn : {KorvaneTest::RefusedDsn(), std::string("korvane4-no-such-source")}) {
        try {
            m_database->CreateSession(SessionTypeAutoCommit, dsn, "", "");
            ADD_FAILURE() << dsn << " connected";
        } catch (const CDatabaseConnectException& e) {
            const std::string prefix = "CWinDatabaseSession::CWinDatabaseSession: SQLConnect failed\n";
            EXPECT_EQ(e.message().compare(0, prefix.size(), prefix), 0) << e.message();
            EXPECT_TRUE(EndsWithStateCode(e.message())) << e.message();
            // " state code: " plus a 5-character state takes 18 characters, so anything longer
            // means the driver's own message text is present.
            EXPECT_GT(e.message().size(), prefix.size() + 18) << "no driver message: " << e.message();
        }
        // A session whose connect failed is never counted.
        EXPECT_EQ(m_database->SessionCount(), 0);
    }
}

TEST_F(OdbcLayerTest, ExecuteStatementResults) {
    // The ids 9100 to 9199 are cleared first, so a run left unfinished earlier cannot break this
    // one.
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9100 AND 9199");
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    struct Case {
        const char* sql;
        bool result;
    } cases[] = {
        {"INSERT INTO InstallType (InstallTypeId) VALUES (9100)", true},
        {"UPDATE InstallType SET InstallTypeId=9101 WHERE InstallTypeId=9100", true},
        // An UPDATE that touches no row answers SQL_NO_DATA: still success.
        {"UPDATE InstallType SET InstallTypeId=9102 WHERE InstallTypeId=-5", true},
        {"SELECT InstallTypeId FROM InstallType WHERE InstallTypeId=9101", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(statement.ExecuteStatement(c.sql), c.result) << c.sql;
        EXPECT_EQ(statement.LastSql(), c.sql);
        // The statement is closed between cases so the same handle can run the next text.
        statement.Close(true, true);
    }
    // Exactly one row remains: the first UPDATE moved 9100 to 9101, and the UPDATE that matched no
    // row changed nothing.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId=9101"), 1);
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9100 AND 9199");
}

TEST_F(OdbcLayerTest, FetchEndsWithFalse) {
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    statement.ExecuteStatement("SELECT 1 UNION ALL SELECT 2");
    EXPECT_TRUE(statement.Fetch());
    EXPECT_TRUE(statement.Fetch());
    // Once the rows are used up, further calls to Fetch keep answering false.
    EXPECT_FALSE(statement.Fetch());
    EXPECT_FALSE(statement.Fetch());
}

// InstallTypeId 9201 is inserted outside the session, so the session's own insert violates the
// key.
TEST_F(OdbcLayerTest, KeyViolationIsReportedAsState23000WithTheSqlCut) {
    Exec("DELETE FROM InstallType WHERE InstallTypeId=9201");
    Exec("INSERT INTO InstallType (InstallTypeId) VALUES (9201)");
    const std::string shortSql = "INSERT INTO InstallType (InstallTypeId) VALUES (9201)";
    // The same violation behind a comment that makes the text 5000 characters long.
    std::string longSql = shortSql + " /* " + std::string(5000, 'x');
    longSql.resize(4997);
    longSql += " */";
    ASSERT_EQ(longSql.size(), 5000u);
    for (const std::string& sql : {shortSql, longSql}) {
        auto session = Open(SessionTypeAutoCommit);
        CSqlStatement statement(session->Connection());
        try {
            statement.ExecuteStatement(sql);
            ADD_FAILURE() << "duplicate key accepted";
        } catch (const CDatabaseQueryExecuteException& e) {
            // The message holds at most the first 2048 characters of the SQL; substr leaves the
            // 54-character short text whole and cuts the 5000-character one.
            const std::string head =
                "CSqlStatement::ExecuteStatement: SQLExecDirect had failed\n" + sql.substr(0, 2048);
            ASSERT_EQ(e.message().compare(0, head.size(), head), 0);
            const std::string diagnostic = e.message().substr(head.size());
            // A newline separates the SQL from the driver diagnostic, whose SQLSTATE 23000 is the
            // integrity-constraint class.
            EXPECT_EQ(diagnostic[0], '\n');
            EXPECT_NE(diagnostic.find(" state code: 23000"), std::string::npos) << diagnostic;
            EXPECT_TRUE(EndsWithStateCode(diagnostic));
            EXPECT_STREQ(e.category(), "Database Query Execute");
        }
    }
    Exec("DELETE FROM InstallType WHERE InstallTypeId=9201");
}

// The driver's own state, 42601 for a syntax error, must reach the message unchanged.
TEST_F(OdbcLayerTest, SyntaxErrorKeepsItsOwnState) {
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    try {
        statement.ExecuteStatement("SELEC 1");
        ADD_FAILURE();
    } catch (const CDatabaseQueryExecuteException& e) {
        EXPECT_NE(e.message().find(" state code: 42601"), std::string::npos) << e.message();
    }
}

TEST_F(OdbcLayerTest, CommitAndRollbackOfManualSessions) {
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9300 AND 9399");
    struct Case {
        int32_t id;
        bool commit;
        int32_t visible;
    } cases[] = {{9301, true, 1}, {9302, false, 0}};
    for (const auto& c : cases) {
        auto session = Open(SessionTypeManualCommit);
        CSqlStatement statement(session->Connection());
        statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (" + std::to_string(c.id) +
                                   ")");
        // QueryInt runs outside this session, so the uncommitted insert must not be visible to it.
        EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId=" + std::to_string(c.id)), 0)
            << "uncommitted row visible";
        // Commit(true) must report success. The rollback method's name, RoolBack, is used as it
        // stands.
        if (c.commit)
            EXPECT_TRUE(session->Commit(true));
        else
            session->RoolBack();
        EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId=" + std::to_string(c.id)),
                  c.visible);
    }
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9300 AND 9399");
}

TEST_F(OdbcLayerTest, PooledConnectionCarriesNoTransactionToItsNextUser) {
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9400 AND 9499");
    {
        auto manual = Open(SessionTypeManualCommit);
        CSqlStatement statement(manual->Connection());
        statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (9401)");
        // Abandoned without commit: the row must go, and the connection must come back to
        // the pool in autocommit mode.
    }
    {
        auto autoCommit = Open(SessionTypeAutoCommit);
        CSqlStatement statement(autoCommit->Connection());
        statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (9402)");
    }
    // 9401 gone shows the abandoned transaction was rolled back. 9402 kept without any commit
    // shows the next session ran in autocommit mode.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId=9401"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId=9402"), 1);
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9400 AND 9499");
}

// After a failed statement, even the later successful insert of 9502 is discarded when the manual
// session ends, so no id in the range survives.
TEST_F(OdbcLayerTest, ASessionThatSawAFailureEndsRolledBack) {
    Exec("DELETE FROM InstallType WHERE InstallTypeId BETWEEN 9500 AND 9599");
    {
        auto session = Open(SessionTypeManualCommit);
        CSqlStatement statement(session->Connection());
        statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (9501)");
        EXPECT_THROW(statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (9501)"),
                     CDatabaseQueryExecuteException);
        // The statement that failed must be closed before it can run a new text.
        statement.Close(true, true);
        statement.ExecuteStatement("INSERT INTO InstallType (InstallTypeId) VALUES (9502)");
    }
    EXPECT_EQ(QueryInt("SELECT count(*) FROM InstallType WHERE InstallTypeId BETWEEN 9500 AND 9599"), 0);
}

// After a successful statement there is no diagnostic record to read.
TEST_F(OdbcLayerTest, DiagnosticTextWithoutARecord) {
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    statement.ExecuteStatement("SELECT 1");
    EXPECT_EQ(DiagnosticText(SQL_HANDLE_STMT, statement.Handle()),
              "<SQLGetDiagRec has no diagnostic message>");
    // A null handle makes SQLGetDiagRec itself fail, which gives a text of its own.
    EXPECT_EQ(DiagnosticText(SQL_HANDLE_STMT, SQL_NULL_HSTMT), "<SQLGetDiagRec failed>");
}

// Each getter reads one 1-based column of the current row into its own integer width or text form.
TEST_F(OdbcLayerTest, ResultSetGetters) {
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    const std::string longText(5000, 'q');
    statement.ExecuteStatement(
        "SELECT -5, 1, -300, 60000, -70000, 4000000000, 'abc', NULL::integer, NULL::text, "
        "timestamp '2005-03-07 14:05:09', repeat('q', 5000)");
    CDBResultSet rows(statement.Handle());
    ASSERT_TRUE(rows.next());
    EXPECT_EQ(rows.getChar(1), -5);
    EXPECT_EQ(rows.getUChar(2), 1);
    EXPECT_EQ(rows.getShort(3), -300);
    EXPECT_EQ(rows.getUShort(4), 60000);
    EXPECT_EQ(rows.getLong(5), -70000);
    // 4000000000 lies beyond the int32 range and is read only through getULong.
    EXPECT_EQ(rows.getULong(6), 4000000000u);
    EXPECT_EQ(rows.getString(7, 10), "abc");
    // A NULL number reads as 0 rather than throwing.
    EXPECT_EQ(rows.getLong(8), 0) << "NULL reads as 0";
    char buffer[16] = "garbage";
    // The buffer is overwritten even for a NULL, so "garbage" must be gone.
    rows.getString(9, buffer, sizeof(buffer));
    EXPECT_STREQ(buffer, "") << "NULL text reads as empty";
    // A timestamp read as text takes this day-name, day, month, year form with the 24-hour time
    // and a PM mark.
    EXPECT_EQ(rows.getString(10), "Mon, 07 Mar 2005 14:05:09 PM");
    std::string text = "prefix:";
    // GetTxtData appends to the string it is given, keeping "prefix:", and all 5000 characters
    // arrive.
    CNotificationDatabase::GetTxtData(statement.Handle(), 11, text);
    EXPECT_EQ(text, "prefix:" + longText);
    EXPECT_FALSE(rows.next());
}

// A failed read must name the getter that failed at the start of the message.
TEST_F(OdbcLayerTest, ResultSetFailuresNameTheGetter) {
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    statement.ExecuteStatement("SELECT 1");
    CDBResultSet rows(statement.Handle());
    ASSERT_TRUE(rows.next());
    try {
        rows.getLong(5);  // no such column
        ADD_FAILURE();
    } catch (const CDatabaseGetDataException& e) {
        EXPECT_EQ(e.message().rfind("CDBResultSet::getLong() - \n", 0), 0u) << e.message();
    }
}

TEST_F(OdbcLayerTest, InformationResults) {
    Exec("DELETE FROM InstallType WHERE InstallTypeId=9601");
    Exec("INSERT INTO InstallType (InstallTypeId) VALUES (9601)");
    // FaultyOdbc is created before the session so that every call the session makes passes through
    // it. errorAsInfo turns each SQL_ERROR into SQL_SUCCESS_WITH_INFO.
    KorvaneTest::FaultyOdbc odbc;
    odbc.errorAsInfo = true;
    auto session = Open(SessionTypeAutoCommit);
    CSqlStatement statement(session->Connection());
    // Information that carries an integrity violation is a failure.
    const std::string sql = "INSERT INTO InstallType (InstallTypeId) VALUES (9601)";
    try {
        statement.ExecuteStatement(sql);
        ADD_FAILURE();
    } catch (const CDatabaseQueryExecuteException& e) {
        const std::string head =
            "CSqlStatement::ExecuteStatement: SQLExecDirect had a constraint violation\n" + sql + "\n";
        // With information carrying state 23000, the message names a constraint violation and
        // holds the full SQL followed by a newline.
        EXPECT_EQ(e.message().rfind(head, 0), 0u) << e.message();
        EXPECT_NE(e.message().find(" state code: 23000"), std::string::npos);
    }
    // The statement is closed so it can run the next text after the exception.
    statement.Close(true, true);
    // Any other information answers false.
    EXPECT_FALSE(statement.ExecuteStatement("SELEC 1"));
    Exec("DELETE FROM InstallType WHERE InstallTypeId=9601");
}

// backend returns the server process id behind a session's connection, or 0 when no row comes
// back.
TEST_F(OdbcLayerTest, ConnectionsOfEndedSessionsAreReusedWhileAlive) {
    const auto backend = [&](CWinDatabaseSession& session) {
        CSqlStatement statement(session.Connection());
        statement.ExecuteStatement("SELECT pg_backend_pid()");
        CDBResultSet rows(statement.Handle());
        return rows.next() ? rows.getLong(1) : 0;
    };
    int32_t first = 0;
    {
        auto session = Open(SessionTypePersistentObject);
        first = backend(*session);
    }
    // The ended persistent-object session leaves its connection idle in the pool.
    EXPECT_EQ(m_database->IdleConnections(), 1u);
    {
        auto session = Open(SessionTypeAutoCommit);
        // The pooled connection passes from a persistent-object session to an auto-commit one, so
        // the backend id stays the same.
        EXPECT_EQ(backend(*session), first) << "a new backend for every session";
        // The server ends that backend behind the session's back.
        auto other = Open(SessionTypeAutoCommit);
        CSqlStatement kill(other->Connection());
        // pg_terminate_backend ends the shared backend from a second connection, so the first
        // session's next statement must fail.
        kill.ExecuteStatement("SELECT pg_terminate_backend(" + std::to_string(first) + ")");
        CSqlStatement probe(session->Connection());
        EXPECT_THROW(probe.ExecuteStatement("SELECT 1"), CDatabaseQueryExecuteException);
    }
    // The dead connection is not handed out again.
    for (int i = 0; i < 3; ++i) {
        auto session = Open(SessionTypeAutoCommit);
        const int32_t pid = backend(*session);
        // Each of the three later sessions gets a live connection whose backend is not the
        // terminated one.
        EXPECT_NE(pid, first);
        EXPECT_NE(pid, 0);
    }
}

// Four threads each open and end 50 sessions, 200 in all, while the session count is updated from
// several threads at once.
TEST_F(OdbcLayerTest, ConcurrentSessionsAreCounted) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                try {
                    auto session = Open(SessionTypePersistentObject);
                    CSqlStatement statement(session->Connection());
                    statement.ExecuteStatement("SELECT 1");
                } catch (const KorvaneCommon::CException&) {
                    // Failures are counted in an atomic, and the total is checked only after every
                    // thread has joined.
                    ++failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Every session has ended, so the count must be back at zero.
    EXPECT_EQ(m_database->SessionCount(), 0);
}

}  // namespace
