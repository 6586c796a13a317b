// The status query's row writes with the heartbeat batch on the private cluster: which
// changes wait for the batch and which are written at once, what a stop and a failed write
// do with the pending values, and that older batch values never overwrite newer ones. The
// batch runs with an interval no test reaches, so only the test's own flushes and stops
// write it.
#include <string>

#include "tests/database/FacadeFixture.h"
#include "tests/database/FaultyOdbc.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

// 24 × 3600 × 1000 = 86,400,000 ms, one day, which still fits an int32. Used as the batch
// interval, it keeps the batch's own timer from writing during a test. Pending heartbeats then
// reach the rows only through FlushHeartbeats, StopHeartbeatBatch or the facade's destruction.
constexpr int32_t kNeverMs = 24 * 3600 * 1000;

class HeartbeatBatch : public FacadeTest {
public:
    // The two ways a running batch ends.
    void StopBatch() { Facade().StopHeartbeatBatch(); }
    // Resetting m_facade ends the running batch by destroying the facade. The caller checks the
    // rows straight afterwards and then calls Restart before anything else uses the facade.
    void DestroyFacade() { m_facade.reset(); }

protected:
    // A status query's changes to the agent's record, written as the handler writes them.
    void Report(int32_t agentId, int32_t lastConnectionTime, int32_t upTime, int32_t ipsOpMode = -1) {
        // The handle reaches the agent's cached record. The SetLong calls below mark its columns
        // modified until UpdateAgentStatus either writes them or hands them to the batch.
        CAgentHandle agent = Facade().GetAgent(agentId);
        agent.record().SetLong("UpTime", upTime);
        agent.record().SetLong("LastConnectionTime", lastConnectionTime);
        // A negative mode leaves IPSOpMode untouched, so only the two heartbeat columns count as
        // changed.
        if (ipsOpMode >= 0) agent.record().SetLong("IPSOpMode", ipsOpMode);
        Facade().UpdateAgentStatus(agent.record());
        // Whether the change went to the row at once or waits in the batch, UpdateAgentStatus must
        // leave no column marked modified on the record.
        EXPECT_FALSE(agent.record().modified()) << "every change is written or pending";
    }
    std::string Row(int32_t agentId) {
        // Joining the three columns with spaces lets one string comparison cover all of them, e.g.
        // "10 1 1" for the row Agent() prepares.
        return QueryText("SELECT LastConnectionTime || ' ' || UpTime || ' ' || IPSOpMode FROM Agent WHERE AgentId=" +
                         std::to_string(agentId));
    }
    int32_t Agent() {
        Facade().Init();
        const int32_t agentId = AddAgent("host");
        // These known starting values show whether a report has reached the row yet: the row reads
        // "10 1 1" until a write lands.
        Exec("UPDATE Agent SET LastConnectionTime=10, UpTime=1, IPSOpMode=1 WHERE AgentId=" +
             std::to_string(agentId));
        return agentId;
    }
};

TEST_F(HeartbeatBatch, OnlyAHeartbeatWaitsForTheBatchAnythingElseIsWrittenAtOnce) {
    // atOnce is the row right after Report; afterFlush is the row after FlushHeartbeats. The third
    // case shows that setting IPSOpMode to the value it already holds still counts as a change and
    // sends the row at once.
    struct Case {
        const char* name;
        bool started;
        int32_t ipsOpMode;  // -1: the heartbeat columns alone change
        const char* atOnce;
        const char* afterFlush;
    } cases[] = {
        {"heartbeat alone, batch running", true, -1, "10 1 1", "20 2 1"},
        {"heartbeat with a mode change, batch running", true, 3, "20 2 3", "20 2 3"},
        {"heartbeat with the mode set to the value it holds", true, 1, "20 2 1", "20 2 1"},
        {"heartbeat alone, no batch", false, -1, "20 2 1", "20 2 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t agentId = Agent();
        if (c.started) Facade().StartHeartbeatBatch(kNeverMs);
        Report(agentId, 20, 2, c.ipsOpMode);
        EXPECT_EQ(Row(agentId), c.atOnce);
        Facade().FlushHeartbeats();
        EXPECT_EQ(Row(agentId), c.afterFlush);
        // Each case needs a facade with no batch running; Agent() calls Init again on the
        // restarted one.
        Restart();
    }
}

TEST_F(HeartbeatBatch, StoppingWritesWhatIsPending) {
    struct Case {
        const char* name;
        // A pointer to member lets both ways of ending the batch run through the same assertions.
        void (HeartbeatBatch::*stop)();
    } cases[] = {
        {"the batch stopped", &HeartbeatBatch::StopBatch},
        {"the facade destroyed", &HeartbeatBatch::DestroyFacade},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t first = Agent();
        // A second agent shows that every pending agent is written, not just one. Only its
        // heartbeat columns are compared because Agent() set IPSOpMode on the first agent alone.
        const int32_t second = AddAgent("other");
        Facade().StartHeartbeatBatch(kNeverMs);
        Report(first, 30, 3);
        Report(second, 31, 4);
        (this->*c.stop)();
        // The heartbeat columns are written and IPSOpMode keeps the 1 that Agent() gave it.
        EXPECT_EQ(Row(first), "30 3 1");
        EXPECT_EQ(QueryText("SELECT LastConnectionTime || ' ' || UpTime FROM Agent WHERE AgentId=" +
                            std::to_string(second)),
                  "31 4");
        Restart();
    }
}

TEST_F(HeartbeatBatch, AfterAStopEveryChangeIsWrittenAtOnce) {
    const int32_t agentId = Agent();
    Facade().StartHeartbeatBatch(kNeverMs);
    // Once stopped, the facade behaves like the "no batch" case, so the next report goes straight
    // to the row.
    Facade().StopHeartbeatBatch();
    Report(agentId, 40, 4);
    EXPECT_EQ(Row(agentId), "40 4 1");
}

TEST_F(HeartbeatBatch, ARowWrittenWholeIsNotTakenBackByAnOlderPendingHeartbeat) {
    const int32_t agentId = Agent();
    Facade().StartHeartbeatBatch(kNeverMs);
    // This 50/5 heartbeat waits in the batch; the next report changes the mode and writes the
    // whole row at once, with 60/6.
    Report(agentId, 50, 5);
    Report(agentId, 60, 6, 3);  // written at once, with the newer heartbeat
    // The flush must not replace 60/6 with the older pending 50/5, so the row stays "60 6 3".
    Facade().FlushHeartbeats();
    EXPECT_EQ(Row(agentId), "60 6 3");
}

TEST_F(HeartbeatBatch, AFailedWriteKeepsTheValuesForTheNextOneUnlessNewerCame) {
    const int32_t quiet = Agent();
    const int32_t busy = AddAgent("busy");
    Facade().StartHeartbeatBatch(kNeverMs);
    Report(quiet, 70, 7);
    Report(busy, 71, 7);
    {
        // The injected failure lives only in this block, so the flushes after it run normally.
        // failExecAt = 1 makes the first statement fail and the flush throw.
        KorvaneTest::FaultyOdbc odbc;
        odbc.failExecAt = 1;
        EXPECT_THROW(Facade().FlushHeartbeats(), KorvaneCommon::CException);
    }
    EXPECT_EQ(Row(quiet), "10 1 1") << "nothing written";
    // busy now has a value newer than the 71/7 the failed write carried. quiet's 70/7 is kept for
    // the next flush, but busy must end at 80, not 71.
    Report(busy, 80, 8);  // newer than the value the failed write carried
    Facade().FlushHeartbeats();
    EXPECT_EQ(Row(quiet), "70 7 1");
    EXPECT_EQ(QueryInt("SELECT LastConnectionTime FROM Agent WHERE AgentId=" + std::to_string(busy)), 80);
}

TEST_F(HeartbeatBatch, MoreAgentsThanOneStatementCarriesAreAllWritten) {
    // With N rows per statement, 2N + 1 agents need two full statements and a third that carries a
    // single row.
    const int32_t agents = int32_t(CHeartbeatBatch::kRowsPerStatement) * 2 + 1;
    // generate_series inserts agents 1 to agents straight into the table before Init, so the cache
    // loads all of them.
    Exec("INSERT INTO Agent (AgentId, AgentName, ComputerName, LastConnectionTime, UpTime) "
         "SELECT id, 'a' || id, 'a' || id, 0, 0 FROM generate_series(1, " + std::to_string(agents) + ") id");
    Facade().Init();
    Facade().StartHeartbeatBatch(kNeverMs);
    // Each agent gets its own values (1000 + id, id), so the count below proves that every row
    // received its own heartbeat and not a neighbour's.
    for (int32_t agentId = 1; agentId <= agents; ++agentId) Report(agentId, 1000 + agentId, agentId);
    Facade().FlushHeartbeats();
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent WHERE LastConnectionTime = 1000 + AgentId AND UpTime = AgentId"),
              agents);
}

TEST_F(HeartbeatBatch, AReloadKeepsTheHeartbeatTheRowDoesNotHoldYet) {
    const int32_t agentId = Agent();
    Facade().StartHeartbeatBatch(kNeverMs);
    Report(agentId, 90, 9);
    // The row changes behind the facade's back while the 90/9 heartbeat is still pending and the
    // row still holds 10/1.
    Exec("UPDATE Agent SET IPSRequestedOpMode=5 WHERE AgentId=" + std::to_string(agentId));
    CAgentHandle agent = Facade().GetAgent(agentId);
    // The reload must take the new IPSRequestedOpMode from the row but keep the pending heartbeat,
    // because the row does not hold it yet.
    Facade().SyncCache(agent.entry());
    EXPECT_EQ(agent.record().GetLong("IPSRequestedOpMode"), 5);
    EXPECT_EQ(agent.record().GetLong("LastConnectionTime"), 90);
    EXPECT_EQ(agent.record().GetLong("UpTime"), 9);
}

}  // namespace
