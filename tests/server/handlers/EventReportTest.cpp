// Security events, system events and application lists sent by agents through the real
// service, checked in the rows the database holds afterwards and in the records logged.
#include <string>
#include <vector>

#include "common/CSecuredSocket.h"
#include "common/DiagnosticRecord.h"
#include "database/CSharedDatabase.h"
#include "server/handlers/CApplicationListProtocolHandler.h"
#include "server/handlers/CSecurityEventProtocolHandler.h"
#include "server/handlers/CSystemEventProtocolHandler.h"
#include "tests/server/handlers/HandlerServiceFixture.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::LoggedRecord;

namespace {

// These tests send agent reports of security events, system events, application lists and files
// through a running service. They check the database rows that result and the warning and error
// records logged. EventReports adds signatures 11 to 15 and agent 7. Its query helpers flatten
// stored rows into strings with string_agg, ordered by identifier, so each comparison also fixes
// the order of storing. Table-driven tests reuse one connection and clear the tables before each
// case. Record checks look only at entries logged after the index taken just before a send.
constexpr int32_t kAgentId = 7;
// Not among the signatures 11 to 15 inserted by SetUp, so the database does not know it.
constexpr int32_t kUnknownSignature = 999;

class EventReports : public KorvaneTest::HandlerServiceTest {
protected:
    void SetUp() override {
        HandlerServiceTest::SetUp();
        if (HasFatalFailure()) return;
        for (int signature = 11; signature <= 15; ++signature)
            Exec("INSERT INTO Signature (SignatureId) VALUES (" + std::to_string(signature) + ")");
        InsertAgentRow(kAgentId, "agent-seven");
    }

    // An event with three stored parameters, one of them with two values.
    static SecurityEventData Event(int32_t signatureId, std::string incidentTime = "2005-03-01 12:00:00") {
        SecurityEventData event;
        event.signatureId = signatureId;
        event.severityLevelId = 2;
        event.reactionTypeId = 3;
        event.operatingMode = 1;
        event.osUserName = "bob";
        event.processPath = "/usr/bin/app";
        event.incidentTime = std::move(incidentTime);
        // The boolean of each parameter becomes its ExceptionEnabled column, and every value is
        // stored as a row of its own. This gives three parameter rows per event.
        event.parameters = {{"file", {"/etc/a", "/etc/b"}, true}, {"operation", {"write"}, false}};
        event.values = {1, 2};
        return event;
    }

    // SignatureIDs of the stored events, in the order stored.
    std::string StoredSignatures() {
        // coalesce turns the NULL of an empty table into "", so a case that stores nothing
        // compares equal to "".
        return QueryText(
            "SELECT coalesce(string_agg(SignatureID::text, ',' ORDER BY EventId), '') FROM SecurityEvent");
    }
    // Every parameter row as event's SignatureID:name=value/flag, in the order stored.
    std::string StoredParameters() {
        return QueryText(
            "SELECT coalesce(string_agg(e.SignatureID || ':' || p.EventParameterName || '=' || "
            "p.EventParameterValue || '/' || p.ExceptionEnabled, ',' ORDER BY p.EventParameterId), '') "
            "FROM SecurityEventParameter p JOIN SecurityEvent e USING (EventId)");
    }
    // The system events of the agent as type[name=value;...], in the order written.
    std::string StoredSystemEvents() {
        // Each event reads as type@source[name=value;...]. The inner coalesce gives "[]" for an
        // event without parameters.
        return QueryText(
            "SELECT coalesce(string_agg(e.SystemEventTypeID || '@' || e.EventSource || '[' || coalesce("
            "(SELECT string_agg(p.EventParameterName || '=' || p.EventParameterValue, ';' ORDER BY "
            "p.EventParameterId) FROM SystemEventParameter p WHERE p.EventId = e.EventId), '') || ']', ',' "
            "ORDER BY e.EventId), '') FROM SystemEvent e WHERE e.AgentId = " +
            std::to_string(kAgentId));
    }
    std::string StoredApplications() {
        // Ordered by application name, not by insertion, so the expected strings are sorted by
        // name.
        return QueryText(
            "SELECT coalesce(string_agg(Application || '=' || IsActive, ',' ORDER BY Application), '') FROM "
            "AgentApplication WHERE AgentID = " +
            std::to_string(kAgentId));
    }
};

TEST_F(EventReports, SecurityEventsAreStoredAndOnlyTheFaultyOnesSkipped) {
    struct Expected {
        int32_t severity;
        std::vector<std::pair<std::string, std::string>> details;
    };
    struct Case {
        const char* name;
        std::vector<SecurityEventData> events;
        std::string stored;
        std::vector<Expected> records;
    };
    // The header text the server is expected to copy into its records.
    const std::string header = Header(kAgentId, CSecurityEventRequest::kBodyType).Text();
    // Event indexes in the records count from 0, so the third event is "Event 2". The quoted time
    // with DROP TABLE is refused as malformed, and the check at the end confirms the Agent table
    // still has its one row.
    const Case cases[] = {
        {"no events", {}, "", {}},
        {"the third of five has a T in its IncidentTime",
         {Event(11), Event(12), Event(13, "2005-03-01T12:00:00"), Event(14), Event(15)},
         "11,12,14,15",
         {{SeverityError,
           {{"IncidentTime", "2005-03-01T12:00:00"},
            {"Header info", header},
            {"Event Count", "5"},
            {"Event Index", "Event 2 in the message has wrong format"}}}}},
        {"two malformed events are named in one record",
         {Event(11, "yesterday"), Event(12), Event(13, "12:00'); DROP TABLE Agent; --")},
         "12",
         {{SeverityError,
           {{"IncidentTime", "yesterday"},
            {"Event Count", "3"},
            {"Event Index", "Event 0 in the message has wrong format"},
            {"Event Index", "Event 2 in the message has wrong format"}}}}},
        {"the second of three names a signature the database does not know",
         {Event(11), Event(kUnknownSignature), Event(13)},
         "11,13",
         {{SeverityWarning,
           {{"SignatureId", "Associated SignatureId 999 may be invalid."},
            {"Header info", header},
            {"Resolution", "The security event was not logged into the database."}}}}},
    };
    auto socket = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exec("DELETE FROM SecurityEventParameter; DELETE FROM SecurityEvent");
        // Only records logged after this point belong to the current case.
        const size_t first = m_records->records().size();
        Send(*socket, kAgentId, CSecurityEventRequest(c.events));
        ExpectOK(*socket, kAgentId);
        EXPECT_EQ(StoredSignatures(), c.stored);
        const auto records = RecordsSince(first, SeverityWarning);
        ASSERT_EQ(records.size(), c.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].severity, c.records[i].severity);
            EXPECT_EQ(records[i].source, "CSecurityEventProtocolHandler::HandleSession");
            for (const auto& detail : c.records[i].details) {
                const auto& all = records[i].details;
                // Each expected detail must appear somewhere in the record's details; order and
                // extra details are not checked. A vector of pairs is used because "Event Index"
                // can occur twice.
                EXPECT_NE(std::find(all.begin(), all.end(), detail), all.end())
                    << detail.first << ": " << detail.second;
            }
        }
    }
    EXPECT_EQ(QueryInt("SELECT count(*) FROM Agent"), 1);
}

TEST_F(EventReports, EventParametersAreStoredWithTheirEvent) {
    auto socket = Connect();
    Send(*socket, kAgentId, CSecurityEventRequest({Event(11), Event(12)}));
    ExpectOK(*socket, kAgentId);
    EXPECT_EQ(StoredParameters(),
              "11:file=/etc/a/1,11:file=/etc/b/1,11:operation=write/0,"
              "12:file=/etc/a/1,12:file=/etc/b/1,12:operation=write/0");
    // The sent processPath "/usr/bin/app" is stored split, with ProcessName "app" and ProcessPath
    // "/usr/bin/". DISTINCT shows that both events stored the same line.
    EXPECT_EQ(
        QueryText("SELECT string_agg(DISTINCT AgentID || ' ' || OSUserName || ' ' || ProcessName || ' ' || "
                  "ProcessPath || ' ' || IncidentTime, ',') FROM SecurityEvent"),
        "7 bob app /usr/bin/ 2005-03-01 12:00:00");
}

TEST_F(EventReports, SecurityEventRequestsUpTo131072BytesAreRead) {
    // One event whose parameter value fills the payload to the size wanted.
    auto requestOfSize = [](uint32_t size) {
        SecurityEventData event = Event(11);
        event.parameters = {{"file", {""}, false}};
        // bare is the payload size with an empty value. Filling the value with size minus bare 'x'
        // characters yields exactly size, for example 131072.
        const uint32_t bare = CSecurityEventRequest({event}).PayloadSize();
        event.parameters[0].values[0].assign(size - bare, 'x');
        CSecurityEventRequest request({event});
        EXPECT_EQ(request.PayloadSize(), size);
        return request;
    };
    {
        auto socket = Connect();
        Send(*socket, kAgentId, requestOfSize(131072));
        ExpectOK(*socket, kAgentId);
        EXPECT_EQ(StoredSignatures(), "11");
    }
    {
        auto socket = Connect();
        try {
            // One byte over the largest size read, so the server refuses the request and closes.
            Send(*socket, kAgentId, requestOfSize(131073));
        } catch (const CSocketException&) {
            // The server may close before all of it went out.
        }
        ExpectClosed(*socket);
    }
    // The refusal is logged by the session, which need not happen before the client sees the
    // close, so the test waits for the record.
    EXPECT_TRUE(m_records->WaitFor([](const LoggedRecord& r) {
        return r.severity == SeverityWarning && r.source == "CAgentSession::RunLoop" &&
               r.Detail("Details").find(
                   "CSecurityEventRequest::CheckMessageSize: message size too big\nError code: "
                   "131073") == 0;
    }));
    // Only the event from the accepted 131072-byte request was stored.
    EXPECT_EQ(StoredSignatures(), "11");
}

TEST_F(EventReports, SystemEventCodesAboveNineArriveAsForeignEvents) {
    struct Case {
        int32_t eventId;
        std::string stored;
    };
    // Codes 0 to 9 are stored as sent. 10 and -1 become type 50008 with an added "Original
    // EventId" parameter. The apostrophe in the value is stored as is.
    const Case cases[] = {
        {9, "9@agent-seven[reason=it's fine;disk=C:]"},
        {10, "50008@agent-seven[reason=it's fine;disk=C:;Original EventId=10]"},
        {-1, "50008@agent-seven[reason=it's fine;disk=C:;Original EventId=-1]"},
        {0, "0@agent-seven[reason=it's fine;disk=C:]"},
    };
    auto socket = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.eventId);
        Exec("DELETE FROM SystemEventParameter; DELETE FROM SystemEvent");
        Send(*socket, kAgentId, CSystemEventRequest(c.eventId, {{"reason", "it's fine"}, {"disk", "C:"}}));
        ExpectOK(*socket, kAgentId);
        EXPECT_EQ(StoredSystemEvents(), c.stored);
    }
}

TEST_F(EventReports, ASystemEventThatCannotBeWrittenIsNotAcknowledged) {
    // With a data source that refuses connections, the write fails and the reply is a protocol
    // error instead of OK. The source is restored before StoredSystemEvents queries.
    CSharedDatabase::SetDataSourceName(KorvaneTest::RefusedDsn());
    auto socket = Connect();
    Send(*socket, kAgentId, CSystemEventRequest(3, {{"reason", "disk full"}}));
    CHeader reply;
    EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
    CSharedDatabase::SetDataSourceName(m_dsn);
    EXPECT_EQ(StoredSystemEvents(), "");
}

TEST_F(EventReports, ApplicationListsReplaceTheStoredOnes) {
    struct Case {
        const char* name;
        std::vector<CDravenorDatabase::AgentApplication> applications;
        std::string stored;
    };
    // IsActive 256 is 0x100, so keeping only its low byte stores 0 while 1 stays 1. Every list
    // replaces the whole stored set, down to nothing for an empty list.
    const Case cases[] = {
        {"two applications; IsActive keeps its low byte",
         {{1, "editor"}, {256, "o'shell"}},
         "editor=1,o'shell=0"},
        {"a new list replaces the old", {{0, "browser"}}, "browser=0"},
        {"an empty list deletes them all", {}, ""},
    };
    auto socket = Connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Send(*socket, kAgentId, CApplicationListRequest(c.applications));
        ExpectOK(*socket, kAgentId);
        EXPECT_EQ(StoredApplications(), c.stored);
    }
}

TEST_F(EventReports, AgentIdZeroIsRefusedOrIgnoredAndNothingIsStored) {
    struct Case {
        int32_t bodyType;
        std::string body;
        std::string refusal;  // empty: acknowledged
    };
    // Serializes a body into memory, so its raw bytes can follow a header carrying agent id 0.
    const auto bytes = [](const ABody& body) {
        KorvaneTest::MemorySocket out;
        body.Send(out);
        return out.output();
    };
    // Security events, system events and file uploads are refused with the handler's message,
    // while the application list is acknowledged. The checks after the loop show that none of the
    // four stored anything.
    const Case cases[] = {
        {101, bytes(CSecurityEventRequest({Event(11)})),
         "CSecurityEventProtocolHandler::HandleSession: agent has sent an invalid agent id"},
        {102, bytes(CSystemEventRequest(3, {{"a", "b"}})),
         "CSystemEventProtocolHandler::HandleSession: agent has sent an invalid agent id"},
        {103, bytes(CApplicationListRequest({{1, "editor"}})), ""},
        {104, FileBody("report.txt", std::string(10000, 'r')),
         "CFileUploadProtocolHandler::HandleSession: agent has sent an invalid agent id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bodyType);
        auto socket = Connect();
        Header(0, c.bodyType).Send(*socket);
        socket->Send(c.body.data(), int32_t(c.body.size()));
        // The reply is readable: the server read the whole request before answering.
        if (c.refusal.empty()) {
            ExpectOK(*socket, 0);
        } else {
            ExpectErrorReply(*socket, 0, c.refusal);
            ExpectClosed(*socket);
        }
    }
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SecurityEvent"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM SystemEvent"), 0);
    EXPECT_EQ(QueryInt("SELECT count(*) FROM AgentApplication"), 0);
    // The upload file was never written.
    EXPECT_FALSE(std::filesystem::exists(UploadPath()));
}

TEST_F(EventReports, AStorageFailureOtherThanAnIntegrityViolationEndsTheRequest) {
    // The time has only allowed characters but is no time: the database refuses the third
    // event with a data error, which is not an unknown signature.
    auto socket = Connect();
    // "99-99" passes the format check but the database rejects it as no time. Events 11 and 12
    // stay stored, and event 14 after it is never written because the request ends there.
    Send(*socket, kAgentId, CSecurityEventRequest({Event(11), Event(12), Event(13, "99-99"), Event(14)}));
    KorvaneCommon::CHeader reply;
    EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
    EXPECT_EQ(StoredSignatures(), "11,12");
}

}  // namespace
