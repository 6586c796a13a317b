// The trigger manager against real UDP sockets on loopback: the datagram's form by agent
// version, one pending wake-up per agent, requests dropped when late or answered, agents
// that cannot be reached, batch pacing seen on the wire, and stopping.
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/CConfiguration.h"
#include "common/SystemCalls.h"
#include "database/AgentCacheEntry.h"
#include "database/CSchemaCatalog.h"
#include "server/tasks/CTriggerManager.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScopedConfig.h"
#include "tests/support/UdpReceiver.h"

using namespace KorvaneConsole;
using KorvaneTest::LoggedRecord;

namespace {

std::string Datagram(uint32_t agentId) {
    return {static_cast<char>(agentId >> 24), static_cast<char>(agentId >> 16), static_cast<char>(agentId >> 8),
            static_cast<char>(agentId)};
}

std::string Datagram(uint32_t agentId, uint32_t kind) {
    return Datagram(agentId) + Datagram(kind);
}

class TriggerManagerTest : public ::testing::Test {
protected:
    static constexpr int32_t kNoVersion = -1;

    // A cache entry whose record names the receiver (or the given address and port).
    std::shared_ptr<CAgentCacheEntry> Agent(int32_t agentId, int32_t versionId = 1500,
                                            const std::string& ip = "127.0.0.1", int32_t port = -1) {
        auto entry = std::make_shared<CAgentCacheEntry>(std::make_unique<CAgentRecord>(m_catalog.Get("Agent")));
        CAgentRecord& record = entry->record();
        record.SetLong("AgentId", agentId);
        record.SetText("IP", ip);
        record.SetLong("UdpPort", port == -1 ? m_agents.port() : port);
        if (versionId == kNoVersion)
            record.SetNull("VersionId");
        else
            record.SetLong("VersionId", versionId);
        return entry;
    }

    int64_t Later() { return m_clock.Now() + 300; }

    KorvaneTest::CapturingLog m_log;
    KorvaneTest::ScopedConfig m_config{"ServerThreads=40\nTriggerWaitFactor=0\n"};
    CConfiguration m_configuration;
    KorvaneTest::ManualClock m_clock;
    CSchemaCatalog m_catalog;
    KorvaneTest::UdpReceiver m_agents;
};

TEST_F(TriggerManagerTest, DatagramCarriesTheKindFromVersion1500On) {
    const struct {
        int32_t agentId, versionId, kind;
        std::string datagram;
    } cases[] = {
        {7, kNoVersion, 1, Datagram(7)},
        {8, 1499, 1, Datagram(8)},
        {9, 1500, 1, Datagram(9, 1)},
        {0x01020304, 2000, 0, Datagram(0x01020304, 0)},
    };
    CTriggerManager triggers(m_configuration, m_clock);
    std::vector<std::shared_ptr<CAgentCacheEntry>> agents;
    for (const auto& c : cases) {
        agents.push_back(Agent(c.agentId, c.versionId));
        triggers.Trigger(*agents.back(), Later(), c.kind);
        EXPECT_TRUE(agents.back()->TriggerOutstanding.load());
    }
    triggers.Start();
    for (const auto& c : cases) {
        EXPECT_EQ(m_agents.Receive(), c.datagram) << "agent " << c.agentId;
    }
}

// The status query stores a port above 32767 as its signed 16-bit value.
TEST_F(TriggerManagerTest, PortStoredInItsSigned16BitFormReachesTheAgent) {
    CTriggerManager triggers(m_configuration, m_clock);
    auto agent = Agent(12, 1500, "127.0.0.1", int16_t(m_agents.port()));
    triggers.Trigger(*agent, Later(), 0);
    triggers.Start();
    EXPECT_EQ(m_agents.Receive(), Datagram(12, 0));
}

TEST_F(TriggerManagerTest, OneWakeUpPerAgentUntilItAnswers) {
    CTriggerManager triggers(m_configuration, m_clock);
    auto agent = Agent(5);
    auto other = Agent(6);
    // A pending request only takes the deadline of the next one for the agent: the passed
    // deadline is replaced, the kind stays.
    triggers.Trigger(*agent, m_clock.Now() - 1, 1);
    triggers.Trigger(*agent, Later(), 0);
    triggers.Trigger(*agent, Later(), 0);
    triggers.Trigger(*other, Later(), 0);
    EXPECT_EQ(triggers.PendingCount(), 2u);
    triggers.Start();
    EXPECT_EQ(m_agents.Receive(), Datagram(5, 1));
    EXPECT_EQ(m_agents.Receive(), Datagram(6, 0));

    // Sent, not answered yet: the agent is not queued again.
    triggers.Trigger(*agent, Later(), 0);
    EXPECT_EQ(triggers.PendingCount(), 0u);
    EXPECT_TRUE(triggers.AgentAnswered(*agent, 5));
    EXPECT_FALSE(triggers.AgentAnswered(*agent, 5));
    EXPECT_FALSE(agent->TriggerOutstanding.load());
    triggers.Trigger(*agent, Later(), 0);
    EXPECT_EQ(m_agents.Receive(), Datagram(5, 0));
}

// Woken again after it answered but before the thread dropped the answered request: that
// request goes out, and the agent's next call counts as the answer to it.
TEST_F(TriggerManagerTest, ATriggerAfterAnAnswerArmsTheAgentAgain) {
    CTriggerManager triggers(m_configuration, m_clock);
    auto agent = Agent(5);
    triggers.Trigger(*agent, Later(), 0);
    EXPECT_TRUE(triggers.AgentAnswered(*agent, 5));
    triggers.Trigger(*agent, Later(), 1);
    EXPECT_TRUE(agent->TriggerOutstanding.load());
    triggers.Start();
    EXPECT_EQ(m_agents.Receive(), Datagram(5, 0));
    EXPECT_TRUE(triggers.AgentAnswered(*agent, 5));
}

TEST_F(TriggerManagerTest, RequestsPastTheirDeadlineOrAnsweredAreDroppedUnsent) {
    enum class Then { Nothing, LaterRequestWithPassedDeadline, AgentAnswers };
    const struct {
        const char* name;
        int64_t deadline;  // relative to now
        Then then;
    } cases[] = {
        {"deadline passed", -1, Then::Nothing},
        {"deadline replaced by a passed one", 300, Then::LaterRequestWithPassedDeadline},
        {"agent called in first", 300, Then::AgentAnswers},
    };
    for (const auto& c : cases) {
        CTriggerManager triggers(m_configuration, m_clock);
        auto dropped = Agent(11);
        auto marker = Agent(12);
        triggers.Trigger(*dropped, m_clock.Now() + c.deadline, 0);
        if (c.then == Then::LaterRequestWithPassedDeadline) triggers.Trigger(*dropped, m_clock.Now() - 5, 0);
        if (c.then == Then::AgentAnswers) {
            EXPECT_TRUE(triggers.AgentAnswered(*dropped, 11)) << c.name;
        }
        triggers.Trigger(*marker, Later(), 0);
        triggers.Start();
        // The queue is first in, first out: the marker comes first only if the other was dropped.
        EXPECT_EQ(m_agents.Receive(), Datagram(12, 0)) << c.name;
    }
}

TEST_F(TriggerManagerTest, AgentsWithoutAUsableAddressAreNotQueued) {
    const struct {
        std::string ip;
        int32_t port;
        bool logged;  // at Debug: not listening (port 0) is no news
    } cases[] = {
        {"127.0.0.1", 0, false},      {"127.0.0.1", 65536, true},      {"127.0.0.1", -32769, true},
        {"999.0.0.1", 4000, true},    {"", 4000, true},                {"localhost", 4000, true},
        {"127.1", 4000, true},        {"255.255.255.255", 4000, true}, {"10.0.0.1; rm -rf /", 4000, true},
    };
    CTriggerManager triggers(m_configuration, m_clock);
    for (const auto& c : cases) {
        auto agent = Agent(21, 1500, c.ip, c.port);
        const size_t before = m_log.records().size();
        triggers.Trigger(*agent, Later(), 0);
        EXPECT_EQ(triggers.PendingCount(), 0u) << c.ip << ":" << c.port;
        EXPECT_FALSE(agent->TriggerOutstanding.load()) << c.ip << ":" << c.port;
        const std::vector<LoggedRecord> records = m_log.records();
        ASSERT_EQ(records.size() - before, c.logged ? 1u : 0u) << c.ip << ":" << c.port;
        if (c.logged) {
            EXPECT_EQ(records.back().severity, KorvaneCommon::SeverityDebug);
            EXPECT_EQ(records.back().source, "CTriggerManager::Trigger");
            EXPECT_EQ(records.back().Detail("AgentId"), "21");
        }
    }
}

// Sends fail for the first datagrams only.
class FailingSends : public KorvaneCommon::SystemCalls {
public:
    explicit FailingSends(int failures) : m_failures(failures), m_scope(*this) {}
    ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) override {
        if (m_failures.fetch_sub(1) > 0) {
            errno = ENETUNREACH;
            return -1;
        }
        return m_scope.previous().sendto(fd, buf, len, flags, to, tolen);
    }

private:
    std::atomic<int> m_failures;
    KorvaneCommon::ScopedSystemCalls m_scope;
};

TEST_F(TriggerManagerTest, AFailedSendIsLoggedAndTheOthersGoOn) {
    FailingSends failing(1);
    CTriggerManager triggers(m_configuration, m_clock);
    auto unreachable = Agent(31);
    auto reachable = Agent(32);
    triggers.Trigger(*unreachable, Later(), 0);
    triggers.Trigger(*reachable, Later(), 0);
    triggers.Start();
    EXPECT_EQ(m_agents.Receive(), Datagram(32, 0));
    bool logged = false;
    for (const LoggedRecord& record : m_log.records())
        logged |= record.source == "CTriggerManager::Run" && record.Detail("AgentId") == "31" &&
                  record.severity == KorvaneCommon::SeverityWarning;
    EXPECT_TRUE(logged);
    EXPECT_TRUE(triggers.IsRunning());
}

// Holds the thread at each batch's budget wait until the test lets it go on.
class HeldTriggerManager : public CTriggerManager {
public:
    using CTriggerManager::CTriggerManager;
    ~HeldTriggerManager() override { Stop(2000); }

    // Waits until the thread has reached its nth budget wait.
    bool WaitForBatchEnd(int nth) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_waits >= nth; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        ++m_released;
        m_changed.notify_all();
    }
    int waits() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waits;
    }

protected:
    bool WaitForBudget(int32_t) override {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waits;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released >= m_waits || m_stopping; });
        return !m_stopping;
    }
    void OnStopRequested() override {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
        }
        m_changed.notify_all();
        CTriggerManager::OnStopRequested();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_waits = 0;     // guarded by m_lock
    int m_released = 0;  // guarded by m_lock
    bool m_stopping = false;
};

TEST_F(TriggerManagerTest, BatchesOfHalfTheServerThreadsThenAWait) {
    // Four server threads: batches of two, each with a budget far beyond the test's length.
    m_config.Write("ServerThreads=4\nTriggerWaitFactor=600000\n");
    HeldTriggerManager triggers(m_configuration, m_clock);
    std::vector<std::shared_ptr<CAgentCacheEntry>> agents;
    for (int32_t agentId = 41; agentId <= 45; ++agentId) {
        agents.push_back(Agent(agentId));
        triggers.Trigger(*agents.back(), Later(), 0);
    }
    triggers.Start();
    int32_t next = 41;
    for (int batch = 1; batch <= 2; ++batch) {
        ASSERT_TRUE(triggers.WaitForBatchEnd(batch)) << "batch " << batch;
        // Held at the budget: exactly this batch's two datagrams are on the wire.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(m_agents.Receive(), Datagram(next++, 0)) << "batch " << batch;
        }
        triggers.Release();
    }
    EXPECT_EQ(m_agents.Receive(), Datagram(45, 0));
    triggers.Stop(2000);
    // The last batch held one request only: no wait after it.
    EXPECT_EQ(triggers.waits(), 2);
    EXPECT_EQ(triggers.ExitCode(), 0);
}

TEST_F(TriggerManagerTest, StopEndsTheBudgetWaitAndTheIdleWait) {
    // One server thread: a batch is one datagram, followed by a ten-minute budget.
    m_config.Write("ServerThreads=1\nTriggerWaitFactor=600000\n");
    for (const bool sendFirst : {true, false}) {
        CTriggerManager triggers(m_configuration, m_clock);
        auto agent = Agent(51);
        if (sendFirst) triggers.Trigger(*agent, Later(), 0);
        triggers.Start();
        if (sendFirst) {
            EXPECT_EQ(m_agents.Receive(), Datagram(51, 0));
        }
        triggers.Stop(2000);
        // Ended through its own exit path, not abandoned after the limit.
        EXPECT_FALSE(triggers.IsRunning()) << sendFirst;
        EXPECT_EQ(triggers.ExitCode(), 0) << sendFirst;
    }
}

}  // namespace
