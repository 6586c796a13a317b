// The fleet simulator's protocol code against the real agent service on loopback and the
// test process's own database: registration with the first rule download, resumed and
// refused sessions, a session carried over through the state file, error replies, events,
// and a trigger datagram that wakes a simulated agent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/SeccomCrypto.h"
#include "server/handlers/HandlerContext.h"
#include "server/session/CAgentSessionManager.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TempDir.h"
#include "tools/korvane-fleet/FleetAgent.h"
#include "tools/korvane-fleet/FleetRunner.h"
#include "tools/korvane-fleet/FleetState.h"

using namespace KorvaneConsole;
using namespace KorvaneFleet;

namespace KorvaneTest {
namespace {

// Counts the connections the server's workers have finished with (session given back).
class ClosedConnections {
public:
    // Called from the server's worker threads; notify_all wakes the test thread waiting in
    // WaitFor.
    void Add() {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_count;
        m_changed.notify_all();
    }
    // Waits for a running total rather than a delta, so the caller passes the count expected so
    // far. Returns false after 20 seconds.
    bool WaitFor(int64_t count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_count >= count; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int64_t m_count = 0;  // guarded by m_lock
};

// A session manager whose OnConnectionClosed hook counts finished connections, so the test can
// wait until the server is done with each one.
class CountedManager : public CAgentSessionManager {
public:
    // The channel settings carry the shared test private key; SetUp loads the matching public key
    // for the simulated agents.
    CountedManager(ClosedConnections& closed, const HandlerContext& context)
        : CAgentSessionManager(0, 4, ChannelSettings{SeccomKeys().privateKey, 30, 0, 0}, context), m_closed(closed) {}

protected:
    void OnConnectionClosed() override { m_closed.Add(); }

private:
    ClosedConnections& m_closed;
};

// The real agent service with the managers a status query needs, on the test process's
// own database; the clock is moved by hand.
class FleetAgentTest : public FacadeTest {
protected:
    // Seeds versions 1400 and 1500 and one signature before Facade().Init(); the tests create
    // agents with these version ids.
    void SetUp() override {
        FacadeTest::SetUp();
        // Stops when the base fixture failed fatally, since the rest would use a database that was
        // not set up.
        if (HasFatalFailure()) return;
        Exec("INSERT INTO Version (VersionId) VALUES (1400), (1500)");
        Exec("INSERT INTO Signature (SignatureId, SignatureTypeId) VALUES (1, 1)");
        Facade().Init();
        // The trigger manager is built first because CVersionManager takes it; TearDown resets the
        // managers in reverse order.
        m_triggers = std::make_unique<CTriggerManager>(*m_configuration, m_clock);
        m_versions = std::make_unique<CVersionManager>(Facade(), *m_triggers, *m_configuration, m_clock);
        HandlerContext context;
        context.facade = &Facade();
        context.versions = m_versions.get();
        context.triggers = m_triggers.get();
        context.configuration = m_configuration.get();
        context.clock = &m_clock;
        // The context holds raw pointers to the managers, so TearDown stops the server before it
        // resets them.
        m_server = std::make_unique<CountedManager>(m_closed, context);
        ASSERT_EQ(m_server->Init(), 0);
        // m_target keeps a raw pointer into m_key, so m_key has to outlive every call made through
        // m_target.
        ASSERT_TRUE(KorvaneCommon::SeccomCrypto::LoadPublicKey(SeccomKeys().publicKey, m_key));
        m_target.port = m_server->port();
        m_target.serverKey = m_key.get();
    }
    void TearDown() override {
        StopServer();
        m_versions.reset();
        m_triggers.reset();
        FacadeTest::TearDown();
    }
    // Returns at once when the server is already gone, so TearDown can call it after a test has
    // stopped the server.
    void StopServer() {
        if (!m_server) return;
        // Listening stops before the workers are stopped, and only then is the manager destroyed.
        m_server->Stop(6000);
        m_server->StopWorkers(5000);
        m_server.reset();
    }

    static FleetAgent NewAgent(const std::string& name, int32_t version = 1500) {
        FleetAgent agent;
        agent.name = name;
        agent.versionId = version;
        return agent;
    }
    // One visit; afterwards the server has given the session back, so the next visit can
    // resume it (a session serves one connection at a time).
    CallResult Call(FleetAgent& agent, bool triggered = false, int32_t events = 0) {
        // One connection, at the current time of the manual clock.
        const CallResult result = CallIn(agent, m_target, m_clock.Now(), triggered, events);
        // A refused call never reached a worker, so no closed connection is awaited. Otherwise the
        // expected total grows by one per call; for example, the third answered call waits for a
        // total of 3.
        if (m_server && result.failure != FailureKind::Refused) {
            EXPECT_TRUE(m_closed.WaitFor(++m_connections)) << "the server kept the connection";
        }
        return result;
    }
    static void ExpectAnswered(const CallResult& result) {
        EXPECT_EQ(result.failure, FailureKind::None) << FailureName(result.failure) << ": " << result.detail;
    }
    // Reads one integer column of the agent's row; the column name is pasted into the SQL text.
    int32_t Column(const FleetAgent& agent, const std::string& column) {
        return QueryInt("SELECT " + column + " FROM Agent WHERE AgentId=" + std::to_string(agent.agentId));
    }

    ManualClock m_clock;
    ClosedConnections m_closed;
    int64_t m_connections = 0;
    std::unique_ptr<CTriggerManager> m_triggers;
    std::unique_ptr<CVersionManager> m_versions;
    std::unique_ptr<CAgentSessionManager> m_server;
    KorvaneCommon::EvpPkeyPtr m_key;
    FleetTarget m_target;
};

TEST_F(FleetAgentTest, RegistersThenDownloadsAndAcknowledgesTheFirstRuleSet) {
    // The test expects version 1500 to exchange firewall rules on its first visit and version 1400
    // not to.
    const struct {
        int32_t version;
        bool firewall;
    } cases[] = {{1500, true}, {1400, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        FleetAgent agent = NewAgent("fleet-" + std::to_string(c.version), c.version);
        // The first visit registers the agent, sets agentId and downloads rule set 1.
        const CallResult first = Call(agent);
        ExpectAnswered(first);
        EXPECT_TRUE(first.registered);
        ASSERT_GT(agent.agentId, 0);
        EXPECT_EQ(QueryText("SELECT ComputerName FROM Agent WHERE AgentId=" + std::to_string(agent.agentId)),
                  agent.name);
        EXPECT_TRUE(first.rulesDownloaded);
        EXPECT_EQ(agent.rulesUid, 1u);
        EXPECT_EQ(Column(agent, "LastRulesUID"), 1);
        EXPECT_EQ(first.firewallExchanged, c.firewall);
        EXPECT_EQ(first.session, SessionOutcome::Negotiated);

        // Steady state: the same agent, its session resumed, nothing to download.
        const int32_t agentId = agent.agentId;
        const CallResult second = Call(agent);
        ExpectAnswered(second);
        EXPECT_FALSE(second.registered);
        EXPECT_EQ(agent.agentId, agentId);
        EXPECT_EQ(second.session, SessionOutcome::Resumed);
        EXPECT_FALSE(second.rulesDownloaded);
    }
}

TEST_F(FleetAgentTest, ARuleResetIsDownloadedAndAcknowledgedAsTheNextSet) {
    FleetAgent agent = NewAgent("fleet-rules");
    ExpectAnswered(Call(agent));
    // The test expects RulesState 2 on the facade's agent to make the next visit download and
    // acknowledge rule set 2.
    Facade().GetAgent(agent.agentId)->RulesState = 2;
    const CallResult result = Call(agent);
    ExpectAnswered(result);
    EXPECT_TRUE(result.rulesDownloaded);
    EXPECT_EQ(agent.rulesUid, 2u);
    EXPECT_EQ(Column(agent, "LastRulesUID"), 2);
    // A third visit finds nothing new to download.
    EXPECT_FALSE(Call(agent).rulesDownloaded);
}

TEST_F(FleetAgentTest, ARefusedResumptionIsNegotiatedAnew) {
    FleetAgent agent = NewAgent("fleet-refused");
    ExpectAnswered(Call(agent));
    const uint32_t stale = agent.ticket.id ^ 0x5a5a5a5a;  // a session the server never made
    agent.ticket.id = stale;
    // The server refuses the unknown id, yet the call still succeeds: it negotiates a new session,
    // with an id other than the stale one, and the next visit resumes that session.
    const CallResult result = Call(agent);
    ExpectAnswered(result);
    EXPECT_EQ(result.session, SessionOutcome::Refused);
    EXPECT_NE(agent.ticket.id, stale);
    EXPECT_EQ(Call(agent).session, SessionOutcome::Resumed);
}

TEST_F(FleetAgentTest, ASecondRunResumesTheSessionsOfTheStateFile) {
    TempDir dir;
    const std::string path = dir.path() + "/fleet.state";
    // fleet-b uses version 1400, so both versions pass through the state file.
    std::vector<FleetAgent> fleet = {NewAgent("fleet-a"), NewAgent("fleet-b", 1400)};
    for (FleetAgent& agent : fleet) ExpectAnswered(Call(agent));
    // Added after the calls, so the file also holds an agent with no id and no session.
    fleet.push_back(NewAgent("fleet-unregistered"));
    SaveFleet(path, fleet);

    // The loaded agents must match the saved ones field by field, including the ticket secret and
    // position.
    std::vector<FleetAgent> loaded = LoadFleet(path);
    ASSERT_EQ(loaded.size(), fleet.size());
    for (size_t i = 0; i < fleet.size(); ++i) {
        SCOPED_TRACE(fleet[i].name);
        EXPECT_EQ(loaded[i].name, fleet[i].name);
        EXPECT_EQ(loaded[i].agentId, fleet[i].agentId);
        EXPECT_EQ(loaded[i].versionId, fleet[i].versionId);
        EXPECT_EQ(loaded[i].rulesUid, fleet[i].rulesUid);
        EXPECT_EQ(loaded[i].ticket.secret, fleet[i].ticket.secret);
        EXPECT_EQ(loaded[i].ticket.position, fleet[i].ticket.position);
    }
    // Only the first two agents were registered, so only they can resume a session.
    for (size_t i = 0; i < 2; ++i) {
        const CallResult result = Call(loaded[i]);
        ExpectAnswered(result);
        EXPECT_EQ(result.session, SessionOutcome::Resumed);
        EXPECT_FALSE(result.registered);
    }
}

TEST_F(FleetAgentTest, AMalformedStateFileIsRefusedWithItsLine) {
    TempDir dir;
    const std::string path = dir.path() + "/fleet.state";
    std::ofstream(path) << "# agents\n7 fleet-7 1500 1 -\n8 fleet-8\n";
    try {
        LoadFleet(path);
        // Reached only when LoadFleet did not throw.
        ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(":3: malformed"), std::string::npos) << e.what();
    }
}

TEST_F(FleetAgentTest, AnErrorReplyIsCountedByCodeAndKeepsTheSession) {
    FleetAgent agent = NewAgent("fleet-error");
    ExpectAnswered(Call(agent));
    m_target.packageType = 99;  // unknown to the server
    const CallResult refused = Call(agent);
    EXPECT_EQ(refused.failure, FailureKind::ErrorReply);
    // The error code the test expects the server to answer an unknown package type with.
    EXPECT_EQ(refused.errorCode, 0xE005);
    m_target.packageType = 1;
    // After the error reply and a return to type 1, the same session is still resumed.
    EXPECT_EQ(Call(agent).session, SessionOutcome::Resumed);
}

TEST_F(FleetAgentTest, SecurityEventsAreReportedAfterTheQuery) {
    FleetAgent agent = NewAgent("fleet-events");
    ExpectAnswered(Call(agent));
    // The second visit reports three events, and the count in SecurityEvent checks that all three
    // were stored for this agent.
    ExpectAnswered(Call(agent, false, 3));
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SecurityEvent WHERE AgentID=" + std::to_string(agent.agentId)), 3);
}

TEST_F(FleetAgentTest, AClosedServerIsCountedAsRefused) {
    FleetAgent agent = NewAgent("fleet-closed");
    ExpectAnswered(Call(agent));
    // With the manager gone nothing listens, so the call is refused and Call does not wait for a
    // closed connection.
    StopServer();
    const CallResult result = Call(agent);
    EXPECT_EQ(result.failure, FailureKind::Refused) << result.detail;
    // A refused call leaves the agent holding no ticket.
    EXPECT_FALSE(agent.ticket.held());
}

TEST_F(FleetAgentTest, ATriggerDatagramWakesTheNamedAgent) {
    std::vector<FleetAgent> fleet = {NewAgent("fleet-t0"), NewAgent("fleet-t1"), NewAgent("fleet-t2")};
    RunOptions options;
    options.mode = RunOptions::Mode::Paced;
    options.connections = 2;
    // With a one-day heartbeat the only query during Run is the one that answers the trigger.
    options.heartbeatSeconds = 86400;  // no call-in of its own during the test
    options.durationSeconds = 120;     // a safety net: the run ends at the answered trigger
    // Two trigger ports are shared among three agents.
    options.triggerPorts = 2;
    options.untilTriggersAnswered = 1;
    // The runner is built before the calls, so each agent already has the UDP port the runner
    // assigned to it.
    FleetRunner runner(fleet, m_target, options);
    for (FleetAgent& agent : fleet) ExpectAnswered(Call(agent));  // reports the shared port
    // With two ports the agents alternate: t0 and t2 share one port, and t1 has the other.
    EXPECT_NE(fleet[0].udpPort, fleet[1].udpPort);
    EXPECT_EQ(fleet[0].udpPort, fleet[2].udpPort);

    // The trigger manager is started only now, after the registrations, and then triggers fleet-t2
    // alone.
    m_triggers->Start();
    m_triggers->Trigger(Facade().GetAgent(fleet[2].agentId).entry(), m_clock.Now() + 600, 0);
    const FleetSummary summary = runner.Run();
    // Exactly one trigger is received and answered, and the one query is the woken agent's
    // call-in.
    EXPECT_EQ(summary.triggersReceived, 1);
    EXPECT_EQ(summary.triggersAnswered, 1);
    EXPECT_EQ(summary.queries, 1);
    EXPECT_EQ(summary.failures, 0);
}

}  // namespace
}  // namespace KorvaneTest
