// The facade's agent records and cache on the private cluster: identifiers, naming,
// registration defaults, lookup, update with its retry, reload, removal, the automatic
// heartbeat, disconnect marking and the uninstall queue, and the small caches.
#include <atomic>
#include <functional>
#include <thread>

#include "tests/database/FacadeFixture.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

class FacadeAgents : public FacadeTest {};

// Milliseconds within which a thread that must wait on a record lock is seen waiting; only
// a fault (the thread never waits) makes a test wait this long.
constexpr int32_t kBlockedWithin = 60000;

// Identifiers are handed out even without rows being written: the empty table yields 1 and then 2;
// after a restart the count goes on from the highest stored id, 41, not from the order of
// insertion.
TEST_F(FacadeAgents, NextAgentIdContinuesAfterTheHighestStoredId) {
    EXPECT_EQ(Facade().NextAgentId(), 1) << "empty table";
    EXPECT_EQ(Facade().NextAgentId(), 2);
    InsertAgentRow(41, "a");
    InsertAgentRow(7, "b");
    EXPECT_EQ(Restart().NextAgentId(), 42);
}

TEST_F(FacadeAgents, ComputerNamesDifferingOnlyInCaseGetTheIdSuffix) {
    Facade().Init();
    // The first name is stored as given; a later one equal to it apart from case gets ':' and its
    // own id appended.
    const int32_t first = AddAgent("PC1");
    const int32_t second = AddAgent("pc1");
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(first)), "PC1");
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(second)),
              "pc1:" + std::to_string(second));
    // Names loaded at start count as taken too.
    Restart().Init();
    const int32_t third = AddAgent("Pc1");
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(third)),
              "Pc1:" + std::to_string(third));
}

// Four threads each register "SAME" ten times: all 40 must succeed with distinct ids, and
// case-insensitively distinct names, while only one name stays exactly 'SAME'.
TEST_F(FacadeAgents, ConcurrentRegistrationsGetDistinctIdsAndNames) {
    Facade().Init();
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                try {
                    AddAgent("SAME");
                } catch (const KorvaneCommon::CException&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Facade().CachedAgentCount(), 40u);
    // Int returns the query result as text, hence the string comparisons.
    EXPECT_EQ(Int("SELECT count(DISTINCT upper(AgentName)) FROM Agent"), "40");
    EXPECT_EQ(Int("SELECT count(*) FROM Agent WHERE AgentName='SAME'"), "1");
}

TEST_F(FacadeAgents, LongComputerNamesStayUniqueWithinTheNameColumn) {
    Facade().Init();
    // 90 characters is longer than the name column, so both names are cut; the second must still
    // end in its ":<id>" suffix.
    const std::string longName(90, 'N');
    const int32_t first = AddAgent(longName);
    const int32_t second = AddAgent(longName);
    const std::string firstName =
        QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(first));
    const std::string secondName =
        QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(second));
    EXPECT_NE(firstName, secondName);
    const std::string suffix = ":" + std::to_string(second);
    EXPECT_EQ(secondName.substr(secondName.size() - suffix.size()), suffix);
    EXPECT_EQ(firstName.size(), secondName.size()) << "both cut at the column's width";
    // The cached record holds the same cut and suffixed name that was stored.
    EXPECT_EQ(Facade().GetAgent(second).record().GetString("AgentName"), secondName);
}

struct FirewallDefaultsCase {
    int32_t versionId;
    int32_t installTypeId;
    bool enabled;
};

class FacadeFirewallDefaults : public FacadeTest,
                               public ::testing::WithParamInterface<FirewallDefaultsCase> {};

// The initial firewall and NIPS settings from AgentPreference are copied only when the version is
// at least 1500 and the install type is below 10; otherwise the four columns stay 0.
TEST_P(FacadeFirewallDefaults, NewAgentGetsInitialFirewallSettingsOnlyFrom1500AndInstallTypeBelow10) {
    const FirewallDefaultsCase c = GetParam();
    // Both versions exist, so the 1499 case is excluded by the version rule and not by an unknown
    // version.
    Exec("INSERT INTO Version (VersionId) VALUES (1499), (1500)");
    Exec("UPDATE AgentPreference SET InitialFWOperatingMode=2, InitialNIPSStatus=1, InitialFWStatus=1");
    Facade().Init();
    const int32_t agentId = AddAgent("host", c.versionId, c.installTypeId);
    const std::string where = " FROM Agent WHERE AgentId=" + std::to_string(agentId);
    EXPECT_EQ(QueryInt("SELECT IsFWNIPSEnabled" + where), c.enabled ? 1 : 0);
    EXPECT_EQ(QueryInt("SELECT FirewallRequestedOpMode" + where), c.enabled ? 2 : 0);
    EXPECT_EQ(QueryInt("SELECT NIPSRequestedStatus" + where), c.enabled ? 1 : 0);
    EXPECT_EQ(QueryInt("SELECT FirewallRequestedStatus" + where), c.enabled ? 1 : 0);
    EXPECT_EQ(QueryInt("SELECT VersionId" + where), c.versionId);
    EXPECT_EQ(QueryInt("SELECT RequestedAgentState" + where), 1);
    EXPECT_EQ(QueryText("SELECT IP" + where), "127.0.0.1");
    EXPECT_EQ(QueryInt("SELECT VersionDeployGroupId" + where), 1);
    CAgentHandle agent = Facade().GetAgent(agentId);
    EXPECT_EQ(agent.record().GetBit("IsFWNIPSEnabled"), c.enabled);
}

// The three cases sit on each boundary: 1499 against 1500 with install type 9, and 1500 with
// install type 10.
INSTANTIATE_TEST_SUITE_P(Cases, FacadeFirewallDefaults,
                         ::testing::Values(FirewallDefaultsCase{1499, 9, false},
                                           FirewallDefaultsCase{1500, 9, true},
                                           FirewallDefaultsCase{1500, 10, false}));

TEST_F(FacadeAgents, UnknownVersionIsStoredAsVersionZero) {
    Facade().Init();
    // Version 777 is not in the Version table, so the agent is stored with VersionId 0 and, being
    // below 1500, gets no firewall settings.
    const int32_t agentId = AddAgent("host", 777);
    EXPECT_EQ(Int("SELECT count(*) FROM Agent WHERE VersionId=0 AND AgentId=" + std::to_string(agentId)),
              "1");
    CAgentHandle agent = Facade().GetAgent(agentId);
    EXPECT_EQ(agent.record().GetLong("VersionId"), 0);
    EXPECT_FALSE(agent.record().GetBit("IsFWNIPSEnabled"));
}

TEST_F(FacadeAgents, FailedRegistrationReleasesTheName) {
    Facade().Init();
    // Agent 5 is inserted behind the facade's back after Init, so it is not cached and registering
    // id 5 fails in the database.
    InsertAgentRow(5, "other");
    // The failed insert is logged as one warning and rethrown, and the agent is not left in the
    // cache.
    EXPECT_THROW(Facade().AddAgent(5, 1, 1, 0, 0, 0, "host", 0, 1, 1), CDatabaseException);
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::AddAgent"), 1u);
    EXPECT_FALSE(Facade().IsCached(5));
    // "host" was taken for the failed registration and must be free again, so it is stored without
    // a suffix.
    const int32_t agentId = AddAgent("host");
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(agentId)), "host");
}

struct HeartbeatCase {
    int32_t agents;
    const char* configuration;
    bool manualHeartbeat;
    int32_t heartbeat;
    int32_t recommendedHeartbeat;
    int32_t latency;
};

class FacadeHeartbeat : public FacadeTest, public ::testing::WithParamInterface<HeartbeatCase> {};

// Init recomputes the recommended heartbeat and latency from the agent count and the configured
// factors and writes them; HeartbeatFrequency follows the recommendation unless the heartbeat is
// manual.
TEST_P(FacadeHeartbeat, InitWritesTheAutomaticValues) {
    const HeartbeatCase c = GetParam();
    Exec("INSERT INTO Agent (AgentId, AgentName) SELECT g, 'a' || g FROM generate_series(1," +
         std::to_string(c.agents) + ") g");
    Exec(std::string("UPDATE AgentPreference SET HeartbeatFrequency=77, IsManualHeartbeat=") +
         (c.manualHeartbeat ? "1" : "0"));
    // The preference row starts with HeartbeatFrequency 77, so 77 surviving shows the manual
    // setting was kept.
    Facade(c.configuration).Init();
    EXPECT_EQ(QueryInt("SELECT HeartbeatFrequency FROM AgentPreference"), c.heartbeat);
    EXPECT_EQ(QueryInt("SELECT RecommendedHeartbeatFrequency FROM AgentPreference"), c.recommendedHeartbeat);
    EXPECT_EQ(QueryInt("SELECT MaxEventLatency FROM AgentPreference"), c.latency);
    EXPECT_EQ(static_cast<int32_t>(Facade().GetPreferences().HeartbeatFrequency), c.heartbeat);
}

// The expected values agree with 10 plus agents times factor divided by 1000, cut to whole
// numbers: 10 + 2500 × 120 / 1000 = 310; 999 × 1 / 1000 adds 0, leaving 10; latency 5 + 2500 × 5 /
// 1000 = 17.
INSTANTIATE_TEST_SUITE_P(Cases, FacadeHeartbeat,
                         ::testing::Values(HeartbeatCase{2500,
                                                         "HeartBeatFactor=120\nMaxEventLatencyFactor=5\n",
                                                         false, 310, 310, 17},
                                           HeartbeatCase{2500, "HeartBeatFactor=120\n", true, 77, 310, 17},
                                           HeartbeatCase{0, "", false, 10, 10, 5},
                                           HeartbeatCase{999, "HeartBeatFactor=1\n", false, 10, 10, 9}));

// With factor 1000 each agent adds one to the heartbeat: 10 with none, 12 with two, 11 after one
// is removed.
TEST_F(FacadeAgents, AddingAndRemovingAgentsRecomputesTheHeartbeat) {
    Facade("HeartBeatFactor=1000\nMaxEventLatencyFactor=0\n").Init();
    EXPECT_EQ(QueryInt("SELECT HeartbeatFrequency FROM AgentPreference"), 10);
    const int32_t first = AddAgent("a");
    AddAgent("b");
    EXPECT_EQ(QueryInt("SELECT HeartbeatFrequency FROM AgentPreference"), 12);
    Facade().RemoveAgent(first, false);
    EXPECT_EQ(QueryInt("SELECT HeartbeatFrequency FROM AgentPreference"), 11);
}

TEST_F(FacadeAgents, ConsoleChangesToThePreferencesTakeEffectOnReload) {
    Facade().Init();
    Exec("UPDATE AgentPreference SET IsManualHeartbeat=1, HeartbeatFrequency=600, IsServerTriggerEnabled=0");
    // The agent count did not change, so the recomputed values are those written before.
    Facade().RefreshPreferenceData(false);
    EXPECT_EQ(Facade().GetPreferences().HeartbeatFrequency, 600u);
    EXPECT_FALSE(Facade().GetPreferences().IsServerTriggerEnabled);
    EXPECT_EQ(QueryInt("SELECT HeartbeatFrequency FROM AgentPreference"), 600);
    EXPECT_EQ(QueryInt("SELECT RecommendedHeartbeatFrequency FROM AgentPreference"), 10);
}

// Init hands over the period 3 and the refresh with true hands over 0, in that order; the server
// trigger flag is reloaded in the same pass.
TEST_F(FacadeAgents, PreferenceRowHandsTheDirectoryGatewayPeriodToTheScheduler) {
    Exec("UPDATE AgentPreference SET OSGroupRefreshRate=3");
    Facade().Init();
    Exec("UPDATE AgentPreference SET OSGroupRefreshRate=0, IsServerTriggerEnabled=0");
    Facade().RefreshPreferenceData(true);
    EXPECT_EQ(m_services.gatewayPeriods, (std::vector<int32_t>{3, 0}));
    EXPECT_FALSE(Facade().GetPreferences().IsServerTriggerEnabled);
}

TEST_F(FacadeAgents, RemovedAgentIsGoneFromTheCache) {
    Facade().Init();
    const int32_t kept = AddAgent("kept");
    const int32_t removed = AddAgent("removed");
    const int32_t deleted = AddAgent("deleted");
    // false keeps the row and sets IsDeleted; true deletes it; either way the agent leaves the
    // cache.
    Facade().RemoveAgent(removed, false);
    Facade().RemoveAgent(deleted, true);
    EXPECT_THROW(Facade().GetAgent(removed), CDravenorDatabase::CDatabaseInvalidAgentId);
    EXPECT_THROW(Facade().GetAgent(deleted), CDravenorDatabase::CDatabaseInvalidAgentId);
    EXPECT_NO_THROW(Facade().GetAgent(kept));
    EXPECT_EQ(Int("SELECT IsDeleted FROM Agent WHERE AgentId=" + std::to_string(removed)), "1");
    EXPECT_EQ(Int("SELECT count(*) FROM Agent WHERE AgentId=" + std::to_string(deleted)), "0");
    // Not loaded again at the next start; its name is free.
    Restart().Init();
    EXPECT_THROW(Facade().GetAgent(removed), CDravenorDatabase::CDatabaseInvalidAgentId);
    EXPECT_EQ(Facade().CachedAgentCount(), 1u);
    const int32_t again = AddAgent("removed");
    EXPECT_EQ(QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(again)), "removed");
    // Removing an agent that is not cached changes nothing.
    Facade().RemoveAgent(removed, true);
    EXPECT_EQ(Int("SELECT count(*) FROM Agent WHERE AgentId=" + std::to_string(removed)), "1");
}

// The notifications of a removed agent go with it, whatever their IsRead value, even when no
// preference changes.
TEST_F(FacadeAgents, RemovedAgentsNotificationsAreDeletedEvenWhenThePreferencesStayTheSame) {
    // Factors 0: the recommended values never change, so nothing else is written.
    Facade("HeartBeatFactor=0\nMaxEventLatencyFactor=0\n").Init();
    const int32_t agentId = AddAgent("a");
    const int32_t other = AddAgent("b");
    Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (" + std::to_string(agentId) +
         ",2,1), (" + std::to_string(agentId) + ",3,0), (" + std::to_string(other) + ",2,0)");
    Facade().RemoveAgent(agentId, false);
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE AgentId=" + std::to_string(agentId)), "0");
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer"), "1");
    // A reset afterwards does not bring the deleted rows back.
    Facade().ResetNotifications();
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE AgentId=" + std::to_string(agentId)), "0");
}

TEST_F(FacadeAgents, RemovalStandsWhenThePreferenceRefreshFails) {
    Facade("HeartBeatFactor=1000\nMaxEventLatencyFactor=0\n").Init();
    const int32_t agentId = AddAgent("a");
    AddAgent("b");
    Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (" + std::to_string(agentId) +
         ",2,1)");
    // With the preference row gone, the refresh that follows removal fails; the removal itself
    // must still be complete.
    Exec("DELETE FROM AgentPreference");  // the refresh after the deletions fails
    Facade().RemoveAgent(agentId, true);
    EXPECT_FALSE(Facade().IsCached(agentId));
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE AgentId=" + std::to_string(agentId)), "0");
    EXPECT_EQ(Int("SELECT count(*) FROM Agent WHERE AgentId=" + std::to_string(agentId)), "0");
    // The failed refresh is logged as one warning saying the agent was removed, rather than being
    // thrown.
    ASSERT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::RemoveAgent"), 1u);
    for (const auto& entry : m_log.entries) {
        if (entry.source != "CDravenorDatabase::RemoveAgent") continue;
        EXPECT_NE(entry.text.find("Agent was successfully removed. However, automatic hearbeat"),
                  std::string::npos)
            << entry.text;
    }
}

TEST_F(FacadeAgents, ResetNotificationsMarksEveryRowUnread) {
    Exec(
        "INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead, IsInformed) VALUES (1,2,1,1), "
        "(NULL,9,1,0)");
    Facade().ResetNotifications();
    // Both rows, including the one with no agent, end unread and uninformed.
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE IsRead=0 AND IsInformed=0"), "2");
}

TEST_F(FacadeAgents, DeliveredNotificationsAreMarkedThenDeleted) {
    // Only read rows are delivered: an unread one arrived after the poll.
    Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (5,2,1), (5,3,0), (6,2,1)");
    // Only agent 5's read row is marked informed; its unread row and agent 6's row stay as they
    // were.
    Facade().MarkNotificationsInformed(5);
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE IsInformed=1"), "1");
    Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (5,1,1)");
    // Only rows marked informed are deleted, so agent 5's unread row and the read row added after
    // marking both stay.
    Facade().DeleteInformedNotifications(5);
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE AgentId=5"), "2")
        << "the row read after the reply was built stays for the next reply";
    EXPECT_EQ(Int("SELECT count(*) FROM NotifyServer WHERE AgentId=6"), "1");
}

TEST_F(FacadeAgents, UpdateNamingAWithdrawnVersionSucceedsWithoutIt) {
    Exec("INSERT INTO Version (VersionId) VALUES (1500)");
    Facade().Init();
    const int32_t agentId = AddAgent("host", 1500);
    {
        CAgentHandle agent = Facade().GetAgent(agentId);
        // 1600 has no row in Version, so the first update is refused as an integrity violation;
        // the update is retried without VersionId, storing NULL, and the UpTime change is kept.
        agent.record().SetLong("VersionId", 1600);  // no such version
        agent.record().SetLong("UpTime", 4242);
        Facade().UpdateAgent(agent.record());
        // After the retry the cached record reads VersionId 0, the NULL, and holds no unwritten
        // change.
        EXPECT_EQ(agent.record().GetLong("VersionId"), 0);
        EXPECT_FALSE(agent.record().modified());
    }
    const std::string where = " FROM Agent WHERE AgentId=" + std::to_string(agentId);
    EXPECT_EQ(Int("SELECT count(*)" + where + " AND VersionId IS NULL"), "1");
    EXPECT_EQ(QueryInt("SELECT UpTime" + where), 4242);
    // The retry is logged once as a warning naming the refused version and the agent.
    ASSERT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::UpdateAgent"), 1u);
    for (const auto& entry : m_log.entries) {
        if (entry.source != "CDravenorDatabase::UpdateAgent") continue;
        EXPECT_NE(entry.text.find("VersionId: Associated VersionId 1600 may be invalid."), std::string::npos)
            << entry.text;
        EXPECT_NE(entry.text.find("AgentId: " + std::to_string(agentId)), std::string::npos) << entry.text;
    }
}

TEST_F(FacadeAgents, UpdateFailingForAnotherReasonPropagatesWithoutRetry) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    CAgentHandle agent = Facade().GetAgent(agentId);
    // 100000 is out of range for the column, which is not an integrity violation, so no retry
    // happens: the exception reaches the caller, nothing is logged and the row keeps state 0.
    agent.record().SetLong("AgentState", 100000);  // out of the column's range: not an integrity violation
    EXPECT_THROW(Facade().UpdateAgent(agent.record()), CDatabaseQueryExecuteException);
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::UpdateAgent"), 0u);
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=" + std::to_string(agentId)), 0);
}

TEST_F(FacadeAgents, SyncCacheReloadsTheRowChangedByOthers) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    Exec("UPDATE Agent SET IPSRequestedOpMode=5, ComputerName='renamed' WHERE AgentId=" +
         std::to_string(agentId));
    {
        CAgentHandle agent = Facade().GetAgent(agentId);
        // The cache still holds the registration value 1 until SyncCache reloads the row.
        EXPECT_EQ(agent.record().GetLong("IPSRequestedOpMode"), 1);
        Facade().SyncCache(agent.entry());
        EXPECT_EQ(agent.record().GetLong("IPSRequestedOpMode"), 5);
        EXPECT_EQ(agent.record().GetString("ComputerName"), "renamed");
        EXPECT_FALSE(agent.record().modified());
    }
    Exec("DELETE FROM Agent WHERE AgentId=" + std::to_string(agentId));
    CAgentHandle agent = Facade().GetAgent(agentId);
    // Once the row is gone the reload has nothing to fetch and throws.
    EXPECT_THROW(Facade().SyncCache(agent.entry()), CDatabaseFetchDataException);
}

TEST_F(FacadeAgents, RenameByTheConsoleFreesTheOldNameAndTakesTheNew) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    Exec("UPDATE Agent SET AgentName='renamed' WHERE AgentId=" + std::to_string(agentId));
    // The reload sees the new name, so "host" is released and "renamed" is taken for
    // case-insensitive comparison.
    Facade().SyncCache(Facade().GetAgent(agentId, AccessHandler).entry());
    const auto nameOf = [&](int32_t id) {
        return QueryText("SELECT AgentName FROM Agent WHERE AgentId=" + std::to_string(id));
    };
    EXPECT_EQ(nameOf(AddAgent("HOST")), "HOST");
    const int32_t other = AddAgent("Renamed");
    // "Renamed" collides with the stored "renamed" and gets its id as suffix.
    EXPECT_EQ(nameOf(other), "Renamed:" + std::to_string(other));
}

TEST_F(FacadeAgents, ReloadKeepsAHoldersUnwrittenChange) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    CAgentHandle handler = Facade().GetAgent(agentId, AccessHandler);
    // The handler's change is not yet written when the reload runs.
    handler.record().SetLong("UpTime", 999);
    // The poller's reload does not exclude a handler's hold: it runs meanwhile.
    std::thread([&] { Facade().SyncCache(handler.entry()); }).join();
    // The reload kept the unwritten UpTime, so the update still writes 999.
    Facade().UpdateAgent(handler.record());
    EXPECT_EQ(QueryInt("SELECT UpTime FROM Agent WHERE AgentId=" + std::to_string(agentId)), 999);
}

// Runs a hook once, right after the next statement has run (an agent row update is its
// own transaction: committed by then).
class CommitHook : public KorvaneTest::FaultyOdbc {
public:
    // Run once and then cleared, so only the first statement after it is set triggers the hook.
    std::function<void()> onCommit;
    SQLRETURN ExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) override {
        const SQLRETURN rc = FaultyOdbc::ExecDirect(stmt, text, length);
        // std::exchange clears onCommit before the call, so a statement run from within the hook
        // cannot run it again.
        if (onCommit) std::exchange(onCommit, nullptr)();
        return rc;
    }
};

TEST_F(FacadeAgents, UpdateKeepsAChangeMadeWhileItCommits) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    CAgentHandle first = Facade().GetAgent(agentId, AccessHandler);
    CAgentHandle second = Facade().GetAgent(agentId, AccessHandler);
    first.record().SetLong("UdpPort", 5000);
    CommitHook hook;
    // The hook runs right after the first update's statement, before that update has finished; the
    // second handle's change must not be counted among those the update wrote.
    hook.onCommit = [&] { second.record().SetLong("UpTime", 777); };
    Facade().UpdateAgent(first.record());
    // Had the first update cleared every change mark on finishing, UpTime would be lost; it must
    // still be pending for the second update.
    EXPECT_TRUE(second.record().IsChanged("UpTime")) << "a change marked written that was not";
    Facade().UpdateAgent(second.record());
    EXPECT_EQ(QueryInt("SELECT UpTime FROM Agent WHERE AgentId=" + std::to_string(agentId)), 777);
    EXPECT_EQ(QueryInt("SELECT UdpPort FROM Agent WHERE AgentId=" + std::to_string(agentId)), 5000);
}

TEST_F(FacadeAgents, RemoveWaitsForTheRecordToBeReleased) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    CAgentHandle reader = Facade().GetAgent(agentId, AccessReader);
    std::thread remover([&] { Facade().RemoveAgent(agentId, false); });
    // The remover waits on the record the reader holds, and the agent stays cached meanwhile.
    EXPECT_TRUE(reader.entry().lock().AwaitWaiters(1, kBlockedWithin)) << "removal did not wait";
    EXPECT_TRUE(Facade().IsCached(agentId));
    // Once the reader lets go, the removal can finish.
    reader.Release();
    remover.join();
    EXPECT_FALSE(Facade().IsCached(agentId));
}

struct DisconnectCase {
    const char* name;
    int32_t age;  // seconds since the last connection
    int32_t state;
    bool hipsStatus;
    bool downloading;
    int32_t expectedState;
};

class FacadeDisconnect : public FacadeTest, public ::testing::WithParamInterface<DisconnectCase> {};

// With a 300 s heartbeat, an agent silent for more than 600 s is set to state 3 and a 50006 system
// event is recorded; downloading agents and agents in state 2 are left alone.
TEST_P(FacadeDisconnect, MarksAgentsSilentForTwoHeartbeats) {
    const DisconnectCase c = GetParam();
    Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1");
    const int64_t now = Now();
    InsertAgentRow(
        9, "host", ",AgentState,HIPSStatus,LastConnectionTime",
        "," + std::to_string(c.state) + "," + (c.hipsStatus ? "1" : "0") + "," + std::to_string(now - c.age));
    if (c.downloading) m_services.downloading.insert(9);
    Facade().Init();
    Facade().MarkDisconnectedAgents(now);
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=9"), c.expectedState) << c.name;
    EXPECT_EQ(Facade().GetAgent(9).record().GetLong("AgentState"), c.expectedState) << c.name;
    // An event is expected only when the pass changes the state to 3, not when the agent was
    // already in state 3.
    const bool marked = c.expectedState == 3 && c.state != 3;
    EXPECT_EQ(Int("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50006 AND AgentId=9"),
              marked ? "1" : "0")
        << c.name;
}

// 599 s and 601 s sit either side of two heartbeats of 300 s; the others show that HIPSStatus does
// not matter and that state 0 is marked too.
INSTANTIATE_TEST_SUITE_P(Cases, FacadeDisconnect,
                         ::testing::Values(DisconnectCase{"599 s", 599, 1, true, false, 1},
                                           DisconnectCase{"601 s", 601, 1, true, false, 3},
                                           DisconnectCase{"downloading", 100000, 1, true, true, 1},
                                           DisconnectCase{"state 2", 100000, 2, true, false, 2},
                                           DisconnectCase{"state 1 without HIPS", 601, 1, false, false, 3},
                                           DisconnectCase{"state 0", 601, 0, true, false, 3}));

// A new agent connected at the facade's clock time: the pass two heartbeats later leaves
// it, the pass a second after that marks it.
TEST_F(FacadeAgents, NewAgentCountsAsConnectedAtTheClocksTime) {
    Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1");
    Facade().Init();
    const int64_t added = Now();
    const int32_t agentId = AddAgent("host");
    const std::string where = " FROM Agent WHERE AgentId=" + std::to_string(agentId);
    // A new agent's LastConnectionTime is the facade's clock time at registration, not the
    // database's.
    EXPECT_EQ(QueryInt("SELECT LastConnectionTime" + where), added);
    struct Pass {
        int64_t after;
        int32_t state;
    } passes[] = {{600, 0}, {601, 3}};
    for (const Pass& pass : passes) {
        m_clock.Set(added + pass.after);
        Facade().MarkDisconnectedAgents(Now());
        EXPECT_EQ(QueryInt("SELECT AgentState" + where), pass.state) << pass.after;
    }
}

// A facade holding agent 9, connected by its state but silent for far longer than two
// heartbeats of 300 s; returns the time of the disconnect pass.
class FacadeSilentAgent : public FacadeTest {
protected:
    // The row is inserted before Init so the facade loads it; 5000 s of silence is far beyond 600
    // s.
    int64_t Prepare() {
        Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1");
        const int64_t now = Now();
        InsertAgentRow(9, "host", ",AgentState,HIPSStatus,LastConnectionTime",
                       ",1,1," + std::to_string(now - 5000));
        Facade().Init();
        return now;
    }
};

TEST_F(FacadeSilentAgent, AgentWhoseRecordAHandlerHoldsIsNotMarkedDisconnected) {
    const int64_t now = Prepare();
    {
        // While a handler holds the record the pass skips the agent, so it stays at state 1.
        CAgentHandle handler = Facade().GetAgent(9, AccessHandler);  // the agent is talking to us
        Facade().MarkDisconnectedAgents(now);
    }
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=9"), 1);
    // With the hold released, the same time now exceeds the limit and the agent is marked.
    Facade().MarkDisconnectedAgents(now);  // the next pass finds it silent
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=9"), 3);
}

// Calls a hook once, from within the disconnect pass, when the pass asks about an agent.
class CallInDuringMark : public KorvaneTest::RecordingServices {
public:
    // Run once, from inside the pass, on its first IsDownloadingVersion call; std::exchange clears
    // it before running so later calls skip it.
    std::function<void(int32_t)> hook;
    bool IsDownloadingVersion(int32_t agentId) override {
        if (hook) std::exchange(hook, nullptr)(agentId);
        return false;
    }
};

TEST_F(FacadeSilentAgent, AgentCallingInDuringTheMarkKeepsItsConnectedState) {
    const int64_t now = Prepare();
    // The entry stays cached throughout, so its lock outlives the handle taken here.
    CAgentRecordLock& recordLock = Facade().GetAgent(9).entry().lock();
    CallInDuringMark services;
    Facade().SetServices(&services);
    std::thread handler;
    // The hook starts a handler for the agent the pass is asking about and returns only once that
    // handler waits on the record the pass is holding.
    services.hook = [&](int32_t agentId) {
        handler = std::thread([&, agentId] {
            CAgentHandle agent = Facade().GetAgent(agentId, AccessHandler);
            agent.record().SetLong("LastConnectionTime", static_cast<int32_t>(now));
            agent.record().SetLong("AgentState", 1);
            Facade().UpdateAgent(agent.record());
        });
        // The pass holds the record while it decides: the handler waits for it.
        EXPECT_TRUE(recordLock.AwaitWaiters(1, kBlockedWithin)) << "the handler was not made to wait";
    };
    Facade().MarkDisconnectedAgents(now);
    handler.join();
    Facade().SetServices(&m_services);
    // The handler writes after the pass releases the record, so its state 1 and connection time
    // are what remain, both cached and stored.
    EXPECT_EQ(Facade().GetAgent(9).record().GetLong("AgentState"), 1);
    EXPECT_EQ(QueryInt("SELECT LastConnectionTime FROM Agent WHERE AgentId=9"), now);
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=9"), 1);
}

TEST_F(FacadeAgents, DisconnectedAgentAskingForUninstallIsRemovedAtTheNextPass) {
    Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1");
    const int64_t now = Now();
    InsertAgentRow(9, "leaving", ",AgentState,RequestedAgentState,LastConnectionTime",
                   ",3,2," + std::to_string(now - 5000));
    InsertAgentRow(10, "staying", ",AgentState,RequestedAgentState,LastConnectionTime",
                   ",3,1," + std::to_string(now - 5000));
    Facade().Init();
    Facade().MarkDisconnectedAgents(now);
    EXPECT_EQ(Facade().UninstallQueueLength(), 1u);
    // Queued with the cut-off time, so the pass that follows at once removes it.
    Facade().RemoveUninstalledAgents(now);
    EXPECT_FALSE(Facade().IsCached(9));
    EXPECT_TRUE(Facade().IsCached(10));
    EXPECT_EQ(Int("SELECT IsDeleted FROM Agent WHERE AgentId=9"), "1");
    // Removal through the queue sets IsDeleted and records one 50003 system event for the agent.
    EXPECT_EQ(Int("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50003 AND AgentId=9"), "1");
    EXPECT_EQ(Facade().UninstallQueueLength(), 0u);
}

TEST_F(FacadeAgents, UninstallQueueWaitsTwoHeartbeatsAndKeepsOrder) {
    Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1");
    Facade().Init();
    const int32_t first = AddAgent("a");
    const int32_t second = AddAgent("b");
    // Each entry becomes due two heartbeats after its time: the first at 1000 + 600 = 1600, the
    // second at 1100 + 600 = 1700.
    Facade().QueueUninstalledAgent(first, 1000);
    Facade().QueueUninstalledAgent(second, 1100);
    Facade().QueueUninstalledAgent(first, 1200);  // asked again: keeps its place
    Facade().QueueUninstalledAgent(4242, 1000);   // not cached: dropped without an event
    EXPECT_EQ(Facade().UninstallQueueLength(), 3u);
    // 1599 is one second short of 1600, so nothing is removed.
    Facade().RemoveUninstalledAgents(1599);
    EXPECT_TRUE(Facade().IsCached(first));
    Facade().RemoveUninstalledAgents(1600);
    EXPECT_FALSE(Facade().IsCached(first));
    EXPECT_TRUE(Facade().IsCached(second));
    // The second entry is not due until 1700, and removal stops at it, so whatever stands behind
    // it waits too.
    EXPECT_EQ(Facade().UninstallQueueLength(), 2u) << "first in, first out: the later entry waits";
    Facade().RemoveUninstalledAgents(2000);
    EXPECT_FALSE(Facade().IsCached(second));
    EXPECT_EQ(Facade().UninstallQueueLength(), 0u);
    // Only the two cached agents produce an event; the uncached id is dropped without one.
    EXPECT_EQ(Int("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50003"), "2");
}

struct PackageCase {
    int32_t packageType;
    int32_t installType;
    bool valid;
};

class FacadePackageTypes : public FacadeTest, public ::testing::WithParamInterface<PackageCase> {};

// A pair is valid only when both the package type and the install type are known identifiers.
TEST_P(FacadePackageTypes, BothIdentifiersMustBeKnown) {
    EXPECT_EQ(Facade().IsValidPackageType(GetParam().packageType, GetParam().installType), GetParam().valid);
}

INSTANTIATE_TEST_SUITE_P(Seed, FacadePackageTypes,
                         ::testing::Values(PackageCase{1, 1, true}, PackageCase{3, 10, true},
                                           PackageCase{4, 1, false}, PackageCase{1, 3, false},
                                           PackageCase{0, 0, false}));

TEST_F(FacadeAgents, PackageTypesAreReloadedOnRequest) {
    EXPECT_FALSE(Facade().IsValidPackageType(20, 1));
    Exec("INSERT INTO AgentPackageType VALUES (20, 7)");
    // The facade answers from its cached package types, so the new row counts only after a
    // refresh.
    EXPECT_FALSE(Facade().IsValidPackageType(20, 1));
    Facade().RefreshPackageTypes();
    EXPECT_TRUE(Facade().IsValidPackageType(20, 1));
    // The second column of the new row, 7, is returned as the signature type.
    EXPECT_EQ(Facade().SignatureTypeOf(20), 7);
}

TEST_F(FacadeAgents, DefaultDeployGroupVersion) {
    Exec("INSERT INTO Version (VersionId) VALUES (1502)");
    Exec("UPDATE VersionDeployGroup SET VersionId=1502 WHERE VersionDeployGroupId=1");
    // Returns the VersionId of deploy group 1; with no deploy group rows it throws a fetch
    // failure.
    EXPECT_EQ(Facade().InitVersionInfo(), 1502);
    Exec("DELETE FROM VersionDeployGroup");
    EXPECT_THROW(Facade().InitVersionInfo(), CDatabaseFetchDataException);
}

TEST_F(FacadeAgents, ApplicationsReplaceTheStoredList) {
    Facade().Init();
    const int32_t agentId = AddAgent("host");
    // Each call replaces the stored list, and names with apostrophes are stored as given; an empty
    // list leaves no rows.
    Facade().SetAgentApplications(agentId, {{1, "Bob's editor"}, {0, "shell"}});
    Facade().SetAgentApplications(agentId, {{1, "O'Neil's tool"}});
    const std::string where = " FROM AgentApplication WHERE AgentID=" + std::to_string(agentId);
    EXPECT_EQ(Int("SELECT count(*)" + where), "1");
    EXPECT_EQ(QueryText("SELECT Application" + where), "O'Neil's tool");
    Facade().SetAgentApplications(agentId, {});
    EXPECT_EQ(Int("SELECT count(*)" + where), "0");
}

TEST_F(FacadeAgents, VersionFileNames) {
    Exec("INSERT INTO AgentVersion VALUES ('/srv/agent-1500-2.bin', 1500, 2)");
    EXPECT_EQ(Facade().GetAgentVersionFileName(1500, 2), "/srv/agent-1500-2.bin");
    // An unknown pair yields an empty name rather than an exception.
    EXPECT_EQ(Facade().GetAgentVersionFileName(1500, 3), "");
}

TEST_F(FacadeAgents, PurgeDeletesFilesAndRowsOfWithdrawnVersions) {
    KorvaneTest::TempDir dir;
    const std::string gone = dir / "gone.bin";
    const std::string kept = dir / "kept.bin";
    KorvaneTest::WriteFile(gone, "x");
    KorvaneTest::WriteFile(kept, "y");
    Exec("INSERT INTO Version (VersionId) VALUES (1500)");
    Exec("INSERT INTO AgentVersion VALUES ('" + gone + "', 1400, 1), ('" + kept + "', 1500, 1), ('" +
         dir.path() + "/missing.bin', 1300, 1)");
    // Rows for versions 1400 and 1300, which have no Version row, are deleted along with their
    // files; the missing file does not stop the purge, and the 1500 file and row stay.
    Facade().PurgeDeletedVersionFiles();
    EXPECT_FALSE(KorvaneTest::FileExists(gone));
    EXPECT_TRUE(KorvaneTest::FileExists(kept));
    EXPECT_EQ(Int("SELECT count(*) FROM AgentVersion"), "1");
}

TEST_F(FacadeAgents, UnreachableDatabaseIsAConnectFailure) {
    // The constructor connects at once, so an unreachable server fails construction.
    EXPECT_THROW(CDravenorDatabase(KorvaneTest::RefusedDsn(), nullptr, &m_services),
                 CDatabaseConnectException);
}

}  // namespace
