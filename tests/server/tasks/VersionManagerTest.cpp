// The version manager against the real facade on a database of its own: download slots,
// the waiting set and the wake-up of waiting agents (datagrams on a real UDP socket),
// offending agents, expiry under a hand-moved clock, and system event 50024.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "common/CUdpSocket.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneConsole;

namespace {

constexpr int32_t kHeartbeat = 300;
constexpr int32_t kOld = 1000;       // what the agents run
constexpr int32_t kNew = 2000;       // the default group's version
constexpr int32_t kGroupNew = 3000;  // group 2's version
constexpr int32_t kNoFile = 4000;    // group 4's version: no installation file for package type 1
constexpr const char* kOffendingResolution =
    "Agent is marked as 'offending' so others can download. Will be able to download later.";

class VersionManagerTest : public KorvaneTest::FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        if (HasFatalFailure()) return;
        Exec("UPDATE AgentPreference SET IsManualHeartbeat=1, HeartbeatFrequency=" + std::to_string(kHeartbeat) +
             ", IsServerTriggerEnabled=1");
        Exec("INSERT INTO Version (VersionId, VersionName, VersionSize) VALUES (1000,'a',0),(2000,'b',0),"
             "(3000,'c',0),(4000,'d',0)");
        Exec("INSERT INTO AgentVersion (FileName, VersionId, AgentPackageTypeID) VALUES ('/v/1000',1000,1),"
             "('/v/2000',2000,1),('/v/3000',3000,1),('/v/4000-2',4000,2)");
        Exec("UPDATE VersionDeployGroup SET VersionId=2000 WHERE VersionDeployGroupId=1");
        Exec("INSERT INTO VersionDeployGroup (VersionDeployGroupId, VersionDeployGroupName, VersionId) VALUES "
             "(2,'g',3000),(3,'none',0),(4,'nofile',4000)");
        Facade("ServerThreads=40\n").Init();
        m_triggers = std::make_unique<CTriggerManager>(*m_configuration, m_clock);
        m_versions = std::make_unique<CVersionManager>(Facade(), *m_triggers, *m_configuration, m_clock);
    }
    void TearDown() override {
        m_versions.reset();
        m_triggers.reset();
        FacadeTest::TearDown();
    }

    int32_t Ask(int32_t agentId, int32_t current = kOld, int32_t group = 1) {
        return m_versions->GetAgentVersion(agentId, group, current, 1);
    }
    // Agents 1..count take every slot with their first query.
    void FillSlots(int32_t count = 8) {
        for (int32_t agentId = 1; agentId <= count; ++agentId) ASSERT_EQ(Ask(agentId), kNew) << agentId;
    }
    // A cached agent whose trigger datagrams go to the given loopback port (the next free
    // AgentId unless one is given).
    int32_t AddListeningAgent(const std::string& name, uint16_t udpPort, int32_t agentId = 0) {
        if (agentId == 0) agentId = Facade().NextAgentId();
        Facade().AddAgent(agentId, 1, 1, kOld, 100, htonl(INADDR_LOOPBACK), name, udpPort, 1, 1);
        return agentId;
    }
    bool TriggerOutstanding(int32_t agentId) {
        return Facade().GetAgent(agentId)->TriggerOutstanding.load();
    }
    const KorvaneTest::CapturingDebug::Entry* Logged(const std::string& message) {
        for (const auto& entry : m_log.entries)
            if (entry.message == message) return &entry;
        return nullptr;
    }
    static std::string Detail(const KorvaneTest::CapturingDebug::Entry& entry, const std::string& name) {
        for (const auto& [key, value] : entry.details)
            if (key == name) return value;
        return "<none>";
    }
    int32_t EventCount(int32_t agentId) {
        return QueryInt("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50024 AND AgentId=" +
                        std::to_string(agentId));
    }

    KorvaneTest::ManualClock m_clock;
    std::unique_ptr<CTriggerManager> m_triggers;
    std::unique_ptr<CVersionManager> m_versions;
};

TEST_F(VersionManagerTest, AgentsBeyondTheSlotLimitWaitWithTheirVersion) {
    struct Case {
        int32_t serverThreads;
        int32_t slots;
    };
    const Case cases[] = {{40, 8}, {14, 2}, {4, 0}};
    int32_t firstAgent = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE("ServerThreads " + std::to_string(c.serverThreads));
        KorvaneTest::ScopedConfig store("ServerThreads=" + std::to_string(c.serverThreads) + "\n");
        CConfiguration configuration;
        CVersionManager versions(Facade(), *m_triggers, configuration, m_clock);
        EXPECT_EQ(versions.slotLimit(), c.slots);
        for (int32_t i = 0; i < c.slots; ++i) EXPECT_EQ(versions.GetAgentVersion(firstAgent + i, 1, kOld, 1), kNew);
        const int32_t late = firstAgent + c.slots;
        EXPECT_EQ(versions.GetAgentVersion(late, 1, kOld, 1), kOld);
        EXPECT_EQ(versions.GetAgentVersion(late, 1, kOld, 1), kOld);  // asking again changes nothing
        const auto counts = versions.counts();
        EXPECT_EQ(counts.pending, size_t(c.slots));
        EXPECT_EQ(counts.waiting, 1u);
        firstAgent = late + 1;
    }
}

TEST_F(VersionManagerTest, SixUnansweredQueriesMakeAnAgentOffendingAndFreeItsSlot) {
    FillSlots();
    EXPECT_EQ(Ask(9), kOld);  // waits
    // Agent 1 got the new version with its first query; five more replies carry it.
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(Ask(1), kNew) << "query " << i;
    EXPECT_EQ(Logged("Agent pending to receive new version but version download not requested"), nullptr);
    EXPECT_EQ(Ask(1), kOld);  // the seventh
    EXPECT_EQ(Ask(1), kOld);  // and from then on
    EXPECT_EQ(m_versions->counts().offending, 1);

    const auto* record = Logged("Agent pending to receive new version but version download not requested");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->severity, KorvaneCommon::SeverityDebug);
    EXPECT_EQ(record->source, "CVersionManager::GetAgentVersion");
    EXPECT_EQ(Detail(*record, "AgentId"), "1");
    EXPECT_EQ(Detail(*record, "Current Version"), "1000");
    EXPECT_EQ(Detail(*record, "New Version"), "2000");
    EXPECT_EQ(Detail(*record, "Deploy Group"), "1");
    EXPECT_EQ(Detail(*record, "Resolution"), kOffendingResolution);

    // Its slot is free: the waiting agent gets it when it asks again.
    EXPECT_EQ(Ask(9), kNew);
    EXPECT_EQ(m_versions->counts().waiting, 0u);
}

TEST_F(VersionManagerTest, SixFailedDownloadsMakeAnAgentOffending) {
    FillSlots();
    // Agent 1 was told with its first query; it downloads, fails, asks, is told again...
    for (int failure = 1; failure <= 6; ++failure) {
        SCOPED_TRACE("failure " + std::to_string(failure));
        m_versions->StartVersionDownload(1, kNew);
        EXPECT_TRUE(m_versions->IsDownloading(1));
        EXPECT_EQ(Ask(1), kNew);  // while downloading
        m_versions->NotifyEndVersionDownload(1, false);
        EXPECT_FALSE(m_versions->IsDownloading(1));
        EXPECT_EQ(m_versions->counts().offending, failure == 6 ? 1 : 0);
        EXPECT_EQ(Ask(1), failure == 6 ? kOld : kNew);
    }
    const auto* record = Logged("Agent download of new version has failed too many times.");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->severity, KorvaneCommon::SeverityWarning);
    EXPECT_EQ(record->source, "CVersionManager::NotifyEndVersionDownload");
    EXPECT_EQ(Detail(*record, "AgentId"), "1");
    EXPECT_EQ(Detail(*record, "New Version"), "2000");
    EXPECT_EQ(Detail(*record, "Resolution"), kOffendingResolution);

    // An offending agent that downloads after all is downloading again, and done when it
    // succeeds.
    m_versions->StartVersionDownload(1, kNew);
    auto counts = m_versions->counts();
    EXPECT_EQ(counts.offending, 0);
    EXPECT_EQ(counts.activeDownloads, 1);
    m_versions->NotifyEndVersionDownload(1, true);
    counts = m_versions->counts();
    EXPECT_EQ(counts.pending, 7u);
    EXPECT_EQ(counts.activeDownloads, 0);
}

TEST_F(VersionManagerTest, TheVersionToRunFollowsTheAgentsGroup) {
    struct Case {
        const char* name;
        int32_t group;
        int32_t current;
        int32_t expected;
        size_t pending;
    };
    const Case cases[] = {
        {"default group, already on its version", 1, kNew, kNew, 0},
        {"default group, older version", 1, kOld, kNew, 1},
        {"own group, already on its version", 2, kGroupNew, kGroupNew, 0},
        {"own group, older version", 2, kOld, kGroupNew, 1},
        {"own group without a version: the default one", 3, kOld, kNew, 1},
        {"unknown group: the default one", 99, kOld, kNew, 1},
    };
    int32_t agentId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++agentId;
        const size_t before = m_versions->counts().pending;
        EXPECT_EQ(Ask(agentId, c.current, c.group), c.expected);
        EXPECT_EQ(m_versions->counts().pending, before + c.pending);
        if (c.pending) {
            EXPECT_EQ(Ask(agentId, c.expected, c.group), c.expected);  // reports it: done
        }
        EXPECT_EQ(m_versions->counts().pending, before);
    }
    EXPECT_EQ(m_versions->counts().waiting, 0u);
    EXPECT_NE(Logged("Agent has installed its new version"), nullptr);
}

TEST_F(VersionManagerTest, NothingIsDeployedWhileTheGroupsAndTheDefaultHaveNoVersion) {
    Exec("UPDATE VersionDeployGroup SET VersionId=0 WHERE VersionDeployGroupId=1");
    m_versions->Reload();
    const int32_t agentId = AddAgent("quiet", kOld);
    for (const int32_t group : {1, 3}) EXPECT_EQ(Ask(agentId, kOld, group), kOld);
    EXPECT_EQ(m_versions->counts().pending, 0u);
    EXPECT_EQ(EventCount(agentId), 0);

    // The console deploys a version to the default group.
    Exec("UPDATE VersionDeployGroup SET VersionId=2000 WHERE VersionDeployGroupId=1");
    m_versions->Reload();
    EXPECT_EQ(Ask(agentId, kOld, 3), kNew);
}

TEST_F(VersionManagerTest, AMissingInstallationFileIsReportedOncePerAgentInARow) {
    const int32_t first = AddAgent("first", kOld);
    const int32_t second = AddAgent("second", kOld);
    const int32_t askers[] = {first, first, first, second, first};
    for (const int32_t agentId : askers) EXPECT_EQ(Ask(agentId, kOld, 4), kOld);
    EXPECT_EQ(EventCount(first), 2);
    EXPECT_EQ(EventCount(second), 1);
    EXPECT_EQ(m_versions->counts().pending, 0u);
    EXPECT_EQ(m_versions->counts().waiting, 0u);

    const std::string parameters = QueryText(
        "SELECT string_agg(p.EventParameterName || '=' || p.EventParameterValue, ',' ORDER BY "
        "p.EventParameterId) FROM SystemEventParameter p JOIN SystemEvent e ON e.EventId = p.EventId WHERE "
        "e.AgentId=" +
        std::to_string(second));
    EXPECT_EQ(parameters, "AgentId=" + std::to_string(second) +
                              ",Deploy Group=4,Current Version=1000,New Version=4000");
    // The package type that has a file gets the version.
    EXPECT_EQ(m_versions->GetAgentVersion(second, 4, kOld, 2), kNoFile);
}

TEST_F(VersionManagerTest, IdleEntriesExpireAfterTwoHeartbeatsCheckedAtMostEveryTenSeconds) {
    const int64_t start = m_clock.Now();
    EXPECT_EQ(Ask(1), kNew);  // told
    EXPECT_EQ(Ask(2), kNew);
    m_versions->StartVersionDownload(2, kNew);  // downloading: never expires
    for (int i = 0; i < 6; ++i) Ask(3);
    m_clock.Set(start + 100);
    EXPECT_EQ(Ask(3), kOld);  // the seventh query: offending from now on
    ASSERT_EQ(m_versions->counts().offending, 1);

    struct Step {
        int64_t at;  // seconds after start
        size_t pending;
        int32_t offending;
    };
    const Step steps[] = {
        {2 * kHeartbeat - 1, 3, 1},    // nothing is two heartbeats old yet
        {2 * kHeartbeat + 8, 3, 1},    // the told one is, but the last pass was 9 s ago
        {2 * kHeartbeat + 9, 2, 1},    // the told one expires
        {2 * kHeartbeat + 100, 1, 0},  // the offending one, two heartbeats after its marking
        {100 * kHeartbeat, 1, 0},      // the downloading one stays
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at);
        m_clock.Set(start + step.at);
        EXPECT_EQ(Ask(50, kNew), kNew);  // an agent on the version runs the expiry
        const auto counts = m_versions->counts();
        EXPECT_EQ(counts.pending, step.pending);
        EXPECT_EQ(counts.offending, step.offending);
    }
    EXPECT_TRUE(m_versions->IsDownloading(2));
    EXPECT_EQ(Ask(1), kNew);  // a new entry, a new round
}

TEST_F(VersionManagerTest, AFreedSlotWakesTheLowestWaitingAgentWithADatagram) {
    KorvaneCommon::CUdpSocket receiver;
    receiver.Bind(0);
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(::getsockname(receiver.descriptor(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const uint16_t port = ntohs(bound.sin_port);

    std::vector<int32_t> agents;
    for (int i = 0; i < 10; ++i) agents.push_back(AddListeningAgent("agent" + std::to_string(i), port));
    for (int i = 0; i < 8; ++i) ASSERT_EQ(Ask(agents[i]), kNew);
    // The higher id asks first: the lower one is still woken first.
    EXPECT_EQ(Ask(agents[9]), kOld);
    EXPECT_EQ(Ask(agents[8]), kOld);
    ASSERT_EQ(m_versions->counts().waiting, 2u);

    m_triggers->Start();
    m_versions->StartVersionDownload(agents[0], kNew);
    m_versions->NotifyEndVersionDownload(agents[0], true);
    uint8_t datagram[16] = {};
    // An agent below version 1500 gets the 4-byte form: its AgentId.
    ASSERT_EQ(receiver.Recv(datagram, sizeof datagram, 20), 4);
    EXPECT_EQ(KorvaneTest::BE32(uint32_t(agents[8])), std::string(reinterpret_cast<char*>(datagram), 4));
    EXPECT_EQ(m_versions->counts().waiting, 1u);
    EXPECT_EQ(Ask(agents[8]), kNew);  // it calls in and takes the slot
    EXPECT_FALSE(TriggerOutstanding(agents[9]));
}

TEST_F(VersionManagerTest, WakingNeedsTriggersEnabledAndACachedAgent) {
    FillSlots();
    const int32_t unknown = 50;  // never registered
    const int32_t waiting = AddListeningAgent("waiting", 4000, 60);
    ASSERT_EQ(Ask(waiting), kOld);
    ASSERT_EQ(Ask(unknown), kOld);

    // The unknown agent is skipped with a Debug record; the freed slot wakes nobody else.
    m_versions->StartVersionDownload(2, kNew);
    m_versions->NotifyEndVersionDownload(2, true);
    const auto* record = Logged("Invalid Agent Id");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->severity, KorvaneCommon::SeverityDebug);
    EXPECT_EQ(record->source, "CVersionManager::WakeNextWaitingAgent");
    EXPECT_EQ(m_triggers->PendingCount(), 0u);

    // Triggers switched off: the waiting agent leaves the set but is not woken.
    Exec("UPDATE AgentPreference SET IsServerTriggerEnabled=0");
    Facade().RefreshPreferenceData(true);
    m_versions->StartVersionDownload(3, kNew);
    m_versions->NotifyEndVersionDownload(3, true);
    EXPECT_EQ(m_versions->counts().waiting, 0u);
    EXPECT_EQ(m_triggers->PendingCount(), 0u);
    EXPECT_FALSE(TriggerOutstanding(waiting));
}

TEST_F(VersionManagerTest, AReleasedAgentPassesAFreeSlotToTheNextWaitingOne) {
    FillSlots();
    const int32_t released = AddListeningAgent("released", 4000, 9);
    const int32_t next = AddListeningAgent("next", 4000, 10);
    ASSERT_EQ(Ask(released), kOld);
    ASSERT_EQ(Ask(next), kOld);

    // No slot is free: releasing only takes the agent out of the waiting set.
    m_versions->AgentReleased(released, m_clock.Now());
    auto counts = m_versions->counts();
    EXPECT_EQ(counts.waiting, 1u);
    EXPECT_EQ(counts.reservedSlots, 0);

    // Agent 1 turns offending, which frees its slot without waking anyone; the next
    // release passes it on.
    for (int i = 0; i < 6; ++i) Ask(1);
    ASSERT_EQ(m_versions->counts().offending, 1);
    ASSERT_EQ(m_versions->counts().waiting, 1u);
    m_versions->AgentReleased(released, m_clock.Now());
    counts = m_versions->counts();
    EXPECT_EQ(counts.reservedSlots, 1);
    EXPECT_EQ(counts.waiting, 0u);
    EXPECT_TRUE(TriggerOutstanding(next));
    EXPECT_EQ(Ask(next), kNew);
    EXPECT_EQ(m_versions->counts().reservedSlots, 0);

    // Nothing waits: a release reserves nothing.
    m_versions->AgentReleased(released, m_clock.Now());
    EXPECT_EQ(m_versions->counts().reservedSlots, 0);
}

}  // namespace
