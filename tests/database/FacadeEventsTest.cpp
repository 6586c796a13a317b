// The facade's event storage on the private cluster: security events with their
// parameter rows chained to the right event, the "source" rule, escaping and NULLs, a
// rejected event leaving nothing behind, and firewall events stored or logged.
#include "common/Exceptions.h"
#include "common/KorDataMap.h"
#include "tests/database/FacadeFixture.h"

using namespace KorvaneConsole;
using KorvaneTest::FacadeTest;

namespace {

// Seeds signature 11, which every event below refers to. The database refuses an event naming any
// other signature.
class FacadeEvents : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        // Stops when the base setup already failed fatally, so the insert never runs against an
        // unprepared database.
        if (HasFatalFailure()) return;
        Exec("INSERT INTO Signature (SignatureId) VALUES (11)");
    }

    static SecurityEventData Event(std::vector<SecurityEventParameter> parameters = {}) {
        SecurityEventData event;
        event.signatureId = 11;
        event.severityLevelId = 2;
        event.reactionTypeId = 3;
        event.operatingMode = 1;
        event.osUserName = "bob";
        event.processPath = "C:\\Program Files\\App\\app.exe";
        event.incidentTime = "2005-03-01 12:00:00";
        event.parameters = std::move(parameters);
        return event;
    }
};

TEST_F(FacadeEvents, ParameterRowsBelongToTheirOwnEvent) {
    // Agents 5 and 6 each get a "file" entry with two values plus "op", which is three parameter
    // rows per event.
    for (int i = 0; i < 2; ++i) {
        Facade().WriteSecurityEvent(
            5 + i, Event({{"file", {"a" + std::to_string(i), "b"}, true}, {"op", {"w"}, false}}));
    }
    EXPECT_EQ(Int("SELECT count(*) FROM SecurityEvent"), "2");
    for (int i = 0; i < 2; ++i) {
        // Counting per event through its AgentID detects rows chained to the wrong event: those
        // would show as counts other than 3 and 3.
        const std::string event =
            "(SELECT EventId FROM SecurityEvent WHERE AgentID=" + std::to_string(5 + i) + ")";
        EXPECT_EQ(Int("SELECT count(*) FROM SecurityEventParameter WHERE EventId=" + event), "3");
        EXPECT_EQ(Int("SELECT count(*) FROM SecurityEventParameter WHERE EventParameterName='file' AND "
                      "EventParameterValue='a" +
                      std::to_string(i) + "' AND ExceptionEnabled=1 AND EventId=" + event),
                  "1");
        EXPECT_EQ(Int("SELECT count(*) FROM SecurityEventParameter WHERE EventParameterName='op' AND "
                      "ExceptionEnabled=0 AND EventId=" +
                      event),
                  "1");
    }
    // The stored path is split into name and directory, and the incident time reads back unchanged
    // when cast to text.
    EXPECT_EQ(QueryText("SELECT ProcessName FROM SecurityEvent WHERE AgentID=5"), "app.exe");
    EXPECT_EQ(QueryText("SELECT ProcessPath FROM SecurityEvent WHERE AgentID=5"), "C:\\Program Files\\App\\");
    EXPECT_EQ(QueryText("SELECT IncidentTime::text FROM SecurityEvent WHERE AgentID=5"),
              "2005-03-01 12:00:00");
}

struct SourceCase {
    const char* className;
    const char* remoteIpAddr;  // "" for NULL
    int32_t parameterRows;
};

// Adds the parameter interface to the seeded fixture, so each case writes against signature 11.
class FacadeEventSource : public FacadeEvents, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FacadeEventSource, SourceIsTheRemoteAddressOnlyForWebAndNetworkClasses) {
    const SourceCase c = GetParam();
    // "Isapi" moves "source" into RemoteIPAddr and leaves no parameter row. "Files" leaves
    // RemoteIPAddr NULL and stores "source" as one row. Directives always end up in RuleDirective
    // as "a,b".
    Facade().WriteSecurityEvent(5, Event({{"Class", {c.className}, false},
                                          {"source", {"10.0.0.1"}, false},
                                          {"directives", {"b", "a"}, false}}));
    EXPECT_EQ(QueryText("SELECT coalesce(RemoteIPAddr, '') FROM SecurityEvent"), c.remoteIpAddr);
    EXPECT_EQ(QueryText("SELECT RuleClassName FROM SecurityEvent"), c.className);
    EXPECT_EQ(QueryText("SELECT RuleDirective FROM SecurityEvent"), "a,b");
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SecurityEventParameter"), c.parameterRows);
}

INSTANTIATE_TEST_SUITE_P(Classes, FacadeEventSource,
                         ::testing::Values(SourceCase{"Isapi", "10.0.0.1", 0}, SourceCase{"Files", "", 1}));

struct UserCase {
    const char* userName;
    const char* stored;  // "<NULL>" for NULL
};

class FacadeEventUser : public FacadeEvents, public ::testing::WithParamInterface<UserCase> {};

TEST_P(FacadeEventUser, UserNameIsStoredIntactOrAsNull) {
    SecurityEventData event = Event();
    event.osUserName = GetParam().userName;
    // A path without a separator stores NULL as ProcessPath and the whole text as ProcessName.
    event.processPath = "app.exe";
    Facade().WriteSecurityEvent(5, event);
    EXPECT_EQ(QueryText("SELECT coalesce(OSUserName, '<NULL>') FROM SecurityEvent"), GetParam().stored);
    EXPECT_EQ(QueryText("SELECT coalesce(ProcessPath, '<NULL>') FROM SecurityEvent"), "<NULL>");
    EXPECT_EQ(QueryText("SELECT ProcessName FROM SecurityEvent"), "app.exe");
}

// "a''b" reads back as a''b: the doubling on write is undone by the database, so the text is
// stored intact. An empty user name is stored as NULL.
INSTANTIATE_TEST_SUITE_P(Names, FacadeEventUser,
                         ::testing::Values(UserCase{"d'x", "d'x"}, UserCase{"", "<NULL>"},
                                           UserCase{"a''b", "a''b"}));

TEST_F(FacadeEvents, RejectedEventLeavesNothingBehind) {
    SecurityEventData event = Event({{"file", {"x", "y"}, true}});
    // No Signature row has id 999, so the event insert violates the database's reference to
    // Signature.
    event.signatureId = 999;  // unknown signature
    try {
        Facade().WriteSecurityEvent(5, event);
        FAIL() << "an unknown signature must be refused";
    } catch (const CDatabaseQueryExecuteException& e) {
        // SQLSTATE class 23 marks an integrity constraint violation. The facade reports it by
        // raising this exception with the state code in its message.
        EXPECT_NE(e.message().find(" state code: 23000"), std::string::npos) << e.message();
    }
    // Both counts are zero, so none of the batch's parameter rows outlive the failed event insert.
    EXPECT_EQ(Int("SELECT count(*) FROM SecurityEvent"), "0");
    EXPECT_EQ(Int("SELECT count(*) FROM SecurityEventParameter"), "0");
}

FirewallEventData FirewallEvent(int32_t ipProtocol, int32_t localService, int32_t remoteService) {
    FirewallEventData event;
    event.operatingMode = 1;
    event.reaction = 2;
    event.ipProtocol = ipProtocol;
    event.localIpAddr = "10.0.0.2";
    event.remoteIpAddr = "10.0.0.3";
    event.localService = localService;
    event.remoteService = remoteService;
    event.direction = 1;
    event.processFullPath = "/opt/app/bin/app";
    event.incidentTime = "2005-03-01 12:00:00";
    event.firewallRuleId = 9;
    return event;
}

struct FirewallCase {
    int32_t ipProtocol;
    int32_t localService;
    int32_t remoteService;
    const char* stored;  // "local,remote"
};

class FacadeFirewallEvent : public FacadeEvents, public ::testing::WithParamInterface<FirewallCase> {};

TEST_P(FacadeFirewallEvent, ServicesAreStoredOnlyForIpProtocolsUpTo1023) {
    const FirewallCase c = GetParam();
    // Each case writes one row, so the single-row queries below read exactly that event.
    Facade().WriteFirewallEvent(5, FirewallEvent(c.ipProtocol, c.localService, c.remoteService));
    EXPECT_EQ(
        QueryText(
            "SELECT coalesce(LocalService::text, 'NULL') || ',' || coalesce(RemoteService::text, 'NULL') "
            "FROM FirewallEvent"),
        c.stored);
    EXPECT_EQ(QueryText("SELECT ProcessName || ' ' || ProcessPath FROM FirewallEvent"), "app /opt/app/bin/");
    EXPECT_EQ(QueryInt("SELECT Direction FROM FirewallEvent"), 1);
}

INSTANTIATE_TEST_SUITE_P(Protocols, FacadeFirewallEvent,
                         ::testing::Values(FirewallCase{2048, 80, 443, "NULL,NULL"},
                                           FirewallCase{6, 0, 443, "NULL,443"},
                                           FirewallCase{17, 53, 0, "53,NULL"}));

// Traced from the expected row: key 15's 17 becomes FirewallRuleID, key 2's 4 becomes Reaction,
// key 9's byte 0 becomes Direction 2, key 7's 0 becomes NULL, and key 12's path is split.
TEST_F(FacadeEvents, FirewallEventFromTheAgentsDataMap) {
    KorvaneCommon::KorDataMap map;
    map.setInt32(1, 1);
    map.setInt32(2, 4);
    map.setInt32(3, 6);
    map.setInt32(4, 0);
    map.setString(5, "10.0.0.2");
    map.setString(6, "10.0.0.3");
    map.setInt32(7, 0);
    map.setInt32(8, 443);
    map.setByte(9, 0);
    map.setString(12, "C:\\Windows\\app.exe");
    map.setString(14, "2005-03-01 12:00:00");
    map.setInt32(15, 17);
    Facade().WriteFirewallEvent(5, map);
    EXPECT_EQ(
        QueryText(
            "SELECT FirewallRuleID || ' ' || Reaction || ' ' || Direction || ' ' || "
            "coalesce(LocalService::text, 'NULL') || ' ' || RemoteService || ' ' || ProcessName || ' ' || "
            "ProcessPath FROM FirewallEvent"),
        "17 4 2 NULL 443 app.exe C:\\Windows\\");
    // After clear only key 1 is set. The write throws CMissingFieldException, and the count
    // staying at 1 shows nothing of the incomplete map was stored.
    map.clear();
    map.setInt32(1, 1);
    EXPECT_THROW(Facade().WriteFirewallEvent(5, map), KorvaneCommon::CMissingFieldException);
    EXPECT_EQ(Int("SELECT count(*) FROM FirewallEvent"), "1");
}

TEST_F(FacadeEvents, FirewallEventFailureIsLoggedAndSwallowed) {
    FirewallEventData event = FirewallEvent(6, 1, 2);
    // The text cannot be stored as a time, so the insert fails. WriteFirewallEvent catches the
    // failure, writes no row, and logs exactly one error under its own name.
    event.incidentTime = "not a time";
    EXPECT_NO_THROW(Facade().WriteFirewallEvent(5, event));
    EXPECT_EQ(Int("SELECT count(*) FROM FirewallEvent"), "0");
    EXPECT_EQ(m_log.CountAt(KorvaneCommon::SeverityError, "CDravenorDatabase::WriteFirewallEvent"), 1u);
}

}  // namespace
