// The SQL batches of the event writers: parameter scan, the "source" rule by class,
// sorted directives, path split, escaping and the identity chain of parameter rows.
#include <gtest/gtest.h>

#include "database/EventStatements.h"

using namespace KorvaneConsole;
namespace ES = KorvaneConsole::EventStatements;

namespace {

const char* kEventHead =
    "Insert Into SecurityEvent (AgentID,SignatureID,SeverityLevelID,ReactionTypeID,OperatingMode,OSUserName,"
    "ProcessName,ProcessPath,IncidentTime,RuleClassName,RuleDirective,RemoteIPAddr) Values (";
const char* kParamHead =
    "Insert Into SecurityEventParameter (EventId,EventParameterName,EventParameterValue,ExceptionEnabled) ";

struct SplitCase {
    const char* full;
    const char* path;
    const char* name;
};

class PathSplit : public ::testing::TestWithParam<SplitCase> {};

// Both outputs start as "stale", so a case passes only if SplitProcessPath overwrites them,
// including when the expected part is empty.
TEST_P(PathSplit, CutsAfterTheLastSeparator) {
    std::string path = "stale", name = "stale";
    ES::SplitProcessPath(GetParam().full, path, name);
    EXPECT_EQ(path, GetParam().path);
    EXPECT_EQ(name, GetParam().name);
}

// Traced cases: "/usr/bin/ls" gives "/usr/bin/" and "ls". Text without any separator leaves the
// directory empty and becomes the whole name. A trailing separator keeps the directory and leaves
// the name empty.
INSTANTIATE_TEST_SUITE_P(Cases, PathSplit,
                         ::testing::Values(SplitCase{"C:\\Program Files\\App\\app.exe",
                                                     "C:\\Program Files\\App\\", "app.exe"},
                                           SplitCase{"/usr/bin/ls", "/usr/bin/", "ls"},
                                           // A forward slash wins over a later backslash.
                                           SplitCase{"C:/dir\\sub\\x.exe", "C:/", "dir\\sub\\x.exe"},
                                           SplitCase{"app.exe", "", "app.exe"}, SplitCase{"", "", ""},
                                           SplitCase{"C:\\dir\\", "C:\\dir\\", ""}));

// Every id differs and is nonzero, so each shows up at its own place in the value list. With no
// parameters, only the SecurityEvent row is expected.
SecurityEventData BaseEvent() {
    SecurityEventData event;
    event.signatureId = 11;
    event.severityLevelId = 2;
    event.reactionTypeId = 3;
    event.operatingMode = 4;
    event.osUserName = "bob";
    event.processPath = "C:\\App\\app.exe";
    event.incidentTime = "2005-03-01 12:00:00";
    return event;
}

TEST(SecurityEventBatch, WithoutParametersOnlyTheEventRow) {
    SecurityEventData event = BaseEvent();
    event.osUserName.clear();
    event.processPath.clear();
    // With user name and path cleared, OSUserName, ProcessName and ProcessPath become NULL rather
    // than empty literals. With no Class, directives or address, the tail is '', '' and NULL, and
    // no parameter row follows.
    EXPECT_EQ(ES::SecurityEventBatch(7, event),
              std::string(kEventHead) + "7,11,2,3,4,NULL,NULL,NULL,'2005-03-01 12:00:00','','', NULL);");
}

TEST(SecurityEventBatch, UserNameApostropheIsDoubledAndPathIsSplit) {
    SecurityEventData event = BaseEvent();
    event.osUserName = "d'x";
    // "d'x" is written as 'd''x'. "C:\App\app.exe" yields ProcessName 'app.exe' ahead of
    // ProcessPath 'C:\App\', with the separator kept on the directory.
    EXPECT_EQ(ES::SecurityEventBatch(7, event),
              std::string(kEventHead) +
                  "7,11,2,3,4,'d''x','app.exe','C:\\App\\','2005-03-01 12:00:00','','', NULL);");
}

TEST(SecurityEventBatch, DirectivesAreSortedAndJoined) {
    SecurityEventData event = BaseEvent();
    // The two "directives" entries are merged into one list (b, a, c), sorted, and joined with
    // commas into the RuleDirective literal 'a,b,c'.
    event.parameters = {{"directives", {"b", "a"}, false}, {"directives", {"c"}, false}};
    const std::string sql = ES::SecurityEventBatch(1, event);
    EXPECT_NE(sql.find(",'2005-03-01 12:00:00','','a,b,c', NULL);"), std::string::npos) << sql;
    EXPECT_EQ(sql.find(kParamHead), std::string::npos) << "directives are no parameter rows";
}

// One class name and whether its "source" value is expected in RemoteIPAddr.
struct SourceCase {
    const char* className;
    bool remoteAddress;
};

class SourceByClass : public ::testing::TestWithParam<SourceCase> {};

TEST_P(SourceByClass, SourceIsTheRemoteAddressOnlyForWebAndNetworkClasses) {
    SecurityEventData event = BaseEvent();
    // The "source" entry is flagged true, so when it falls back to a parameter row its
    // ExceptionEnabled value is 1.
    event.parameters = {{"Class", {GetParam().className}, false}, {"source", {"10.0.0.1"}, true}};
    const std::string sql = ES::SecurityEventBatch(1, event);
    const std::string cls = GetParam().className;
    // For address classes the value lands in the last column, and no parameter row is emitted at
    // all.
    if (GetParam().remoteAddress) {
        EXPECT_NE(sql.find("'" + cls + "','','10.0.0.1');"), std::string::npos) << sql;
        EXPECT_EQ(sql.find(kParamHead), std::string::npos) << sql;
    } else {
        // For other classes RemoteIPAddr stays NULL, and "source" becomes the first parameter row,
        // tied to the event through Scope_Identity().
        EXPECT_NE(sql.find("'" + cls + "','', NULL);"), std::string::npos) << sql;
        EXPECT_NE(sql.find(std::string(kParamHead) + "Values (Scope_Identity(),'source','10.0.0.1',1);"),
                  std::string::npos)
            << sql;
    }
}

// The class match is case-sensitive: "Isapi" counts as an address class, while "isapi" falls with
// "Files" among the others.
INSTANTIATE_TEST_SUITE_P(Classes, SourceByClass,
                         ::testing::Values(SourceCase{"Isapi", true}, SourceCase{"NIPS", true},
                                           SourceCase{"apache", true}, SourceCase{"http", true},
                                           SourceCase{"Files", false}, SourceCase{"isapi", false}));

TEST(SecurityEventBatch, SourceIpFillsTheAddressWhateverTheClass) {
    SecurityEventData event = BaseEvent();
    // Unlike "source", "source_ip" fills RemoteIPAddr even for the "Files" class, and it is
    // consumed without a parameter row.
    event.parameters = {{"Class", {"Files"}, false}, {"source_ip", {"1.2.3.4"}, false}};
    const std::string sql = ES::SecurityEventBatch(1, event);
    EXPECT_NE(sql.find("'Files','','1.2.3.4');"), std::string::npos) << sql;
    EXPECT_EQ(sql.find(kParamHead), std::string::npos);
}

TEST(SecurityEventBatch, ParameterRowsChainThroughTheLastIdentity) {
    SecurityEventData event = BaseEvent();
    // "path" carries two values, so it yields two rows. "Class" is consumed into RuleClassName and
    // yields none.
    event.parameters = {{"path", {"C:\\a'b", "x"}, true}, {"Class", {"Files"}, false}, {"op", {"w"}, false}};
    const std::string sql = ES::SecurityEventBatch(1, event);
    // Only the first row uses Scope_Identity() as EventId. Each later row copies EventId from the
    // parameter row just inserted, found because Scope_Identity() now names that row's id, so
    // every row stays on the same event. Flags read 1, 1, 0 from the entries.
    const std::string expectedTail =
        std::string(kParamHead) + "Values (Scope_Identity(),'path','C:\\a''b',1);" + kParamHead +
        "Select EventId,'path','x',1 From SecurityEventParameter Where EventParameterId=Scope_Identity();" +
        kParamHead +
        "Select EventId,'op','w',0 From SecurityEventParameter Where EventParameterId=Scope_Identity();";
    // Guards the substr below against an output shorter than the expected tail.
    ASSERT_GE(sql.size(), expectedTail.size());
    EXPECT_EQ(sql.substr(sql.size() - expectedTail.size()), expectedTail);
    EXPECT_NE(sql.find("'Files','', NULL);"), std::string::npos);
}

TEST(SecurityEventBatch, IncidentTimeCannotBreakOutOfItsLiteral) {
    SecurityEventData event = BaseEvent();
    // The apostrophe is doubled, so the whole text remains inside one quoted literal instead of
    // ending the statement.
    event.incidentTime = "1'); DROP TABLE Agent; --";
    EXPECT_NE(ES::SecurityEventBatch(1, event).find("'1''); DROP TABLE Agent; --'"), std::string::npos);
}

// A TCP event (protocol 6) with local service 0 and remote service 443, so the service cases below
// start from known values.
FirewallEventData BaseFirewallEvent() {
    FirewallEventData event;
    event.operatingMode = 1;
    event.reaction = 2;
    event.ipProtocol = 6;
    event.nonIpProtocol = 0;
    event.localIpAddr = "10.0.0.2";
    event.remoteIpAddr = "10.0.0.3";
    event.localService = 0;
    event.remoteService = 443;
    event.direction = 1;
    event.processFullPath = "/opt/app/bin/app";
    event.incidentTime = "2005-03-01 12:00:00";
    event.firewallRuleId = 9;
    return event;
}

// The column order here fixes the order of the values expected after it.
const char* kFirewallHead =
    "INSERT INTO FirewallEvent ( AgentID, FirewallRuleID, OperatingMode, Reaction, IPProtocol, "
    "NonIPProtocol, "
    "Direction, LocalIPAddr, RemoteIPAddr, LocalService, RemoteService, ProcessName, ProcessPath, "
    "IncidentTime ) "
    "VALUES ( ";

struct ServiceCase {
    int32_t ipProtocol;
    int32_t localService;
    int32_t remoteService;
    const char* services;
};

class FirewallServices : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(FirewallServices, ServicesAreNullAboveProtocol1023OrWhenZero) {
    FirewallEventData event = BaseFirewallEvent();
    event.ipProtocol = GetParam().ipProtocol;
    event.localService = GetParam().localService;
    event.remoteService = GetParam().remoteService;
    const std::string sql = ES::FirewallEventStatement(5, event);
    // The search is anchored on the remote address before the services and the split name and path
    // after them, so the two service values are read exactly at their place.
    EXPECT_NE(sql.find(std::string("'10.0.0.3', ") + GetParam().services + ",'app','/opt/app/bin/',"),
              std::string::npos)
        << sql;
}

// Traced: protocols 1024 and 2048 null both services even though they are nonzero, 1023 keeps 80
// and 443, and a zero service alone becomes NULL.
INSTANTIATE_TEST_SUITE_P(Cases, FirewallServices,
                         ::testing::Values(ServiceCase{2048, 80, 443, "NULL, NULL"},
                                           ServiceCase{1024, 80, 443, "NULL, NULL"},
                                           ServiceCase{1023, 80, 443, "80, 443"},
                                           ServiceCase{6, 0, 443, "NULL, 443"},
                                           ServiceCase{17, 53, 0, "53, NULL"}));

TEST(FirewallEventStatement, WholeStatement) {
    FirewallEventData event = BaseFirewallEvent();
    event.direction = 7;  // anything but 1 is outbound
    event.remoteIpAddr = "a'b";
    event.processFullPath = "";
    // Direction 7 is written as 2, 'a''b' keeps the apostrophe doubled, local service 0 becomes
    // NULL, and an empty process path gives NULL for both name and path.
    EXPECT_EQ(ES::FirewallEventStatement(5, event),
              std::string(kFirewallHead) +
                  "5, 9, 1, 2, 6, 0, 2, '10.0.0.2', 'a''b', NULL, 443,NULL,NULL,'2005-03-01 12:00:00')");
}

}  // namespace
