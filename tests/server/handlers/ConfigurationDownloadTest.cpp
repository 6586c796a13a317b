// The rule-file download (111), its acknowledgement (113) and the capability map (120) on
// a real listener and the test's database: full sets and deltas, the server-description
// file, the download/acknowledgement bookkeeping, the acknowledgement kinds and sizes,
// and what a failed download leaves behind.
#include <gtest/gtest.h>

#include <map>

#include "common/CTclFilesResponse.h"
#include "server/handlers/CCustomRuleFilesProtocolHandler.h"
#include "tests/database/FaultyOdbc.h"
#include "tests/database/SignatureSeed.h"
#include "tests/server/handlers/HandlerServerFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::BE32;

namespace {

// These tests drive the rule-file download (111), its acknowledgement (113) and the capability
// request (120) against a running server, acting as agent 5. Each test seeds agent 5 through
// RuleDownload::SetUp and SetRuleSet, starts the server and talks to it over sockets. It then
// checks the reply files, the Agent row, the cached agent record and the agent's RulesState and
// RulesSentTime values. A download sets RulesSentTime, and a later acknowledgement stores that
// time, so the order download-then-acknowledge matters. FaultyOdbc makes chosen statements fail.
// kServerFile is the content expected as the first file of every download.
const std::string kServerFile =
    "set Mgmt_Server_Expanded_Details 1\n"
    "set Mgmt_Server_Expanded_Trigger 1\n"
    "set Mgmt_Server_Firewall_Support 1\n"
    "set Mgmt_Server_Version 5.2.118\n";

// Fixture that adds rule data for agent 5 to the handler-server fixture, plus helpers that send
// messages 111 and 113 as that agent on a given socket.
class RuleDownload : public KorvaneTest::HandlerServerTest {
protected:
    // Agent 5 in groups 10 and 11, with the signatures of kChangedSignatureRows and their rules.
    void SetUp() override {
        HandlerServerTest::SetUp();
        // A fatal failure in the base setup stops here, so no seeding runs against a fixture that
        // is not ready.
        if (HasFatalFailure()) return;
        Exec("INSERT INTO AgentGroupMember VALUES (10, 5), (11, 5)");
        for (const char* rows : KorvaneTest::kChangedSignatureRows) Exec(rows);
        // Signature 301's rows go in with 2 before 1, yet the expected file is "a;b;". This shows
        // the download joins a signature's rules by the second column, not by insertion order.
        Exec("INSERT INTO Rules VALUES (301, 2, 'b;'), (301, 1, 'a;'), (300, 1, 'old;'), (303, 1, 'group;')");
    }

    // Writes only the database row. The cached record is changed separately, as the tests do with
    // StoreLong. ConfigModifiedOn at the start of 2020 is the cutoff for the delta case, which
    // expects only signatures changed since then.
    void SetRuleSet(int32_t lastRulesUid) {
        Exec("UPDATE Agent SET LastRulesUID=" + std::to_string(lastRulesUid) +
             ", ConfigModifiedOn=extract(epoch from timestamp '2020-01-01 00:00:00')::integer WHERE "
             "AgentId=5");
    }

    // Sends a download request and reads the reply whole.
    void Download(CSocket& socket, CTclFilesResponse& files) {
        const CHeader request(kAgent, 1, 1, 111);
        SendRaw(socket, request, "");
        // The header must name this request and the files body type before the body can be read
        // with Recv.
        ExpectReply(socket, request, CTclFilesResponse::kBodyType);
        files.Recv(socket);
    }
    void Acknowledge(CSocket& socket, uint32_t lastRulesUid) {
        const CHeader request(kAgent, 1, 1, 113);
        // The body is 8 bytes: the big-endian rule identifier followed by kind 0, which
        // AcknowledgementKinds shows is the accepted rule acknowledgement.
        SendRaw(socket, request, BE32(lastRulesUid) + BE32(0));
        ExpectOk(socket, request);
    }
};

// One download expectation: the LastRulesUID the agent claims, whether the reply's flag marks a
// full set, and the signature files by name and content.
struct RuleSetCase {
    int32_t lastRulesUid;
    bool fullSet;
    std::map<std::string, std::string> signatureFiles;
};

TEST_F(RuleDownload, FullSetOrDeltaAfterTheServerDescription) {
    // With 0 the agent gets all three signatures. With 77 it gets a delta in which 300 is left out
    // and 302 is sent with empty content.
    const RuleSetCase cases[] = {
        {0, true, {{"CstmSig300.rul", "old;"}, {"CstmSig301.rul", "a;b;"}, {"CstmSig303.rul", "group;"}}},
        // Changed since 2020 only; 302 withdrawn with an empty file.
        {77, false, {{"CstmSig301.rul", "a;b;"}, {"CstmSig303.rul", "group;"}, {"CstmSig302.rul", ""}}},
    };
    SetRuleSet(0);
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastRulesUid);
        // Each case changes only the cached record, while the row keeps the 0 from SetRuleSet. So
        // the full-or-delta choice seen here follows the cache.
        Agent().record().StoreLong("LastRulesUID", c.lastRulesUid);
        auto socket = Connect();
        CTclFilesResponse files;
        Download(*socket, files);
        EXPECT_EQ(files.flag(), c.fullSet);
        ASSERT_GE(files.count(), 1);
        // The server description always comes first, before any signature file, for both full sets
        // and deltas.
        EXPECT_EQ(files.files()[0]->name(), "MgmtServerExt.rul");
        EXPECT_EQ(files.files()[0]->GetContent(), kServerFile);
        std::map<std::string, std::string> signatureFiles;
        for (size_t i = 1; i < files.files().size(); ++i)
            signatureFiles[files.files()[i]->name()] = files.files()[i]->GetContent();
        EXPECT_EQ(signatureFiles, c.signatureFiles);
        // The map would merge two files with the same name, so comparing the count against map
        // size plus one catches a file sent twice.
        EXPECT_EQ(files.count(), int32_t(c.signatureFiles.size() + 1)) << "no file twice";
    }
}

TEST_F(RuleDownload, DownloadThenAcknowledgementStoresTheIdentifierAndTheDownloadTime) {
    SetRuleSet(77);
    StartServer();
    // Saved so the no-op acknowledgement below can be shown to leave the column untouched.
    const int32_t configModified = AgentColumn("ConfigModifiedOn");
    EXPECT_EQ(Agent()->RulesState.load(), 1) << "a loaded agent is told about its rules";

    auto socket = Connect();
    // A fixed clock makes the download's sent time a known value, 1,800,000,000.
    m_clock.Set(1'800'000'000);
    CTclFilesResponse files;
    Download(*socket, files);
    EXPECT_EQ(Agent()->RulesState.load(), 0);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 1'800'000'000);

    // The acknowledgements now happen at 1,800,000,060, so a stored 1,800,000,000 can only be the
    // download's time.
    m_clock.Advance(60);
    Acknowledge(*socket, 77);  // the rule set it already had: nothing changes
    EXPECT_EQ(AgentColumn("LastRulesUID"), 77);
    EXPECT_EQ(AgentColumn("ConfigModifiedOn"), configModified);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 1'800'000'000);

    // A new identifier writes LastRulesUID and ConfigModifiedOn (from RulesSentTime) to the row,
    // updates the cache, and clears RulesSentTime to 0.
    Acknowledge(*socket, 91);
    EXPECT_EQ(AgentColumn("LastRulesUID"), 91);
    EXPECT_EQ(AgentColumn("ConfigModifiedOn"), 1'800'000'000) << "the download's time, not the ack's";
    EXPECT_EQ(Agent().record().GetLong("LastRulesUID"), 91);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 0);

    // Without a download in between the agent is made to fetch a complete set next time.
    Acknowledge(*socket, 92);
    // RulesSentTime was 0 after the previous acknowledgement, so this one stores 0 in both
    // columns.
    EXPECT_EQ(AgentColumn("LastRulesUID"), 0);
    EXPECT_EQ(AgentColumn("ConfigModifiedOn"), 0);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 0);
}

TEST_F(RuleDownload, AnAcknowledgementWhoseWriteFailsCanBeRepeated) {
    SetRuleSet(77);
    StartServer();
    auto socket = Connect();
    CTclFilesResponse files;
    Download(*socket, files);
    {
        KorvaneTest::FaultyOdbc odbc;
        // Only the statement starting with "UPDATE Agent " fails. The server answers with a
        // protocol error and then closes the connection.
        odbc.failExecStarting = "UPDATE Agent ";
        SendRaw(*socket, CHeader(kAgent, 1, 1, 113), BE32(91) + BE32(0));
        CHeader reply;
        EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
        ExpectClosed(*socket);
    }
    // The failed write left the row, the cache and the sent time as they were, which is what lets
    // the acknowledgement on a new connection succeed.
    EXPECT_EQ(AgentColumn("LastRulesUID"), 77);
    EXPECT_EQ(Agent().record().GetLong("LastRulesUID"), 77) << "the cache still says what is stored";
    EXPECT_NE(Agent()->RulesSentTime.load(), 0);

    auto again = Connect();
    Acknowledge(*again, 91);
    EXPECT_EQ(AgentColumn("LastRulesUID"), 91);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 0);
}

// One way a download can fail, and the agent state it must leave behind.
struct FailedDownloadCase {
    const char* what;
    int failExecAt;     // the failing database statement of the download
    bool replyStarted;  // the failure comes while the files are being sent
    // Stored in RulesState before the attempt and expected unchanged afterwards, whereas a
    // successful download sets it to 0.
    int32_t rulesState;
};

TEST_F(RuleDownload, AFailedDownloadIsAnnouncedAgain) {
    // The first statement selects the signatures; the second reads the first file's rules
    // while the reply is on its way.
    const FailedDownloadCase cases[] = {
        {"building", 1, false, 1},
        {"sending", 2, true, 1},
        {"sending after a reset", 2, true, 2},
    };
    SetRuleSet(0);
    StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Agent()->RulesState.store(c.rulesState);
        auto socket = Connect();
        {
            KorvaneTest::FaultyOdbc odbc;
            // Counts database statements within this download: 1 fails before any reply is sent, 2
            // fails after the reply header went out.
            odbc.failExecAt = c.failExecAt;
            const CHeader request(kAgent, 1, 1, 111);
            SendRaw(*socket, request, "");
            // Once the files header is on its way, no error reply can follow. The client only sees
            // the header and then the end of the stream.
            if (c.replyStarted) {
                ExpectReply(*socket, request, CTclFilesResponse::kBodyType);
            } else {
                CHeader reply;
                EXPECT_THROW(reply.Recv(*socket), CProtocolErrorResponse);
            }
            // The connection ends after the handler has let the failure go.
            DrainUntilClosed(*socket);
        }
        EXPECT_EQ(Agent()->RulesState.load(), c.rulesState);
        // RulesSentTime is set when the attempt starts and the failure does not clear it.
        EXPECT_NE(Agent()->RulesSentTime.load(), 0) << "the attempt's time stays";
    }
}

#ifdef KORVANE_AGENT_PROGRAM
// Runs the agent program as a child process against this server. It is started with a directory
// that already holds 302 and 300, and 91 as the identifier to acknowledge.
TEST_F(RuleDownload, AgentToolStoresTheFilesAndAcknowledges) {
    SetRuleSet(77);
    StartServer();
    KorvaneTest::TempDir dir;
    KorvaneTest::WriteFile(dir / "CstmSig302.rul", "withdrawn;");
    KorvaneTest::WriteFile(dir / "CstmSig300.rul", "old;");
    const auto run = KorvaneTest::RunChild(KORVANE_AGENT_PROGRAM,
                                           {"rules", "127.0.0.1", std::to_string(m_server->port()),
                                            KorvaneTest::SeccomKeys().publicKey, "5", dir.path(), "91"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(KorvaneTest::ReadFile(dir / "MgmtServerExt.rul"), kServerFile);
    EXPECT_EQ(KorvaneTest::ReadFile(dir / "CstmSig301.rul"), "a;b;");
    EXPECT_EQ(KorvaneTest::ReadFile(dir / "CstmSig303.rul"), "group;");
    // 300 is not in the delta after 77, so the file already on disk stays as it was.
    EXPECT_EQ(KorvaneTest::ReadFile(dir / "CstmSig300.rul"), "old;") << "unchanged: not sent";
    // 302 arrives empty, and the tool removes the file instead of writing it.
    EXPECT_FALSE(KorvaneTest::FileExists(dir / "CstmSig302.rul"));
    EXPECT_EQ(AgentColumn("LastRulesUID"), 91);
    EXPECT_EQ(Agent()->RulesSentTime.load(), 0);
}
#endif

// An acknowledgement kind and the reply body type it must get.
struct AckKindCase {
    int32_t kind;
    int32_t replyBodyType;  // 301: the error reply
};

TEST_F(RuleDownload, AcknowledgementKinds) {
    // Kind 0 gets an OK (300), kind 2 gets the capability map (218), and kinds 1, 3 and -1 are
    // refused.
    const AckKindCase cases[] = {{0, 300}, {1, 301}, {2, 218}, {3, 301}, {-1, 301}};
    SetRuleSet(77);
    StartServer();
    // One connection: every answer leaves the stream at the next request.
    auto socket = Connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const CHeader request(kAgent, 1, 1, 113);
        // Identifier 78 with the case's kind. Only an accepted kind may change the stored
        // identifier.
        SendRaw(*socket, request, BE32(78) + BE32(uint32_t(c.kind)));
        if (c.replyBodyType == 301) {
            ExpectErrorReply(*socket, 1, "Support only Ack of Rules for now");
            EXPECT_EQ(AgentColumn("LastRulesUID"), 77);
        } else if (c.replyBodyType == 218) {
            const auto reply = RecvData(*socket, request, 218);
            ASSERT_NE(reply->map(), nullptr);
            EXPECT_EQ(reply->map()->size(), 4u);
            EXPECT_EQ(reply->map()->getString(103), kConsoleVersion);
            EXPECT_EQ(AgentColumn("LastRulesUID"), 77);
        } else {
            ExpectOk(*socket, request);
            // No download happened on this server, so RulesSentTime is 0 and kind 0 stores 0.
            EXPECT_EQ(AgentColumn("LastRulesUID"), 0) << "acknowledged without a download";
            // Restores row and cache to 77 so later cases start from the same state.
            Exec("UPDATE Agent SET LastRulesUID=77 WHERE AgentId=5");
            Agent().record().StoreLong("LastRulesUID", 77);
        }
    }
}

TEST_F(RuleDownload, AcknowledgementsOfAWrongSizeEndTheConnection) {
    StartServer();
    // 7 and 9 bytes are refused and 8 is accepted. Since 8 zero bytes means identifier 0 with kind
    // 0, it gets OK.
    for (const int size : {7, 9, 8}) {
        SCOPED_TRACE(size);
        auto socket = Connect();
        const CHeader request(kAgent, 1, 1, 113);
        SendRaw(*socket, request, std::string(size_t(size), '\0'));
        if (size == 8) {
            ExpectOk(*socket, request);
            continue;
        }
        ExpectClosed(*socket);
        // The session logged the refusal before it closed the connection.
        const auto records = m_records->records();
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().severity, SeverityWarning);
        EXPECT_EQ(records.back().source, "CAgentSession::RunLoop");
        // The error code carries the size actually received, for example 7 or 9.
        EXPECT_EQ(records.back().Detail("Details"),
                  "CConfigAckRequest::CheckMessageSize: wrong size for message\nError code: " +
                      std::to_string(size));
    }
    // Two records, one per wrong size: the accepted 8-byte acknowledgement logs none.
    EXPECT_EQ(m_records->records().size(), 2u);
}

TEST_F(RuleDownload, CapabilityMapForAnyAgent) {
    StartServer();
    auto socket = Connect();
    KorDataMap ignored;
    ignored.setInt32(1, 2);
    // Agent id 0 in the header: the capability map is answered even to an unregistered agent.
    const CHeader request(0, 1, 1, 120);  // not registered yet: no matter
    // The request's map content plays no part in the reply.
    SendData(*socket, request, &ignored);
    const auto reply = RecvData(*socket, request, 218);
    ASSERT_NE(reply->map(), nullptr);
    const KorDataMap& map = *reply->map();
    EXPECT_EQ(map.size(), 4u);
    // Keys 100 to 102 must be booleans set to true, and 103 the console version, making four
    // entries in all.
    for (const uint16_t key : {100, 101, 102}) {
        EXPECT_EQ(map.getData(key).tag(), DataTag::Bool) << key;
        EXPECT_TRUE(map.getBool(key)) << key;
    }
    EXPECT_EQ(map.getString(103), kConsoleVersion);
}

}  // namespace
