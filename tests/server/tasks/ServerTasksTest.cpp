// The server's background machinery on the private cluster: the poll waking agents over
// real UDP, the disconnect marker with the uninstall queue, the weekly instant update on
// a real scheduler, and the whole server started and stopped with every task.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/CConfiguration.h"
#include "common/CSocket.h"
#include "server/CServer.h"
#include "server/CTimedExecute.h"
#include "server/DravenorComponents.h"
#include "server/tasks/CDirectoryGatewayLauncher.h"
#include "server/tasks/CGUIListener.h"
#include "server/tasks/CInstantUpdateLauncher.h"
#include "server/tasks/CMarkDisconnectedAgents.h"
#include "server/tasks/CProgramLauncher.h"
#include "server/tasks/CServerNotificationActions.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "server/tasks/UploadFileMaintThread.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/IdleTask.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingPrograms.h"
#include "tests/support/ScopedTimeZone.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/UdpReceiver.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

// Times as seconds since 1970 (UTC), read in Central European time.
constexpr int64_t kWednesday17JanNoon = 1705489200;  // 2024-01-17 12:00 CET
// The three instants after the first are the runs the instant-update schedule is expected to pick;
// the last two lie seven days apart on the calendar but only 601200 seconds apart in UTC (7 ×
// 86400 − 3600), because the clocks move forward one hour between them.
constexpr int64_t kSunday21Jan0230 = 1705800600;     // 2024-01-21 02:30 CET
constexpr int64_t kSunday24Mar0400 = 1711249200;     // 2024-03-24 04:00 CET
constexpr int64_t kSunday31Mar0400 = 1711850400;     // 2024-03-31 04:00 CEST

// Builds the expected wake-up payload: the agent id as four big-endian bytes, followed by the kind
// as four more only when a kind is given. So Datagram(5) is 4 bytes and Datagram(5, 1) is 8 bytes,
// ending in 00 00 00 01.
std::string Datagram(uint32_t agentId, std::optional<uint32_t> kind = std::nullopt) {
    std::string bytes;
    for (uint32_t value : {agentId, kind.value_or(0)}) {
        // Shifting by 24, 16, 8 and then 0 emits the most significant byte first; the cast keeps
        // only the low eight bits of each shifted value.
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
        // Without a kind the loop stops after the id, so the value_or(0) placeholder is never
        // written.
        if (!kind) break;
    }
    return bytes;
}

// Adds a UDP receiver that stands in for every agent, and Central European time for the fixture's
// lifetime, so local-time schedules resolve as the constants above assume.
class ServerTasks : public FacadeTest {
protected:
    // A registered agent listening on the receiver's port.
    int32_t ListeningAgent(const std::string& name, int32_t versionId) {
        const int32_t agentId = Facade().NextAgentId();
        // The agent's UDP port is the receiver's, so every wake-up sent to this agent lands in
        // m_agents.
        Facade().AddAgent(agentId, 1, 1, versionId, 100, 0x0100007F, name, m_agents.port(), 1, 1);
        return agentId;
    }
    void Notify(int32_t agentId, int32_t type) {
        // Agent id 0 is stored as NULL: the notification belongs to no agent, as with the console
        // requests further down.
        Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId) VALUES (" +
             (agentId == 0 ? std::string("NULL") : std::to_string(agentId)) + "," + std::to_string(type) + ")");
    }
    int32_t Events(int32_t type, int32_t agentId) {
        return QueryInt("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=" + std::to_string(type) +
                        " AND AgentId=" + std::to_string(agentId));
    }

    KorvaneTest::UdpReceiver m_agents;
    KorvaneTest::ScopedTimeZone m_zone{KorvaneTest::kCentralEuropeanTime};
};

TEST_F(ServerTasks, PollWakesEachChangedAgentOnceOverUdp) {
    // A wait factor of 0 leaves the trigger thread no budget to wait between batches, so datagrams
    // go out without delay.
    Facade("ServerThreads=40\nTriggerWaitFactor=0\n").Init();
    Exec("INSERT INTO Version (VersionId, VersionName, VersionSize) VALUES (1500, 'v1500', 0)");
    // The older agent has version 0 and gets the four-byte form; the newer one has version 1500,
    // so its datagram carries the kind.
    const int32_t older = ListeningAgent("older", 0);
    const int32_t newer = ListeningAgent("newer", 1500);
    KorvaneTest::ManualClock clock;
    CTimedExecute scheduler(clock);
    CTriggerManager triggers(*m_configuration, clock);
    CVersionManager versions(Facade(), triggers, *m_configuration, clock);
    CProgramLauncher launcher(*m_configuration);
    CInstantUpdateLauncher instantUpdate(Facade(), launcher);
    CDirectoryGatewayLauncher gateway(launcher, *m_configuration);
    CServerNotificationActions actions(triggers, versions, instantUpdate, gateway, scheduler);
    CGUIListener poller(Facade(), actions);
    triggers.Start();

    // Five notifications for the same agent still yield a single datagram, because only one
    // wake-up per agent is pending.
    for (int type : {1, 2, 3, 19, 26}) Notify(older, type);
    Notify(newer, 20);
    Notify(newer, 2);
    poller.Run(clock.Now());
    EXPECT_EQ(m_agents.Receive(), Datagram(older));
    EXPECT_EQ(m_agents.Receive(), Datagram(newer, 1));
    // Queued once each: the agents' next status queries clear the indicator.
    EXPECT_TRUE(triggers.AgentAnswered(Facade().GetAgent(older).entry(), older));
    EXPECT_TRUE(triggers.AgentAnswered(Facade().GetAgent(newer).entry(), newer));
    Notify(newer, 21);
    poller.Run(clock.Now());
    EXPECT_EQ(m_agents.Receive(), Datagram(newer, 1));
}

TEST_F(ServerTasks, DisconnectMarkerThenRemovesAgentsAskingToBeUninstalled) {
    Facade().Init();
    const int64_t now = Now();
    const uint32_t heartbeat = Facade().GetPreferences().HeartbeatFrequency;
    const int32_t silent = Facade().NextAgentId();
    // The last connection is 2 × heartbeat + 1 seconds old, just past two heartbeats, and state 2
    // is requested for this agent.
    InsertAgentRow(silent, "silent", ",LastConnectionTime,AgentState,RequestedAgentState",
                   "," + std::to_string(now - 2 * heartbeat - 1) + ",1,2");
    const int32_t talking = Facade().NextAgentId();
    InsertAgentRow(talking, "talking", ",LastConnectionTime,AgentState", "," + std::to_string(now) + ",1");
    // The rows were written straight into the database; restarting lets the facade read them into
    // its cache.
    Restart().Init();
    CMarkDisconnectedAgents marker(Facade());

    // The first pass marks the silent agent disconnected (state 3, event 50006) and only queues
    // its removal.
    marker.Run(now);
    EXPECT_EQ(Int("SELECT AgentState FROM Agent WHERE AgentId=" + std::to_string(silent)), "3");
    EXPECT_EQ(Events(50006, silent), 1);
    EXPECT_EQ(Int("SELECT AgentState FROM Agent WHERE AgentId=" + std::to_string(talking)), "1");
    // Queued with the cut-off time: the next pass removes it.
    EXPECT_TRUE(Facade().IsCached(silent));
    // One second later the queued agent is deleted, given event 50003 and dropped from the cache,
    // while the talking one stays.
    marker.Run(now + 1);
    EXPECT_FALSE(Facade().IsCached(silent));
    EXPECT_EQ(Int("SELECT IsDeleted FROM Agent WHERE AgentId=" + std::to_string(silent)), "1");
    EXPECT_EQ(Events(50003, silent), 1);
    EXPECT_TRUE(Facade().IsCached(talking));
}

TEST_F(ServerTasks, InstantUpdateIsRescheduledWeeklyAtTheConfiguredLocalTime) {
    Facade();
    m_config->Write("InstallPath=" + m_config->dir().path() + "\n");
    KorvaneTest::RecordingPrograms quickel(m_config->dir().path());
    KorvaneTest::ManualClock clock(kWednesday17JanNoon);
    CTimedExecute scheduler(clock);
    KorvaneTest::IdleTask poll;
    // The idle task keeps the scheduler non-empty, so the task count below shows whether the
    // instant update is in it: 1 without it, 2 with it.
    scheduler.AddTask(&poll, 1, 1, false, false, 0);
    CProgramLauncher launcher(*m_configuration);
    CInstantUpdateLauncher instantUpdate(Facade(), launcher);
    const auto next = [&] { return scheduler.NextRun(&instantUpdate); };

    // From a Wednesday at noon, day 1 at 02:30 is expected to fall on the following Sunday.
    Exec("UPDATE InstantUpdateParameters SET CheckForUpgradeIndicator=1, DayOfTheWeek=1, UpgradeTime='02:30:00'");
    instantUpdate.Reschedule(scheduler, clock.Now());
    EXPECT_EQ(next(), kSunday21Jan0230);

    // A malformed time leaves the schedule as it was; switching off removes it.
    Exec("UPDATE InstantUpdateParameters SET UpgradeTime='0230'");
    // The malformed time throws before the schedule is touched, so the earlier run time stays.
    EXPECT_THROW(instantUpdate.Reschedule(scheduler, clock.Now()), CDatabaseException);
    EXPECT_EQ(next(), kSunday21Jan0230);
    Exec("UPDATE InstantUpdateParameters SET CheckForUpgradeIndicator=0");
    instantUpdate.Reschedule(scheduler, clock.Now());
    EXPECT_FALSE(next());
    EXPECT_EQ(scheduler.TaskCount(), 1);

    // The weekly run keeps the wall-clock time across the change to summer time.
    Exec("UPDATE InstantUpdateParameters SET CheckForUpgradeIndicator=1, UpgradeTime='04:00:00'");
    // One hour before that Sunday's 04:00, the next run is the same morning.
    clock.Set(kSunday24Mar0400 - 3600);
    instantUpdate.Reschedule(scheduler, clock.Now());
    EXPECT_EQ(next(), kSunday24Mar0400);
    clock.Set(kSunday24Mar0400);
    // Running the due task starts the updater and schedules it for the next week at the same local
    // 04:00.
    scheduler.RunLoop();
    EXPECT_EQ(quickel.NextRun(), "Quickel.exe|/Download");
    EXPECT_EQ(next(), kSunday31Mar0400);
    EXPECT_EQ(scheduler.TaskCount(), 2);

    // The stored path is split into arguments at blanks, with quotes grouping "Lab PCs" into one
    // argument.
    Exec("UPDATE InstantUpdateParameters SET Path='/Download /Group \"Lab PCs\"'");
    instantUpdate.AgentUpdateNow(true);
    EXPECT_EQ(quickel.NextRun(), "Quickel.exe|/Download|/Group|Lab PCs");
    // Without the script the launch fails, and a single warning is logged under the facade's
    // source.
    quickel.Remove("Quickel.exe");
    instantUpdate.AgentUpdateNow(false);
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityWarning, "CDravenorDatabase::AgentUpdateNow"), 1u);
    EXPECT_EQ(m_log.entries.back().message, "failed to launch instant updater process");
}

// A set, because programs started together may record their runs in either order; a missing run
// shows as "(none)".
std::set<std::string> NextRuns(KorvaneTest::RecordingPrograms& programs, int count) {
    std::set<std::string> runs;
    for (int i = 0; i < count; ++i) runs.insert(programs.NextRun().value_or("(none)"));
    return runs;
}

// A port nothing listens on right now.
uint16_t FreePort() {
    KorvaneCommon::CSocket probe;
    // Port 0 lets the system pick a free port. The probe closes when it goes out of scope, so the
    // port can be taken again, which the retry loop below allows for.
    probe.Listen(0);
    return probe.LocalPort();
}

TEST_F(ServerTasks, ServerStartsEveryTaskAndStopsThemInOrder) {
    // The process's configuration keeps its install directory once read: the scripts and
    // the key pair go wherever that is.
    const std::string install = CConfiguration::Instance().InstallPath();
    // Copies the test key pair into the install directory the process has already fixed, unless
    // the source is that same file.
    for (const auto& [from, to] : {std::pair{KorvaneTest::SeccomKeys().privateKey, install + "/privatekey"},
                                   std::pair{KorvaneTest::SeccomKeys().publicKey, install + "/publickey"}}) {
        if (from != to) KorvaneTest::WriteFile(to, KorvaneTest::ReadFile(from));
    }
    KorvaneTest::RecordingPrograms programs(install);
    KorvaneTest::ScopedConfig config;
    const auto configure = [&](uint16_t port) {
        config.Write("korvane4=" + m_dsn + "\nServerPort=" + std::to_string(port) +
                     "\nServerThreads=2\nTriggerWaitFactor=0\nNotifyServerPeriod=1\nDisconnectMarkerPeriod=1\n"
                     "InstallType=Domain\n");
    };
    Exec("UPDATE AgentPreference SET OSGroupRefreshRate=1");
    Exec("UPDATE InstantUpdateParameters SET CheckForUpgradeIndicator=1, DayOfTheWeek=1, UpgradeTime='02:30:00'");
    const int64_t start = kWednesday17JanNoon;
    InsertAgentRow(5, "listening", ",IP,UdpPort,LastConnectionTime,AgentState",
                   ",'127.0.0.1'," + std::to_string(m_agents.port()) + "," + std::to_string(start) + ",1");
    Notify(5, 2);  // left over from the last run: read again at start

    KorvaneTest::ManualClock clock(start);
    std::unique_ptr<CServer> server;
    // Up to five attempts, each with a fresh port. A nonzero Start result drops the server and
    // tries again.
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        configure(FreePort());
        server = std::make_unique<CServer>(std::make_unique<DravenorComponents>(clock), clock);
        if (server->Start() != 0) server.reset();  // the port was taken meanwhile
    }
    ASSERT_TRUE(server);
    auto& components = dynamic_cast<DravenorComponents&>(server->Components());
    CTimedExecute& scheduler = server->Scheduler();
    EXPECT_TRUE(components.triggers()->IsRunning());
    EXPECT_TRUE(scheduler.IsRunning());
    // Poller, disconnect marker, archiver, upload maintenance, instant update, directory gateway.
    EXPECT_EQ(scheduler.TaskCount(), 6);
    // Upload maintenance is due one hour after start; with a refresh rate of 1 the directory
    // gateway is due two hours (7200 s) after start.
    EXPECT_EQ(scheduler.NextRun(components.uploadMaintenance()), start + 3600);
    EXPECT_EQ(scheduler.NextRun(components.instantUpdate()), kSunday21Jan0230);
    EXPECT_EQ(scheduler.NextRun(components.directoryGateway()), start + 7200);
    // Event 50000 is written once at startup, and event 50001 once at the stop below.
    EXPECT_EQ(Int("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50000"), "1");

    // The first poll wakes the agent.
    clock.Advance(1);
    // The inserted row gives no version, so the agent is woken with the kindless four-byte form.
    EXPECT_EQ(m_agents.Receive(), Datagram(5));

    // Six hours on: the disconnect marker, the directory gateway and the archiver run
    // (the programs run at once: their lines may come in either order).
    clock.Advance(21600);
    EXPECT_EQ(NextRuns(programs, 2), (std::set<std::string>{"Rostrel.exe", "Stowmere.exe"}));
    // State 3 is the disconnected state set by the marker.
    EXPECT_EQ(Int("SELECT AgentState FROM Agent WHERE AgentId=5"), "3");

    // The console asks for an instant update and a directory synchronisation.
    Notify(0, 10);
    Notify(0, 17);
    clock.Advance(1);
    EXPECT_EQ(NextRuns(programs, 2), (std::set<std::string>{"Quickel.exe|/Download", "Rostrel.exe"}));

    // The stop halts the scheduler and the trigger thread, which must end by its own path with
    // exit code 0.
    server->Stop(false);
    EXPECT_FALSE(scheduler.IsRunning());
    EXPECT_FALSE(components.triggers()->IsRunning());
    EXPECT_EQ(components.triggers()->ExitCode(), 0);
    EXPECT_EQ(Int("SELECT count(*) FROM SystemEvent WHERE SystemEventTypeID=50001"), "1");
    server.reset();
}

}  // namespace
