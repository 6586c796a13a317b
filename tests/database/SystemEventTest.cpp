// System events: the batch text, the rows it leaves in the database, and the server's
// log object writing its records as events (and falling back to the file).
#include <gtest/gtest.h>
#include <unistd.h>

#include "database/CServerDebug.h"
#include "database/CSharedDatabase.h"
#include "database/FieldValues.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
using KorvaneCommon::Details;

namespace {

// A value no other test process writes.
std::string Marker(const std::string& what) {
    // Appending the process id keeps values apart between test processes that share the cluster;
    // for example, "agent" written by process 4711 becomes "agent-4711".
    return what + "-" + std::to_string(getpid());
}

// Fixture for tests that read back the rows the static system-event writers leave in the fixture's
// database.
class SystemEventTest : public KorvaneTest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        // The data source name is set through a static call, so it holds for every later caller in
        // the process, including the log objects built in the tests below.
        CSharedDatabase::SetDataSourceName(m_dsn);
    }

    // The event row holding a parameter with this value: "type|source|agent|n params".
    std::string EventOf(const std::string& value) {
        // Each query picks the event through the parameter that holds this value, and LIMIT 1
        // keeps the subquery to one row if the value recurs. When no parameter matches, the
        // subquery is NULL and nothing is found, which the Debug case below expects as "0||0|0".
        const std::string where =
            "(SELECT EventId FROM SystemEventParameter WHERE EventParameterValue=" + SqlQuote(value) +
            " LIMIT 1)";
        // The four fields come from four separate queries joined by '|'. coalesce turns a NULL
        // AgentId into 0, so an event with no agent reads like "50020|Agent Server|0|3".
        return std::to_string(QueryInt("SELECT SystemEventTypeID FROM SystemEvent WHERE EventId=" + where)) +
               "|" + QueryText("SELECT EventSource FROM SystemEvent WHERE EventId=" + where) + "|" +
               std::to_string(
                   QueryInt("SELECT coalesce(AgentId, 0) FROM SystemEvent WHERE EventId=" + where)) +
               "|" +
               std::to_string(QueryInt("SELECT count(*) FROM SystemEventParameter WHERE EventId=" + where));
    }
    // Name=value pairs of that event's parameters, in the order written.
    std::string ParametersOf(const std::string& value) {
        // string_agg ordered by EventParameterId gives the parameters in insertion order, joined
        // by ';', e.g. "Failure=x;Location=x::y".
        return QueryText(
            "SELECT string_agg(EventParameterName || '=' || EventParameterValue, ';' ORDER BY "
            "EventParameterId) "
            "FROM SystemEventParameter WHERE EventId=(SELECT EventId FROM SystemEventParameter WHERE "
            "EventParameterValue=" +
            SqlQuote(value) + " LIMIT 1)");
    }
};

// Only the SQL text is compared, with no database. The cases show the rules: agent 0 inserts the
// source as given, while a nonzero agent selects AgentName from Agent and ignores the source. The
// first parameter takes Scope_Identity() as its EventId, and each later one copies EventId from
// the parameter row just inserted. Apostrophes are doubled.
TEST(SystemEventBatchTest, BatchTexts) {
    struct Case {
        int32_t type;
        std::string source;
        int32_t agent;
        Details parameters;
        std::string batch;
    } cases[] = {
        {50000,
         "Agent Server",
         0,
         {},
         "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (50000,'Agent Server');"},
        {50001, "", 0, {}, "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (50001,'');"},
        {50002,
         "ignored",
         12,
         {{"A", "x"}},
         "Insert Into SystemEvent (SystemEventTypeID,EventSource,AgentId) Select 50002,AgentName,AgentId "
         "From Agent "
         "Where AgentId=12;Insert Into SystemEventParameter (EventId,EventParameterName,EventParameterValue) "
         "Values "
         "(Scope_Identity(),'A','x');"},
        {50022,
         "Agent Server",
         0,
         {{"Failure", "it's"}, {"Loc'n", "b"}},
         "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (50022,'Agent Server');"
         "Insert Into SystemEventParameter (EventId,EventParameterName,EventParameterValue) Values "
         "(Scope_Identity(),'Failure','it''s');"
         "Insert Into SystemEventParameter (EventId,EventParameterName,EventParameterValue) Select "
         "EventId,'Loc''n','b' "
         "From SystemEventParameter Where EventParameterId=Scope_Identity();"},
        // A source holding an apostrophe stays one literal.
        {50000,
         "O'Hare",
         0,
         {},
         "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (50000,'O''Hare');"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CSharedDatabase::SystemEventBatch(c.type, c.source, c.agent, c.parameters), c.batch);
    // The event statement is cut at 120 characters, as its buffer allows.
    EXPECT_EQ(CSharedDatabase::SystemEventBatch(50000, std::string(300, 's'), 0, {}).size(), 120u);
}

// Quotes inside a value must reach the row unchanged, and an empty m_log shows that nothing was
// reported as a failure.
TEST_F(SystemEventTest, ParametersAreStoredIntactAndInOrder) {
    const std::string quoted = Marker("it's a 'quoted' value");
    CSharedDatabase::WriteSystemEventNoExceptions(
        50020, "Agent Server", 0, {{"Failure", quoted}, {"Location", "x::y"}, {"Severity", "Debug"}});
    EXPECT_EQ(EventOf(quoted), "50020|Agent Server|0|3");
    EXPECT_EQ(ParametersOf(quoted), "Failure=" + quoted + ";Location=x::y;Severity=Debug");
    EXPECT_TRUE(m_log.entries.empty());
}

TEST_F(SystemEventTest, AgentEventTakesTheAgentsNameAsSource) {
    // Deriving the id from the pid keeps processes apart: pid 12345 gives 720000 + 3345 = 723345.
    // The DELETE first removes a row left by an earlier run that had the same pid.
    const int32_t agentId = 720000 + getpid() % 9000;
    Exec("DELETE FROM Agent WHERE AgentId=" + std::to_string(agentId));
    Exec("INSERT INTO Agent (AgentId, AgentName) VALUES (" + std::to_string(agentId) + ", 'pc''s name')");
    const std::string marker = Marker("agent");
    CSharedDatabase::WriteSystemEventNoExceptions(50002, "Agent Server", agentId, {{"Marker", marker}});
    EXPECT_EQ(EventOf(marker), "50002|pc's name|" + std::to_string(agentId) + "|1");
    Exec("DELETE FROM Agent WHERE AgentId=" + std::to_string(agentId));
}

// No Agent row has id -42, so the Insert ... Select adds no event. The test requires that the
// marker parameter is not stored anywhere and that the failure is logged exactly once as an error.
TEST_F(SystemEventTest, EventForAMissingAgentFailsWithoutTouchingOtherEvents) {
    // A successful event first, so that the connection has drawn identities before.
    CSharedDatabase::WriteSystemEventNoExceptions(50020, "Agent Server", 0, {{"Marker", Marker("before")}});
    const std::string marker = Marker("orphan");
    CSharedDatabase::WriteSystemEventNoExceptions(50003, "Agent Server", -42, {{"Marker", marker}});
    EXPECT_EQ(
        QueryInt("SELECT count(*) FROM SystemEventParameter WHERE EventParameterValue=" + SqlQuote(marker)),
        0);
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityError, "CSharedDatabase::WriteSystemEventNoExceptions"),
              1u);
}

TEST_F(SystemEventTest, ServerLogObjectWritesRecordsAsEvents) {
    KorvaneTest::TempDir dir;
    CServerDebug debug(0x00050505, dir / "KorvaneServer.log");
    const std::string marker = Marker("record");
    {
        KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityError, marker, "ASession::Run");
        record.AddDetail("Resolution", "Session will be closed");
        debug.HandleRecord(record);
        record.MarkLogged();
    }
    // Flush comes before any query, so that the event is in the database when it is read back.
    debug.Flush();
    EXPECT_EQ(EventOf(marker), "50022|Agent Server|0|4");
    EXPECT_EQ(
        ParametersOf(marker),
        "Failure=" + marker + ";Location=ASession::Run;Severity=Error;Resolution=Session will be closed");
    EXPECT_NE(KorvaneTest::ReadFile(dir / "KorvaneServer.log").find(marker), std::string::npos);

    struct Case {
        int32_t severity;
        std::string expected;
    } cases[] = {{KorvaneCommon::SeverityWarning, "50021|Agent Server|0|1"},
                 {KorvaneCommon::SeverityDebug, "0||0|0"}};  // Debug goes nowhere under this policy
    for (const auto& c : cases) {
        // The severity number in the marker gives each case its own value to look up.
        const std::string message = Marker("log" + std::to_string(c.severity));
        debug.Log(c.severity, message, "CTest::Run");
        debug.Flush();
        EXPECT_EQ(EventOf(message), c.expected);
    }
    EXPECT_EQ(CServerDebug::EventType(KorvaneCommon::SeverityFatalError), 50023);
}

TEST_F(SystemEventTest, DatabaseFailureOfTheLogGoesStraightToTheFile) {
    KorvaneTest::TempDir dir;
    // Error to the database only: the fallback entry must reach the file all the same.
    CServerDebug debug(0x00000400, dir / "KorvaneServer.log");
    KorvaneTest::FaultyOdbc odbc;
    // The database write of the event fails at statement execution, which the expected
    // "SQLExecDirect had failed" detail in the file confirms.
    odbc.failExecAt = 1;
    const std::string marker = Marker("lost");
    debug.Log(KorvaneCommon::SeverityError, marker, "CTest::Run");
    debug.Flush();
    const std::string file = KorvaneTest::ReadFile(dir / "KorvaneServer.log");
    // The file must hold the original Error record, the failure's details and the resolution line,
    // even though this policy routes Error to the database alone.
    EXPECT_NE(file.find("Severity: Error\n"), std::string::npos) << file;
    EXPECT_NE(
        file.find(
            "Database Query Execute\nDetails: CSqlStatement::ExecuteStatement: SQLExecDirect had failed\n"),
        std::string::npos)
        << file;
    EXPECT_NE(file.find("Resolution: failed to write a system-event in the database.\nLocation: "
                        "CDebug::WriteSystemEvent"),
              std::string::npos)
        << file;
    // A failed write must leave no parameter row holding the marker.
    EXPECT_EQ(
        QueryInt("SELECT count(*) FROM SystemEventParameter WHERE EventParameterValue=" + SqlQuote(marker)),
        0);
    EXPECT_TRUE(m_log.entries.empty()) << "the failure must not go round through the log object";
}

}  // namespace
