// The status query end to end: a real listener with its workers on a loopback port, the
// private cluster behind the facade, agents played by the client side of the secured
// channel. What an agent is told is read from the reply; what the server did is read from
// the Agent, SystemEvent, SystemEventParameter and NotifyServer rows and the agent cache.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/SystemCalls.h"
#include "database/CDatabaseWatchdog.h"
#include "server/session/ActiveSessionCount.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "tests/support/AgentServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/StalledUpload.h"
#include "tests/support/TcpProxy.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;

namespace {

// The three list bits a reply sets when it carries policies, exceptions and severities. The tool
// test prints 0x17 for these three together with the new-rules bit, and 0x10 for the new-rules bit
// alone.
constexpr uint32_t kAllLists = CAgentQueryResponse::kPoliciesIncluded |
                               CAgentQueryResponse::kExceptionsIncluded |
                               CAgentQueryResponse::kSeveritiesIncluded;
constexpr uint32_t kNewRules = CAgentQueryResponse::kNewRulesAvailable;

// Turns a dotted IPv4 string into the network-order 32-bit value that the request's IP field
// holds. Column reads it back in dotted form.
uint32_t Address(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// One reply as the agent sees it: the header, which carries the agent id the server assigned or
// confirmed, and the decoded body.
struct Exchange {
    CHeader header;
    CAgentQueryResponse reply;
    // The lists test checks that this equals 4 plus the 40-byte fixed part plus the list bytes.
    int64_t frameBytes = 0;  // length field and the bytes it declared
};

// Fails every send of the server's side of the connections (any descriptor but the
// agent's) while armed, after running a hook: what the poller might do meanwhile.
class FailingServerSends : public SystemCalls {
public:
    // m_scope installs the wrapper as it is constructed. It is initialised after m_agent, so send
    // never sees an unset descriptor.
    explicit FailingServerSends(int agentDescriptor) : m_agent(agentDescriptor), m_scope(*this) {}
    std::function<void()> beforeFailure;
    std::atomic<int> failures{0};

    // The client and the server share the process, so the agent's own descriptor must pass through
    // to the previous layer for its requests to reach the server.
    ssize_t send(int fd, const void* buffer, size_t length, int flags) override {
        if (fd == m_agent) return m_scope.previous().send(fd, buffer, length, flags);
        // Only the first failing send runs the hook. That lets a test change agent state between
        // building the reply and failing to send it, exactly once.
        if (failures++ == 0 && beforeFailure) beforeFailure();
        errno = EPIPE;
        return -1;
    }

private:
    const int m_agent;
    ScopedSystemCalls m_scope;  // last: installs the wrapper fully constructed
};

class AgentQuery : public KorvaneTest::AgentServerTest {
protected:
    // The base set-up starts the database. On a fatal failure there, the inserts and the server
    // start are skipped.
    void SetUp() override {
        AgentServerTest::SetUp();
        if (HasFatalFailure()) return;
        // Package types 19 and 20 for the address rule; versions for the version rules.
        Exec("INSERT INTO AgentPackageType (AgentPackageTypeId, SignatureTypeId) VALUES (19, 1), (20, 1)");
        // Versions 1400, 1500 and 1600 are the ones the version cases move between. 1700 is left
        // out on purpose, so that a report of it is stored as NULL.
        Exec("INSERT INTO Version (VersionId) VALUES (806), (1400), (1500), (1600)");
        // Runs before StartServer so that a derived fixture can point the facade at another data
        // source first.
        RouteDatabase();
        // The worker count goes both into the configuration text and to the start call; the busy
        // fixture relies on it to set the busy threshold.
        StartServer("ServerThreads=" + std::to_string(Workers()) + "\n", Workers(), Limits());
    }

    // Called before the facade is made.
    virtual void RouteDatabase() {}
    // No front-end limits by default; the busy fixture overrides this.
    virtual FrontEndLimits Limits() const { return {}; }

    // Enough that the connections of one test, some still closing, never make the server
    // busy (more than three quarters of them served at once).
    virtual int32_t Workers() const { return 16; }

    static CAgentQueryRequest Report(const std::string& name = "PC1") {
        CAgentQueryRequest request;
        request.HIPSStatus = 1;
        request.IPSOpMode = 1;
        request.UpTime = 100;
        request.IP = Address("10.1.2.3");
        request.UdpPort = 4000;
        request.ComputerName = name;
        return request;
    }

    // Writes the header and then the body, then reads back a header of exactly kSize bytes and a
    // reply body. An agent id of 0 asks the server to register a new agent.
    static Exchange Query(CSocket& socket, int32_t agentId, const CAgentQueryRequest& request,
                          int32_t packageType = 1, int32_t installType = 1) {
        CHeader(agentId, packageType, installType, CAgentQueryRequest::kBodyType).Send(socket);
        request.Send(socket);
        Exchange exchange;
        EXPECT_EQ(exchange.header.Recv(socket), CHeader::kSize);
        EXPECT_EQ(exchange.header.bodyType(), CAgentQueryResponse::kBodyType);
        exchange.frameBytes = exchange.reply.Recv(socket);
        return exchange;
    }
    // Uses a fresh connection for each query, closed on return, so that it does not disturb any
    // socket a test keeps.
    Exchange Query(int32_t agentId, const CAgentQueryRequest& request, int32_t packageType = 1) {
        auto socket = Connect();
        return Query(*socket, agentId, request, packageType);
    }

    // Registers an agent and waits until its registration is complete.
    int32_t Register(const CAgentQueryRequest& request = Report(), int32_t packageType = 1) {
        // The connection is kept until ExpectInStep returns, so that the registration's own
        // exchange is finished before the caller reads the database.
        auto socket = Connect();
        const Exchange exchange = Query(*socket, 0, request, packageType);
        ExpectInStep(*socket);
        // The id comes from the reply header, which is how a new agent learns the id it was given.
        return exchange.header.agentId();
    }

    std::string Column(int32_t agentId, const std::string& column) {
        // Casting to text with coalesce makes a NULL column read as the string "NULL", so cases
        // can expect NULL alongside numbers.
        return QueryText("SELECT coalesce(" + column +
                         "::text, 'NULL') FROM Agent WHERE AgentId=" + std::to_string(agentId));
    }
    // The agent's system events in order: "type[name=value,...] ...".
    std::string Events(int32_t agentId) {
        // Events are joined in EventId order with a space between them. Parameters are joined in
        // EventParameterId order inside brackets, and an event without parameters reads as
        // "50007[]".
        return QueryText(
            "SELECT string_agg(e.SystemEventTypeID || '[' || coalesce((SELECT "
            "string_agg(p.EventParameterName "
            "|| '=' || p.EventParameterValue, ',' ORDER BY p.EventParameterId) FROM SystemEventParameter p "
            "WHERE p.EventId = e.EventId), '') || ']', ' ' ORDER BY e.EventId) FROM SystemEvent e WHERE "
            "e.AgentId = " +
            std::to_string(agentId));
    }
    // Stores column values the way the console does, and has the cache read them again.
    void Store(int32_t agentId, const std::string& assignments) {
        // Raw SQL assignments are written straight to the row. Without SyncCache the handler would
        // keep working from the cached values.
        Exec("UPDATE Agent SET " + assignments + " WHERE AgentId=" + std::to_string(agentId));
        CAgentHandle agent = Facade().GetAgent(agentId);
        Facade().SyncCache(agent.entry());
    }
    // The agent's cache entry, with the indicators the poller sets and the handler clears
    // (held shared, as a handler holds it).
    CAgentHandle Agent(int32_t agentId) { return Facade().GetAgent(agentId); }
    // As after a reply that delivered everything and a rule set that was acknowledged.
    void ClearIndicators(int32_t agentId) {
        // The handle is held while the flags are written, as a handler holds it.
        CAgentHandle agent = Agent(agentId);
        CAgentCacheEntry& entry = agent.entry();
        entry.PoliciesChanged = entry.ExceptionsChanged = entry.SeverityLevelsChanged = false;
        entry.TrustedAppsChanged = entry.NetworkSignaturesChanged = false;
        // RulesState 0 means no rules are pending. The new-rules cases show that 1 sets the
        // new-rules bit and 2 also drops the stored rule set.
        entry.RulesState = 0;
    }
};

TEST_F(AgentQuery, NewAgentIsRegisteredToldEverythingAndAnnounced) {
    auto socket = Connect();
    // Agent id 0 asks for registration.
    const Exchange exchange = Query(*socket, 0, Report("PC1"));
    ExpectInStep(*socket);
    const int32_t agentId = exchange.header.agentId();
    // Agent ids start at 1 in an empty table, which the tool test also relies on.
    EXPECT_EQ(agentId, 1) << "the first id of an empty Agent table";
    EXPECT_EQ(exchange.header.agentPackageType(), 1);
    EXPECT_EQ(exchange.header.installTypeId(), 1);
    EXPECT_EQ(Column(agentId, "ComputerName"), "PC1");
    EXPECT_EQ(Column(agentId, "IP"), "10.1.2.3");
    EXPECT_EQ(Column(agentId, "UdpPort"), "4000");
    EXPECT_TRUE(Facade().IsCached(agentId));
    // Registration writes a single event, 50002, with the reported name and the dotted address.
    EXPECT_EQ(Events(agentId), "50002[Agent name=PC1,Agent IP=10.1.2.3]");

    const CAgentQueryResponse& reply = exchange.reply;
    EXPECT_EQ(reply.RequestedState, 1);
    EXPECT_EQ(reply.IPSRequestedOpMode, 1) << "the seeded initial operating mode";
    EXPECT_EQ(reply.HeartbeatFrequency, 10);
    EXPECT_EQ(reply.MaxEventLatency, 5);
    EXPECT_EQ(reply.TriggerAnswered, 0);
    EXPECT_EQ(reply.UpdateFlags, kAllLists | kNewRules) << "a new agent gets every list and the rules";

    // Told once: the next query has nothing new but the rules it has not fetched yet.
    const Exchange next = Query(*socket, agentId, Report("PC1"));
    EXPECT_EQ(next.header.agentId(), agentId);
    EXPECT_EQ(next.reply.UpdateFlags, kNewRules);
    EXPECT_EQ(Facade().CachedAgentCount(), 1u);
}

TEST_F(AgentQuery, RefusedQueriesAddNothing) {
    // Each case is a registration the server refuses, with the error code and message it must
    // answer with. 0xE005 is 57349, the number the tool prints.
    struct Case {
        const char* name;
        std::string computerName;
        int32_t packageType;
        int32_t installType;
        int32_t code;
        std::string message;
    } cases[] = {
        {"missing name", "", 1, 1, 2, "Computer name is missing"},
        {"unknown package type", "PC1", 9, 1, 0xE005, "Agent package type 9 or install type 1 is invalid"},
        {"unknown install type", "PC1", 1, 3, 0xE005, "Agent package type 1 or install type 3 is invalid"},
    };
    // All refusals go over one connection. Each is answered with an error reply, and the
    // connection stays open for the next one.
    auto socket = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CHeader(0, c.packageType, c.installType, CAgentQueryRequest::kBodyType).Send(*socket);
        Report(c.computerName).Send(*socket);
        ExpectErrorReply(*socket, c.code, c.message);
    }
    ExpectInStep(*socket);  // the connection is still in step after each refusal
    // No refusal leaves an Agent row, an event or a cache entry behind.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SystemEvent"), 0);
    EXPECT_EQ(Facade().CachedAgentCount(), 0u);
}

TEST_F(AgentQuery, UnknownAgentIdIsRegisteredAnew) {
    auto socket = Connect();
    // Agent id 77 does not exist, so the agent is registered and given a new id instead.
    const Exchange exchange = Query(*socket, 77, Report("PC7"));
    ExpectInStep(*socket);
    const int32_t agentId = exchange.header.agentId();
    EXPECT_NE(agentId, 77);
    EXPECT_EQ(Column(agentId, "ComputerName"), "PC7");
    EXPECT_EQ(Events(agentId), "50002[Agent name=PC7,Agent IP=10.1.2.3]");
    // The unknown id is reported as a warning that carries both the stale id and the resolution.
    EXPECT_TRUE(m_records->WaitFor([](const KorvaneTest::LoggedRecord& r) {
        return r.severity == SeverityWarning && r.Detail("AgentId") == "77" &&
               r.Detail("Resolution") == "Agent will be assigned a new AgentId";
    }));
}

// What a known agent's report does to its record and the events it causes.
TEST_F(AgentQuery, ReportedStatusIsMergedColumnByColumn) {
    // A case gives the row before the query, a change to the baseline report, the columns expected
    // afterwards, and the events that follow the registration's (empty when there are none).
    struct Case {
        const char* name;
        const char* stored;  // the row before the query
        std::function<void(CAgentQueryRequest&)> report;
        std::vector<std::pair<const char*, const char*>> expected;
        const char* events;  // after the registration's
    } cases[] = {
        {"older version clears the firewall columns",
         "VersionId=1600, IsFWNIPSEnabled=1, NIPSStatus=1, FirewallStatus=1, FirewallOpMode=2",
         [](CAgentQueryRequest& r) { r.VersionId = 1400; },
         {{"VersionId", "1400"},
          {"IsFWNIPSEnabled", "0"},
          {"NIPSStatus", "0"},
          {"FirewallStatus", "0"},
          {"FirewallOpMode", "0"}},
         "10[Old version=1600,New version=1400]"},
        {"newer version keeps them",
         "VersionId=1400, IsFWNIPSEnabled=1, NIPSStatus=1, FirewallStatus=1, FirewallOpMode=2",
         [](CAgentQueryRequest& r) { r.VersionId = 1600; },
         {{"VersionId", "1600"},
          {"IsFWNIPSEnabled", "1"},
          {"NIPSStatus", "1"},
          {"FirewallStatus", "1"},
          {"FirewallOpMode", "2"}},
         "10[Old version=1400,New version=1600]"},
        {"version 0 is stored as NULL",
         "VersionId=1600",
         [](CAgentQueryRequest& r) { r.VersionId = 0; },
         {{"VersionId", "NULL"}},
         "10[Old version=1600,New version=0]"},
        {"NULL version counts as 0",
         "VersionId=NULL",
         [](CAgentQueryRequest& r) { r.VersionId = 0; },
         {{"VersionId", "NULL"}},
         ""},
        {"version the database does not know is stored as NULL",
         "VersionId=1500",
         [](CAgentQueryRequest& r) { r.VersionId = 1700; },
         {{"VersionId", "NULL"}, {"UpTime", "100"}},
         "10[Old version=1500,New version=1700]"},
        {"same version, no event",
         "VersionId=1500",
         [](CAgentQueryRequest& r) { r.VersionId = 1500; },
         {{"VersionId", "1500"}},
         ""},
        {"status, mode, address, port and up-time as reported",
         "HIPSStatus=1, IPSOpMode=1",
         [](CAgentQueryRequest& r) {
             r.HIPSStatus = 0;
             r.IPSOpMode = 3;
             r.IP = Address("10.9.9.9");
             r.UdpPort = -2;
             r.UpTime = 4242;
         },
         {{"HIPSStatus", "0"},
          {"IPSOpMode", "3"},
          {"IP", "10.9.9.9"},
          {"UdpPort", "-2"},
          {"UpTime", "4242"},
          {"LastConnectionTime", "1700000000"}},
         ""},
        {"disconnected agent calls in",
         "AgentState=3, RequestedAgentState=1",
         [](CAgentQueryRequest&) {},
         {{"AgentState", "1"}},
         "50007[]"},
        {"uninstall requested",
         "AgentState=0, RequestedAgentState=2",
         [](CAgentQueryRequest&) {},
         {{"AgentState", "0"}},
         ""},
        {"other rule set reported",
         "LastRulesUID=5",
         [](CAgentQueryRequest& r) { r.LastRulesUID = 6; },
         {{"LastRulesUID", "0"}},
         ""},
        {"same rule set reported",
         "LastRulesUID=5",
         [](CAgentQueryRequest& r) { r.LastRulesUID = 5; },
         {{"LastRulesUID", "5"}},
         ""},
    };
    // Each case registers its own agent, named M1, M2 and so on, so that one case's columns and
    // events never show up in another's.
    int32_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t agentId = Register(Report("M" + std::to_string(++number)));
        ClearIndicators(agentId);
        Store(agentId, c.stored);
        const std::string before = Events(agentId);
        CAgentQueryRequest request = Report();
        // The report starts from the stored version and rule set, so that only the case's own
        // change differs from the row. For example, a stored VersionId of NULL is reported as 0
        // through the coalesce.
        request.VersionId =
            QueryInt("SELECT coalesce(VersionId, 0) FROM Agent WHERE AgentId=" + std::to_string(agentId));
        request.LastRulesUID =
            uint32_t(QueryInt("SELECT LastRulesUID FROM Agent WHERE AgentId=" + std::to_string(agentId)));
        c.report(request);
        Query(agentId, request);
        for (const auto& [column, value] : c.expected) EXPECT_EQ(Column(agentId, column), value) << column;
        const std::string after = Events(agentId);
        // This skips the registration's events and the space after them. With no new events, after
        // equals before, so min gives after.size() and the result is empty.
        EXPECT_EQ(after.substr(std::min(after.size(), before.size() + 1)), c.events);
    }
    // Only the case with RequestedAgentState=2 puts an agent on the uninstall queue.
    EXPECT_EQ(Facade().UninstallQueueLength(), 1u) << "the agent that asked to be uninstalled";
}

TEST_F(AgentQuery, RulesStateTwoDiscardsTheStoredRuleSet) {
    const int32_t agentId = Register();
    ClearIndicators(agentId);
    // The agent reports the same rule set it has stored, so nothing is pending.
    Store(agentId, "LastRulesUID=5");
    CAgentQueryRequest request = Report();
    request.LastRulesUID = 5;
    EXPECT_EQ(Query(agentId, request).reply.UpdateFlags, 0u) << "nothing pending, rule set held";
    // The temporary handle is held only for this assignment, and the next query sees the new
    // state.
    Agent(agentId)->RulesState = 2;
    EXPECT_EQ(Query(agentId, request).reply.UpdateFlags, kNewRules);
    // RulesState 2 resets the stored rule set to 0 on top of setting the new-rules bit.
    EXPECT_EQ(Column(agentId, "LastRulesUID"), "0");
}

TEST_F(AgentQuery, NewRulesBitFollowsPendingRulesAndTheStoredRuleSet) {
    // The new-rules bit is set if any of these holds: RulesState is 1, RulesSentTime is not 0
    // (sent but not acknowledged), or the reported rule set differs from the stored 5.
    struct Case {
        const char* name;
        int32_t rulesState;
        int32_t rulesSentTime;
        uint32_t reportedRules;  // stored: 5
        uint32_t flags;
    } cases[] = {
        {"nothing pending", 0, 0, 5, 0},
        {"new rules available", 1, 0, 5, kNewRules},
        {"rules sent, not acknowledged", 0, 1234, 5, kNewRules},
        {"agent holds another rule set", 0, 0, 6, kNewRules},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t agentId = Register(Report(c.name));
        ClearIndicators(agentId);
        Store(agentId, "LastRulesUID=5");
        // Both are set on the cache entry after Store, because Store's SyncCache would otherwise
        // reread the row.
        Agent(agentId)->RulesState = c.rulesState;
        Agent(agentId)->RulesSentTime = c.rulesSentTime;
        CAgentQueryRequest request = Report(c.name);
        request.LastRulesUID = c.reportedRules;
        EXPECT_EQ(Query(agentId, request).reply.UpdateFlags, c.flags);
    }
}

TEST_F(AgentQuery, RequestedStateOneIsSentAsZeroWhileProtectionIsNotRequested) {
    struct Case {
        int32_t requestedAgentState;
        int32_t hipsRequested;
        int32_t sent;
    } cases[] = {{1, 1, 1}, {1, 0, 0}, {2, 0, 2}, {2, 1, 2}, {0, 1, 0}};
    // One agent serves every case, because each Store replaces all three columns before its query.
    const int32_t agentId = Register();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.requestedAgentState << "/" << c.hipsRequested);
        Store(agentId, "RequestedAgentState=" + std::to_string(c.requestedAgentState) +
                           ", HIPSRequestedStatus=" + std::to_string(c.hipsRequested) +
                           ", IPSRequestedOpMode=7");
        const Exchange exchange = Query(agentId, Report());
        EXPECT_EQ(exchange.reply.RequestedState, c.sent);
        // The requested operating mode is passed through unchanged whatever the requested state.
        EXPECT_EQ(exchange.reply.IPSRequestedOpMode, 7);
    }
}

TEST_F(AgentQuery, TriggerIsAnsweredOnlyByATriggeredQuery) {
    struct Case {
        bool outstanding;
        int32_t triggeredQuery;
        int32_t answered;
    } cases[] = {{true, 1, 1}, {true, 0, 0}, {false, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.outstanding << "/" << c.triggeredQuery);
        const int32_t agentId =
            Register(Report(c.outstanding ? "T" + std::to_string(c.triggeredQuery) : "N"));
        // The trigger's deadline is a minute after the fixture clock's current time.
        if (c.outstanding) m_triggers->Trigger(Agent(agentId).entry(), m_clock.Now() + 60, 0);
        ASSERT_EQ(Agent(agentId)->TriggerOutstanding.load(), c.outstanding);
        CAgentQueryRequest request = Report();
        request.TriggeredQuery = c.triggeredQuery;
        EXPECT_EQ(Query(agentId, request).reply.TriggerAnswered, c.answered);
        // An untriggered query also clears the outstanding trigger, even though it reports nothing
        // answered.
        EXPECT_FALSE(Agent(agentId)->TriggerOutstanding) << "any query of the agent answers its trigger";
    }
}

TEST_F(AgentQuery, NewVersionIsTheVersionManagersChoiceForTheAgentsGroup) {
    // Group 2 deploys version 1600, and an agent version file exists for it.
    Exec("INSERT INTO VersionDeployGroup VALUES (2, 'Pilot', 1600)");
    Exec("INSERT INTO AgentVersion VALUES ('agent-1600.bin', 1600, 1)");
    CAgentQueryRequest request = Report();
    request.VersionId = 1400;
    const int32_t agentId = Register(request);
    // In the default group the reply repeats the agent's own version, 1400.
    EXPECT_EQ(Query(agentId, request).reply.NewVersionId, 1400) << "the default group deploys nothing";
    Store(agentId, "VersionDeployGroupId=2");
    EXPECT_EQ(Query(agentId, request).reply.NewVersionId, 1600);
}

TEST_F(AgentQuery, AddressComesFromTheBodyBelowPackageType20AndFromTheConnectionFrom20) {
    // With package type 19 the stored address is the one in the report body.
    const int32_t fromBody = Register(Report("A19"), 19);
    // With package type 20 it is the connection's peer, which over loopback is 127.0.0.1.
    const int32_t fromConnection = Register(Report("A20"), 20);
    EXPECT_EQ(Column(fromBody, "IP"), "10.1.2.3");
    EXPECT_EQ(Column(fromConnection, "IP"), "127.0.0.1");
    // A known agent's stored address follows the same rule.
    Query(fromBody, Report("A19"), 20);
    // The known agent's address is replaced because its query came with package type 20.
    EXPECT_EQ(Column(fromBody, "IP"), "127.0.0.1");
}

// The lists of a reply in their order, and the declared body length equal to the bytes
// that follow it, with lists and without.
TEST_F(AgentQuery, ListsComeInOrderAndTheDeclaredLengthIsTheBytesSent) {
    CAgentQueryRequest request = Report();
    request.VersionId = 1500;  // trusted applications need 806 or later
    const int32_t agentId = Register(request);
    const std::string id = std::to_string(agentId);
    // The agent is put into group 10, which the policy and the severity row below refer to.
    Exec("INSERT INTO AgentGroupMember VALUES (10, " + id + ")");
    Exec(
        "INSERT INTO Policy (PolicyId, IsEnabled, IncludeAllOSGroups, ReactionInfo, ReactionLow, "
        "ReactionMedium, "
        "ReactionHigh) VALUES (2, 1, 1, 1, 2, 3, 4)");
    Exec("INSERT INTO PolicyAgentGroup VALUES (2, 10)");
    Exec(
        "INSERT INTO Exception (ExceptionId, IncludeAllOSGroups, IncludeAllProcesses, IncludeAllSignatures, "
        "IsEnabled) VALUES (20, 1, 1, 1, 1)");
    Exec("INSERT INTO ExceptionAgentGroup VALUES (20, 10)");
    // Trusted application 40 with process a.exe is assigned to this agent directly.
    Exec("INSERT INTO TrustedApp VALUES (40, 1)");
    Exec("INSERT INTO TrustedAppAgent VALUES (40, " + id + ")");
    Exec("INSERT INTO TrustedAppProcess VALUES (40, 'a.exe')");
    Exec(
        "INSERT INTO Signature (SignatureId, SignatureTypeId, DefaultSeverityLevelId, IsNetworkSignature, "
        "AccessLevel, IsLogEnabled) VALUES (300, 1, 1, 0, 1, 1), (301, 1, 1, 0, 1, 0)");
    Exec("INSERT INTO SignatureSeverityLevel VALUES (300, 10, 3)");
    Exec("INSERT INTO SignatureExtAgent VALUES (301, " + id + ")");
    // Delivered notifications go once the reply was sent; an unread one stays.
    Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId, IsRead) VALUES (" + id + ", 1, 1), (" + id +
         ", 2, 0)");

    // ResendAll asks for every list, whatever the change indicators say.
    request.ResendAll = true;
    auto socket = Connect();
    const Exchange full = Query(*socket, agentId, request);
    ExpectInStep(*socket);
    const CAgentQueryResponse& reply = full.reply;
    EXPECT_EQ(reply.UpdateFlags, kAllLists | kNewRules);
    ASSERT_EQ(reply.Policies.size(), 1u);
    EXPECT_EQ(reply.Policies[0].groupName(), "AllUsers");
    EXPECT_EQ(reply.Policies[0].reactions().reactionHigh, 4);
    // Exceptions come first, then trusted applications, then log-disabled signatures.
    ASSERT_EQ(reply.Exceptions.size(), 3u) << "exceptions, then trusted applications, then log-disabled";
    // IncludeAllSignatures yields a signature list holding only 0.
    EXPECT_EQ(reply.Exceptions[0].signatures, std::vector<int32_t>{0});
    EXPECT_EQ(reply.Exceptions[1], CExceptionRecord::TrustedApplication({"a.exe"}));
    EXPECT_EQ(reply.Exceptions[2], CExceptionRecord::LogDisabledSignatures({301}));
    ASSERT_EQ(reply.Severities.size(), 1u);
    EXPECT_EQ(reply.Severities[0], (CAgentQueryResponse::SeverityPair{300, 3}));
    // The severity list holds one pair, counted as 8 bytes.
    const int64_t listBytes = reply.Policies[0].size() + reply.Exceptions[0].size() +
                              reply.Exceptions[1].size() + reply.Exceptions[2].size() + 8;
    EXPECT_EQ(full.frameBytes, 4 + 40 + listBytes);
    // The read notification of type 1 is deleted once the reply has gone out; the unread one of
    // type 2 stays.
    EXPECT_EQ(QueryText("SELECT string_agg(NotifyServerTypeId::text, ',') FROM NotifyServer"), "2");

    request.ResendAll = false;
    const Exchange empty = Query(*socket, agentId, request);
    EXPECT_EQ(empty.reply.UpdateFlags, kNewRules);
    // With no lists and nothing pending but the rules, the frame is just the length field and the
    // 40-byte fixed part.
    EXPECT_EQ(empty.frameBytes, 4 + 40);
    ExpectInStep(*socket);  // the stream is still in step after both replies
}

// A server of four workers is busy with more than three connections being served.
class BusyAgentQuery : public AgentQuery {
protected:
    // With four workers the server counts as busy above three connections being served, which is
    // more than three quarters.
    int32_t Workers() const override { return 4; }
    // The uploads that hold workers are never cut for their slowness.
    FrontEndLimits Limits() const override {
        FrontEndLimits limits;
        // A one-day window for a single file, so that a stalled upload keeps its worker for the
        // whole test.
        limits.fileRate = {24 * 3600 * 1000, 1};
        return limits;
    }
    // Waits (a minute at most) until the number of connections being served passes the check.
    static bool Served(const std::function<bool(int32_t)>& check) {
        // Polls the process-wide count, yielding in between, and gives up after a minute so that a
        // wrong count fails the test rather than hanging it.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!check(ActiveSessionCount::Get())) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// A busy server answers an untriggered agent twice without lists, the third time in full.
TEST_F(BusyAgentQuery, DefersTwoUntriggeredQueries) {
    const int32_t agentId = Register();
    ClearIndicators(agentId);
    Agent(agentId)->PoliciesChanged = true;
    // Connections being served: three held by uploads whose files never come, and the
    // agent's own, one above the threshold. Connections that only wait for their next
    // request are not served.
    std::vector<std::unique_ptr<CSecuredSocket>> held;
    // Three connections, one fewer than the workers, to hold with uploads.
    for (int i = 0; i < Workers() - 1; ++i) held.push_back(Connect());
    auto socket = Connect();
    // Once the workers of the handshakes are done, nothing but the uploads is served.
    ASSERT_TRUE(Served([](int32_t served) { return served == 0; }));
    for (auto& connection : held) KorvaneTest::StartStalledUpload(*connection);
    ASSERT_TRUE(Served([&](int32_t served) { return served >= Workers() - 1; }));

    for (int deferred = 1; deferred <= 2; ++deferred) {
        const Exchange exchange = Query(*socket, agentId, Report());
        // While the server is busy, an untriggered query gets no lists even though policies
        // changed.
        EXPECT_EQ(exchange.reply.UpdateFlags, 0u) << "deferred query " << deferred;
        EXPECT_TRUE(exchange.reply.Policies.empty());
        // The count of deferred queries goes 1, then 2.
        EXPECT_EQ(Agent(agentId)->DeferralCount, deferred);
    }
    // The third query is no longer deferred: the policies come and the count goes back to 0.
    EXPECT_EQ(Query(*socket, agentId, Report()).reply.UpdateFlags,
              CAgentQueryResponse::kPoliciesIncluded | kNewRules);
    EXPECT_EQ(Agent(agentId)->DeferralCount, 0);

    // A triggered query is never deferred, nor one that asks for everything again.
    Agent(agentId)->PoliciesChanged = true;
    CAgentQueryRequest triggered = Report();
    triggered.TriggeredQuery = 1;
    // A triggered query gets the pending policies at once, while the server is still busy.
    EXPECT_EQ(Query(*socket, agentId, triggered).reply.UpdateFlags,
              CAgentQueryResponse::kPoliciesIncluded | kNewRules);
    EXPECT_EQ(Query(*socket, agentId, Report()).reply.UpdateFlags, 0u);
    // An untriggered query with nothing pending still raises the count, to 1.
    EXPECT_EQ(Agent(agentId)->DeferralCount, 1);
    CAgentQueryRequest resend = Report();
    resend.ResendAll = true;
    // ResendAll is not deferred either; it delivers every list and resets the count.
    EXPECT_EQ(Query(*socket, agentId, resend).reply.UpdateFlags, kAllLists | kNewRules);
    EXPECT_EQ(Agent(agentId)->DeferralCount, 0);
}

TEST_F(AgentQuery, FailedReplyUndoesTheRegistration) {
    auto socket = Connect();
    {
        // Every server send fails while this is in scope, so the registration's reply never
        // arrives and the server closes the connection.
        FailingServerSends failing(socket->descriptor());
        CHeader(0, 1, 1, CAgentQueryRequest::kBodyType).Send(*socket);
        Report("LOST").Send(*socket);
        ExpectClosed(*socket);
        EXPECT_GE(failing.failures, 1);
    }
    // The failed reply undoes the registration: there is no row, no cache entry and no event.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent"), 0);
    EXPECT_EQ(Facade().CachedAgentCount(), 0u);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SystemEvent"), 0);
    const auto logged = m_records->records();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const KorvaneTest::LoggedRecord& r) {
        return r.severity == SeverityWarning && r.source == "CAgentQueryProtocolHandler::HandleSession";
    }));
    // The name is free again.
    EXPECT_EQ(Column(Register(Report("LOST")), "AgentName"), "LOST");
}

TEST_F(AgentQuery, FailedReplyRestoresOnlyTheIndicatorsItCleared) {
    const int32_t agentId = Register();
    ClearIndicators(agentId);
    // Only policies are marked, so only that indicator is cleared when the reply is built.
    Agent(agentId)->PoliciesChanged = true;
    auto socket = Connect();
    {
        FailingServerSends failing(socket->descriptor());
        // The poller marks the agent while its reply is on the way.
        failing.beforeFailure = [&] { Agent(agentId)->ExceptionsChanged = true; };
        CHeader(agentId, 1, 1, CAgentQueryRequest::kBodyType).Send(*socket);
        Report().Send(*socket);
        ExpectClosed(*socket);
    }
    {
        CAgentHandle agent = Agent(agentId);
        EXPECT_TRUE(agent->PoliciesChanged) << "cleared by the failed reply, set again";
        EXPECT_TRUE(agent->ExceptionsChanged) << "set by the poller meanwhile, still set";
        // The failure does not set indicators the reply had not cleared.
        EXPECT_FALSE(agent->SeverityLevelsChanged);
    }
    EXPECT_TRUE(Facade().IsCached(agentId)) << "a known agent stays";
    // The next reply carries both lists, the restored one and the one marked meanwhile.
    EXPECT_EQ(Query(agentId, Report()).reply.UpdateFlags,
              CAgentQueryResponse::kPoliciesIncluded | CAgentQueryResponse::kExceptionsIncluded | kNewRules);
}

// The facade reaches the database through a relay of the test's own that can fall silent
// (the shared cluster itself is never frozen); a database call then fails within the
// one-second limit the test sets.
class SilentDatabaseAgentQuery : public AgentQuery {
protected:
    // The relay sits in front of the test's own database, and the facade's data source name is
    // switched to it. Pausing the relay then stalls only this test's calls.
    void RouteDatabase() override {
        // A driver writing to a connection the watchdog shut down must not end the test.
        signal(SIGPIPE, SIG_IGN);
        m_relayed = std::make_unique<KorvaneTest::ProxiedDataSource>(OwnDatabaseName());
        m_facadeDsn = m_relayed->name();
    }
    void TearDown() override {
        // The watchdog limit is reset first, and the relay is resumed before the base tear-down,
        // which may still use the database through it. The relay itself is destroyed last.
        CDatabaseWatchdog::Instance().SetLimit(CDatabaseWatchdog::kDefaultLimitSeconds);
        if (m_relayed) relay().Resume();
        AgentQuery::TearDown();
        m_relayed.reset();
    }
    KorvaneTest::TcpProxy& relay() { return m_relayed->proxy(); }

    std::unique_ptr<KorvaneTest::ProxiedDataSource> m_relayed;
};

// The agent learns that the server is up and its database is not, and may ask again on the
// same connection once the database is back.
TEST_F(SilentDatabaseAgentQuery, DatabaseFailureIsAnsweredWithAnErrorReply) {
    const int32_t agentId = Register();
    // A status query is logged as a warning, and a failed registration as an error with a
    // resolution that says the agent is not added.
    struct Case {
        const char* name;
        int32_t agentId;
        int32_t severity;
        const char* resolution;
    } cases[] = {
        {"status of a known agent", agentId, SeverityWarning, "Agent will be notified of error"},
        {"registration", 0, SeverityError,
         "New agent will not be added to database. Agent will be notified of error"},
    };
    // A one-second limit makes a stalled database call fail quickly.
    CDatabaseWatchdog::Instance().SetLimit(1);
    auto socket = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Paused before each query, so the handler's first database call stalls until the watchdog
        // gives up.
        relay().Pause();
        CHeader(c.agentId, 1, 1, CAgentQueryRequest::kBodyType).Send(*socket);
        Report(c.agentId == 0 ? "NEW" : "PC1").Send(*socket);
        // As the record of the failure has it: the message, then the code.
        std::string reply;
        try {
            // An error reply arrives where a header is expected, and Recv throws it as
            // CProtocolErrorResponse.
            CHeader().Recv(*socket);
            ADD_FAILURE() << "a reply instead of an error reply";
        } catch (const CProtocolErrorResponse& e) {
            // Built in the form the log's Details field starts with: the message, a new line, then
            // the code.
            reply = e.message() + "\nError code: " + std::to_string(e.errorCode());
        }
        // The relay is resumed before the next case and before the query that follows the loop.
        relay().Resume();
        // The database failure's record.
        const auto logged = m_records->records();
        EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const KorvaneTest::LoggedRecord& r) {
            return r.severity == c.severity && r.source == "CAgentQueryProtocolHandler::HandleSession" &&
                   r.message.rfind("Database", 0) == 0 && r.Detail("Resolution") == c.resolution &&
                   r.Detail("Details").rfind(reply, 0) == 0;
        })) << reply;
    }
    ExpectInStep(*socket);  // the connection is still in step
    EXPECT_EQ(Query(*socket, agentId, Report()).header.agentId(), agentId) << "served again";
    // Only the agent registered before the failures exists.
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent"), 1) << "the new agent was not added";
}

// What an administrator sees of the reply with the agent tool.
TEST_F(AgentQuery, AgentToolPrintsTheDecodedReply) {
    // The first agent registered (id 1) is in group 10, which has a policy.
    Exec("INSERT INTO AgentGroupMember VALUES (10, 1)");
    // The policy gives group 10 the reactions 1, 2, 3 and 4 that the tool prints.
    Exec(
        "INSERT INTO Policy (PolicyId, IsEnabled, IncludeAllOSGroups, ReactionInfo, ReactionLow, "
        "ReactionMedium, "
        "ReactionHigh) VALUES (2, 1, 1, 1, 2, 3, 4)");
    Exec("INSERT INTO PolicyAgentGroup VALUES (2, 10)");
    // A case gives the tool's options, its exit code and lines its output must contain. Here 3
    // follows an error reply and 1 an address that does not parse.
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        std::vector<std::string> lines;
    } cases[] = {
        {{"--name", "TOOL", "--ip", "10.0.0.5", "--udp-port", "4001"},
         0,
         {"AgentId 1 (AgentPackageType 1, InstallTypeId 1)\nRequestedState 1\nIPSRequestedOpMode 1\n"
          "NewVersionId 0\nHeartbeatFrequency 10\nMaxEventLatency 5\nTriggerAnswered 0\n"
          "UpdateFlags 0x17 policies exceptions severities new-rules\npolicies 1\n"
          "  group \"AllUsers\" id 1 sid \"*\" reactions 1 2 3 4\nexceptions 0\nseverities 0\n"}},
        {{"--agent-id", "1", "--name", "TOOL", "--ip", "10.0.0.5", "--udp-port", "4001"},
         0,
         {"UpdateFlags 0x10 new-rules\npolicies 0"}},
        {{"--name", ""}, 3, {"error reply 2: Computer name is missing"}},
        {{"--package-type", "9"},
         3,
         {"error reply 57349: Agent package type 9 or install type 1 is invalid"}},
        {{"--ip", "10.0.0"}, 1, {"invalid IPv4 address: '10.0.0'"}},
    };
    for (const Case& c : cases) {
        // Through a shell that joins the tool's error output to its output.
        std::vector<std::string> arguments{"-c",
                                           "exec \"$0\" \"$@\" 2>&1",
                                           KORVANE_AGENT_PROGRAM,
                                           "status",
                                           "127.0.0.1",
                                           std::to_string(m_server->port()),
                                           KorvaneTest::SeccomKeys().publicKey};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        KorvaneTest::ChildProcess tool("/bin/sh", arguments);
        const int exitCode = tool.Wait();
        SCOPED_TRACE(tool.output());
        EXPECT_EQ(exitCode, c.exitCode);
        for (const std::string& line : c.lines)
            EXPECT_NE(tool.output().find(line), std::string::npos) << line;
    }
    // The options of the agent-id case were stored on agent 1.
    EXPECT_EQ(Column(1, "IP"), "10.0.0.5");
    EXPECT_EQ(Column(1, "UdpPort"), "4001");
}

TEST_F(AgentQuery, WithTheHeartbeatBatchAStatusChangeIsStoredBeforeTheReply) {
    struct Case {
        const char* name;
        std::function<void(CAgentQueryRequest&)> report;
        // The three columns read just after the reply and before any flush, as "UpTime
        // LastConnectionTime IPSOpMode".
        const char* beforeFlush;  // UpTime, LastConnectionTime, IPSOpMode once the reply is in
    } cases[] = {
        {"heartbeat alone waits for the batch", [](CAgentQueryRequest& r) { r.UpTime = 4242; }, "1 1 1"},
        {"a mode change is stored with the heartbeat",
         [](CAgentQueryRequest& r) {
             r.UpTime = 4242;
             r.IPSOpMode = 3;
         },
         "4242 1700000000 3"},
    };
    // With a one-day interval the batch never writes by itself during the test, so FlushHeartbeats
    // alone decides when batched values reach the row.
    Facade().StartHeartbeatBatch(24 * 3600 * 1000);
    int32_t number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t agentId = Register(Report("B" + std::to_string(++number)));
        ClearIndicators(agentId);
        // Every column is set to a known starting value, so that a column changing before the
        // flush can only come from this query.
        Store(agentId,
              "UpTime=1, LastConnectionTime=1, IPSOpMode=1, AgentState=1, RequestedAgentState=1, "
              "VersionId=NULL, LastRulesUID=0");
        CAgentQueryRequest request = Report();
        c.report(request);
        Query(agentId, request);
        const auto row = [&] {
            return Column(agentId, "UpTime") + " " + Column(agentId, "LastConnectionTime") + " " +
                   Column(agentId, "IPSOpMode");
        };
        // An up-time change alone stays in the batch. With a mode change, the whole status,
        // up-time included, is written before the reply.
        EXPECT_EQ(row(), c.beforeFlush);
        Facade().FlushHeartbeats();
        // After the flush both cases show the reported up-time and the time of the query.
        EXPECT_EQ(row(), "4242 1700000000 " + std::to_string(request.IPSOpMode));
    }
}

}  // namespace
