// The notification poll on real NotifyServer rows: every notification type's effect, the
// fate of each row (deleted or marked read), batches of 100 in Id order, rows that cannot
// be processed, and a failing commit.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/NotificationActions.h"
#include "tests/database/FacadeFixture.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

// Records what a poll asked of the server, in order.
class RecordingActions : public ANotificationActions {
public:
    // The recorded string has the same form as FacadeNotifications::Trigger builds, so expected
    // and actual calls compare as whole strings. onTrigger lets a test look at the database in the
    // middle of a poll.
    void Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind) override {
        calls.push_back("trigger " + std::to_string(entry.record().agentId()) + " kind " + std::to_string(kind) +
                        " by " + std::to_string(deadline));
        if (onTrigger) onTrigger();
    }
    void ReloadVersions() override { calls.push_back("reload versions"); }
    void AgentUpdateNow(bool useStoredPath) override {
        calls.push_back(useStoredPath ? "update with stored path" : "update with /Download");
    }
    void RescheduleInstantUpdate(int64_t now) override { calls.push_back("reschedule at " + std::to_string(now)); }
    void StartDirectoryGateway() override { calls.push_back("directory gateway"); }
    void AgentReleased(int32_t agentId, int64_t now) override {
        calls.push_back("released " + std::to_string(agentId) + " at " + std::to_string(now));
    }

    // Every call a poll makes, in the order made; tests clear it before a poll and compare it
    // whole afterwards.
    std::vector<std::string> calls;
    std::function<void()> onTrigger;
};

// A fixed poll time makes the trigger deadlines and the "reschedule at" and "released at" strings
// predictable.
constexpr int64_t kNow = 1'700'000'000;

class FacadeNotifications : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        // After a fatal failure in the base SetUp, Init is skipped rather than run on a broken
        // fixture.
        if (HasFatalFailure()) return;
        Facade().Init();
    }

    // Inserts a row; agentId 0 stands for NULL. Returns its Id.
    int32_t Notify(int32_t agentId, int32_t type) {
        // Because 0 is turned into the NULL literal, a row whose AgentId really is 0 cannot be
        // written through this helper and has to be inserted directly.
        const std::string agent = agentId == 0 ? "NULL" : std::to_string(agentId);
        return QueryInt("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId) VALUES (" + agent + "," +
                        std::to_string(type) + ") RETURNING Id");
    }

    // "gone", "unread" or "read".
    std::string Fate(int32_t id) {
        const std::string where = " FROM NotifyServer WHERE Id=" + std::to_string(id);
        // A missing row was deleted; for a row still there, IsRead 1 means read and any other
        // value means unread.
        if (QueryInt("SELECT count(*)" + where) == 0) return "gone";
        return QueryInt("SELECT IsRead" + where) == 1 ? "read" : "unread";
    }

    // The indicators that are set, by name, and the rule state.
    static std::string Indicators(CAgentCacheEntry& entry) {
        std::string set;
        // The fixed order of names keeps the result stable. For example, Policies and IPSMode set
        // with rule state 1 give "Policies IPSMode rules 1", and no flag set gives " rules 1",
        // with a leading space.
        const std::pair<const char*, std::atomic<bool>*> all[] = {
            {"Policies", &entry.PoliciesChanged},
            {"Exceptions", &entry.ExceptionsChanged},
            {"SeverityLevels", &entry.SeverityLevelsChanged},
            {"TrustedApps", &entry.TrustedAppsChanged},
            {"NetworkSignatures", &entry.NetworkSignaturesChanged},
            {"FirewallRules", &entry.FirewallRulesChanged},
            {"NetworkSeverities", &entry.NetworkSeveritiesChanged},
            {"FirewallMode", &entry.FirewallModeChanged},
            {"IPSMode", &entry.IPSModeChanged},
        };
        for (const auto& [name, indicator] : all)
            if (indicator->load()) set += std::string(set.empty() ? "" : " ") + name;
        return set + " rules " + std::to_string(entry.RulesState.load());
    }

    // Clears all nine indicators and sets the rule state, so each case starts from a known state.
    static void ClearIndicators(CAgentCacheEntry& entry, int32_t rulesState) {
        for (std::atomic<bool>* indicator :
             {&entry.PoliciesChanged, &entry.ExceptionsChanged, &entry.SeverityLevelsChanged,
              &entry.TrustedAppsChanged, &entry.NetworkSignaturesChanged, &entry.FirewallRulesChanged,
              &entry.NetworkSeveritiesChanged, &entry.FirewallModeChanged, &entry.IPSModeChanged})
            indicator->store(false);
        entry.RulesState = rulesState;
    }

    std::string Trigger(int32_t agentId, int32_t kind) {
        // The deadline is kNow plus the preferences' HeartbeatFrequency; with a frequency of 60,
        // agent 3 and kind 1 give "trigger 3 kind 1 by 1700000060".
        const int64_t deadline = kNow + Facade().GetPreferences().HeartbeatFrequency;
        return "trigger " + std::to_string(agentId) + " kind " + std::to_string(kind) + " by " +
               std::to_string(deadline);
    }

    RecordingActions m_actions;
};

// Types 4 and 5 set every indicator and leave the rule state at 2, whether it started at 1 or at
// 0.
constexpr const char* kAll =
    "Policies Exceptions SeverityLevels TrustedApps NetworkSignatures FirewallRules NetworkSeverities "
    "FirewallMode IPSMode rules 2";

TEST_F(FacadeNotifications, EveryTypeHasItsEffectAndItsRowItsFate) {
    // Type 25 must delete a real file, so the file lives in a directory of its own.
    KorvaneTest::TempDir files;
    const std::string deletedVersionFile = files / "old-agent.bin";
    // What the types that re-read data find changed in the database, and how that shows.
    const auto renameAgent = [&](int32_t agentId) {
        Exec("UPDATE Agent SET UdpPort=4321 WHERE AgentId=" + std::to_string(agentId));
    };
    const auto agentReread = [&](int32_t agentId) {
        EXPECT_EQ(Facade().GetAgent(agentId)->record().GetLong("UdpPort"), 4321);
    };
    // Each case gets its own agent. Type 16 moves rule state 0 to 1 and triggers, but at state 2
    // it changes nothing and only marks its row read. Types 0, 27 and −3 have no effect and their
    // rows are deleted. Type 9 reloads the preferences without triggering. Types 12 and 13 put the
    // recommended values back to 10 and 5.
    const struct {
        int32_t type;
        bool forAgent;        // the row names the agent (else AgentId NULL)
        int32_t rulesBefore;  // the agent's rule state before the poll
        std::string indicators;
        std::vector<std::string> calls;  // "TRIGGER k": a trigger of kind k for the agent
        const char* fate;
        std::function<void(int32_t)> before = nullptr;
        std::function<void(int32_t)> after = nullptr;
    } cases[] = {
        {1, true, 1, "Policies IPSMode rules 1", {"TRIGGER 0"}, "read"},
        {2, true, 1, "Exceptions rules 1", {"TRIGGER 0"}, "read"},
        {3, true, 1, "SeverityLevels rules 1", {"TRIGGER 0"}, "read"},
        {4, true, 1, kAll, {"TRIGGER 0"}, "read"},
        {5, true, 0, kAll, {"TRIGGER 0"}, "read"},
        {6, true, 1, " rules 1", {"TRIGGER 0"}, "gone", renameAgent, agentReread},
        {8, false, 1, " rules 1", {"reload versions"}, "gone"},
        {9, false, 1, " rules 1", {}, "gone",
         [&](int32_t) { Exec("UPDATE AgentPreference SET HeartbeatFrequency=77, IsManualHeartbeat=1"); },
         [&](int32_t) { EXPECT_EQ(Facade().GetPreferences().HeartbeatFrequency, 77u); }},
        {10, false, 1, " rules 1", {"update with stored path"}, "gone"},
        {11, false, 1, " rules 1", {"update with /Download"}, "gone"},
        {12, false, 1, " rules 1", {}, "gone",
         [&](int32_t) { Exec("UPDATE AgentPreference SET RecommendedHeartbeatFrequency=999"); },
         [&](int32_t) { EXPECT_EQ(QueryInt("SELECT RecommendedHeartbeatFrequency FROM AgentPreference"), 10); }},
        {13, false, 1, " rules 1", {}, "gone",
         [&](int32_t) { Exec("UPDATE AgentPreference SET RecommendedMaxEventLatency=999"); },
         [&](int32_t) { EXPECT_EQ(QueryInt("SELECT RecommendedMaxEventLatency FROM AgentPreference"), 5); }},
        {14, false, 1, " rules 1", {}, "gone"},
        {15, false, 1, " rules 1", {"reschedule at " + std::to_string(kNow)}, "gone"},
        {16, true, 0, " rules 1", {"TRIGGER 0"}, "read"},
        {16, true, 2, " rules 2", {}, "read"},
        {17, false, 1, " rules 1", {"directory gateway"}, "gone"},
        {18, true, 1, " rules 1", {"released AGENT at " + std::to_string(kNow)}, "gone"},
        {19, true, 1, "TrustedApps rules 1", {"TRIGGER 0"}, "read"},
        {20, true, 1, "FirewallRules rules 1", {"TRIGGER 1"}, "read"},
        {21, true, 1, "NetworkSeverities rules 1", {"TRIGGER 1"}, "read"},
        {22, true, 1, "FirewallMode rules 1", {"TRIGGER 1"}, "read", renameAgent, agentReread},
        {23, true, 1, "IPSMode rules 1", {"TRIGGER 1"}, "read", renameAgent, agentReread},
        {24, false, 1, " rules 1", {}, "gone",
         [&](int32_t) { Exec("INSERT INTO AgentPackageType (AgentPackageTypeId, SignatureTypeId) VALUES (7, 1)"); },
         [&](int32_t) { EXPECT_TRUE(Facade().IsValidPackageType(7, 1)); }},
        {25, false, 1, " rules 1", {}, "gone",
         [&](int32_t) {
             // The version row points at a file that really exists, so its removal by the type 25
             // poll can be observed.
             KorvaneTest::WriteFile(deletedVersionFile, "old");
             Exec("INSERT INTO AgentVersion (FileName, VersionId, AgentPackageTypeID) VALUES ('" +
                  deletedVersionFile + "', 4242, 1)");
         },
         [&](int32_t) {
             // Both the file and its AgentVersion row must be gone after the poll.
             EXPECT_FALSE(KorvaneTest::FileExists(deletedVersionFile));
             EXPECT_EQ(QueryInt("SELECT count(*) FROM AgentVersion"), 0);
         }},
        {26, true, 1, "NetworkSignatures rules 1", {"TRIGGER 0"}, "read"},
        {0, true, 1, " rules 1", {}, "gone"},
        {27, true, 1, " rules 1", {}, "gone"},
        {-3, false, 1, " rules 1", {}, "gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " rules " + std::to_string(c.rulesBefore));
        // The name includes both the type and the starting rule state, because the two type 16
        // cases share a type.
        const int32_t agentId = AddAgent("pc-" + std::to_string(c.type) + "-" + std::to_string(c.rulesBefore));
        ClearIndicators(Facade().GetAgent(agentId).entry(), c.rulesBefore);
        if (c.before) c.before(agentId);
        const int32_t row = Notify(c.forAgent ? agentId : 0, c.type);
        // Cleared after before() runs, so only the poll's own calls are compared.
        m_actions.calls.clear();

        Facade().PollNotifyServer(kNow, m_actions);

        EXPECT_EQ(Indicators(Facade().GetAgent(agentId).entry()), c.indicators);
        std::vector<std::string> expected;
        for (std::string call : c.calls) {
            // "TRIGGER k" expands to the full trigger string with this agent's deadline: the rfind
            // at position 0 tests the prefix and substr(8) skips "TRIGGER ". "AGENT" is then
            // replaced by the agent id, which is known only at run time.
            if (call.rfind("TRIGGER ", 0) == 0) call = Trigger(agentId, std::stoi(call.substr(8)));
            if (const size_t at = call.find("AGENT"); at != std::string::npos)
                call.replace(at, 5, std::to_string(agentId));
            expected.push_back(call);
        }
        EXPECT_EQ(m_actions.calls, expected);
        EXPECT_EQ(Fate(row), c.fate);
        if (c.after) c.after(agentId);
    }
}

TEST_F(FacadeNotifications, TriggersOnlyWhenTheServerTriggerIsEnabled) {
    const int32_t agentId = AddAgent("quiet");
    Exec("UPDATE AgentPreference SET IsServerTriggerEnabled=0");
    // Passing true makes the facade load the switched-off trigger setting before the poll.
    Facade().RefreshPreferenceData(true);
    ClearIndicators(Facade().GetAgent(agentId).entry(), 1);
    Notify(agentId, 2);
    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_TRUE(m_actions.calls.empty());
    // The indicator is still set, so the agent picks up the change later, but the server is never
    // triggered.
    EXPECT_TRUE(Facade().GetAgent(agentId)->ExceptionsChanged.load());
}

TEST_F(FacadeNotifications, RowsForAnAgentNotInTheCacheAreLoggedAndMarkedRead) {
    // AgentId 0 is no agent either (it is not NULL).
    const int32_t unregistered =
        QueryInt("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId) VALUES (0, 2) RETURNING Id");
    const int32_t row = Notify(777, 2);
    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_TRUE(m_actions.calls.empty());
    EXPECT_EQ(Fate(unregistered), "read");
    EXPECT_EQ(Fate(row), "read");
    ASSERT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::PollNotifyServer"), 2u);
    // Rows run in Id order, so the last warning belongs to the row for agent 777.
    const auto& entry = m_log.entries.back();
    const KorvaneCommon::Details expected = {{"AgentId", "777"}, {"NotifyType", "2"},
                                             {"Resolution", "Server will ignore notification row"}};
    for (const auto& detail : expected) {
        EXPECT_NE(std::find(entry.details.begin(), entry.details.end(), detail), entry.details.end())
            << detail.first;
    }
}

TEST_F(FacadeNotifications, RowsAreProcessedInBatchesOfAHundredInIdOrder) {
    const int32_t agentId = AddAgent("busy");
    for (int i = 0; i < 250; ++i) Notify(agentId, 2);
    // At each row, the rows already cleaned up tell which batch it belongs to.
    std::vector<int32_t> readBefore;
    // Counting the rows already marked read at each trigger shows where one batch ends and the
    // next begins.
    m_actions.onTrigger = [&] { readBefore.push_back(QueryInt("SELECT count(*) FROM NotifyServer WHERE IsRead=1")); };
    Facade().PollNotifyServer(kNow, m_actions);
    ASSERT_EQ(readBefore.size(), 250u);
    for (size_t i = 0; i < readBefore.size(); ++i) {
        // i / 100 * 100 is the number of rows in the batches before row i: rows 0–99 see 0, rows
        // 100–199 see 100 and rows 200–249 see 200. A batch is marked read only after all of its
        // rows have been handled.
        EXPECT_EQ(readBefore[i], static_cast<int32_t>(i / 100 * 100)) << i;
    }
    EXPECT_EQ(QueryInt("SELECT count(*) FROM NotifyServer WHERE IsRead=1"), 250);
}

TEST_F(FacadeNotifications, CleanUpDeletesServerWideRowsAndMarksTheAgentsRowsUntilDelivered) {
    const int32_t agentId = AddAgent("delivered");
    const int32_t policies = Notify(agentId, 1);
    const int32_t preferences = Notify(0, 9);
    const int32_t reread = Notify(agentId, 6);
    // Type 40 has no handler, and its row is deleted like the other server-wide rows.
    const int32_t unknown = Notify(agentId, 40);
    const int32_t firewall = Notify(agentId, 20);
    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_EQ(Fate(policies), "read");
    EXPECT_EQ(Fate(preferences), "gone");
    EXPECT_EQ(Fate(reread), "gone");
    EXPECT_EQ(Fate(unknown), "gone");
    EXPECT_EQ(Fate(firewall), "read");

    // A change arriving while the reply is prepared is not taken for delivered.
    Facade().MarkNotificationsInformed(agentId);
    const int32_t late = Notify(agentId, 3);
    // Only the rows marked informed are deleted. The type 3 row, added after the marking, stays
    // unread and waits for the next delivery.
    Facade().DeleteInformedNotifications(agentId);
    EXPECT_EQ(Fate(policies), "gone");
    EXPECT_EQ(Fate(firewall), "gone");
    EXPECT_EQ(Fate(late), "unread");

    // After a restart every row not yet delivered is processed again.
    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_EQ(Fate(late), "read");
    // A reset makes every row that was not delivered unread again, so the next poll handles it
    // anew.
    Facade().ResetNotifications();
    EXPECT_EQ(Fate(late), "unread");
}

TEST_F(FacadeNotifications, RowsWithoutTheirAgentNoLongerHoldBackTheOthers) {
    const int32_t agentId = AddAgent("waiting");
    std::vector<int32_t> stuck;
    // 150 rows of a type that needs an agent but name none, more than one batch of 100, sit ahead
    // of the valid row.
    for (int i = 0; i < 150; ++i) stuck.push_back(Notify(0, 2));
    const int32_t behind = Notify(agentId, 3);

    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_EQ(m_actions.calls, std::vector<std::string>{Trigger(agentId, 0)});
    // The valid row in the second batch is still triggered and marked read in the same poll.
    EXPECT_EQ(Fate(behind), "read");
    for (int32_t id : stuck) {
        EXPECT_EQ(Fate(id), "read") << id;
    }
    // One warning per row without an agent; marking those rows read is what stops them being
    // logged again on the next poll.
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::PollNotifyServer"), 150u);
    EXPECT_EQ(m_log.entries.front().message, "Unexpected NULL agentId for non-NULL notification");

    // Logged once: the next poll finds nothing to do.
    m_actions.calls.clear();
    Facade().PollNotifyServer(kNow, m_actions);
    EXPECT_TRUE(m_actions.calls.empty());
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::PollNotifyServer"), 150u);
}

TEST_F(FacadeNotifications, AFailingCommitLeavesTheRowsUnread) {
    const int32_t row = Notify(0, 14);
    {
        KorvaneTest::FaultyOdbc odbc;
        // failCommitAt = 1 makes the poll's first commit fail, and the throw carries the given
        // message.
        odbc.failCommitAt = 1;
        KorvaneTest::ExpectThrow<CDatabaseCommitException>([&] { Facade().PollNotifyServer(kNow, m_actions); },
                                                            "database commit failed updating NotifyServer", 0);
    }
    // Because the commit failed, the row is neither deleted nor marked read.
    EXPECT_EQ(Fate(row), "unread");
    Facade().PollNotifyServer(kNow, m_actions);
    // With the injected failure gone, the next poll deletes the type 14 row as usual.
    EXPECT_EQ(Fate(row), "gone");
}

}  // namespace
