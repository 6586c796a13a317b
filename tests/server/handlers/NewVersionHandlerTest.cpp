// The new-version request (body type 105) end to end: a real listener on loopback with the
// real facade and version manager, an agent played by the client side of the secured
// channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "server/handlers/CNewVersionProtocolHandler.h"
#include "tests/support/AgentServerFixture.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::BE32;

namespace {

constexpr int32_t kOld = 1000;
constexpr int32_t kNew = 2000;
constexpr int32_t kAgent = 7;
constexpr int32_t kPackageType = 2;

class NewVersionHandlerTest : public KorvaneTest::AgentServerTest {
protected:
    void SetUp() override {
        AgentServerTest::SetUp();
        if (HasFatalFailure()) return;
        // Not a text file: every byte value, and more than one transfer buffer.
        for (int i = 0; i < 50000; ++i) m_content.push_back(char((i * 7 + i / 256) & 0xFF));
        KorvaneTest::WriteFile(m_files / "agent-2000.bin", m_content);
        Exec("INSERT INTO Version (VersionId, VersionName, VersionSize) VALUES (1000,'a',0),(2000,'b',0),"
             "(3000,'c',0)");
        Exec("INSERT INTO AgentVersion (FileName, VersionId, AgentPackageTypeID) VALUES ('" +
             (m_files / "agent-2000.bin") + "',2000,2),('" + (m_files / "gone.bin") + "',3000,2)");
        Exec("UPDATE VersionDeployGroup SET VersionId=2000 WHERE VersionDeployGroupId=1");
        StartServer("ServerThreads=40\n", 1);
    }

    static void Request(CSocket& socket, int32_t agentId, const std::string& body) {
        CHeader(agentId, kPackageType, 1, 105).Send(socket);
        socket.Send(body.data(), int32_t(body.size()));
    }
    // A request the server answers only after the one before it is done.
    static void ExpectInStep(CSocket& socket) { AgentServerTest::ExpectInStep(socket, kAgent, kPackageType); }
    std::string ReceiveExactly(CSocket& socket, size_t size) {
        std::string bytes(size, '\0');
        EXPECT_EQ(socket.Recv(bytes.data(), int32_t(size)), int32_t(size));
        return bytes;
    }

    KorvaneTest::TempDir m_files;
    std::string m_content;
};

TEST_F(NewVersionHandlerTest, TheInstallationFileArrivesByteForByteAndEndsTheAgentsDownload) {
    ASSERT_EQ(m_versions->GetAgentVersion(kAgent, 1, kOld, kPackageType), kNew);  // told to update
    auto socket = Connect();
    Request(*socket, kAgent, BE32(4) + BE32(kNew));
    CHeader reply;
    ASSERT_EQ(reply.Recv(*socket), 20);
    EXPECT_EQ(reply, CHeader(kAgent, kPackageType, 1, 205));
    const uint32_t headerSize = ntohl(*reinterpret_cast<const uint32_t*>(ReceiveExactly(*socket, 4).data()));
    EXPECT_EQ(ReceiveExactly(*socket, headerSize),
              KorvaneTest::Str("agent-2000.bin") + BE32(uint32_t(m_content.size())));
    EXPECT_EQ(ReceiveExactly(*socket, m_content.size()), m_content);
    ExpectInStep(*socket);

    // The download succeeded: the agent's slot is free again.
    const auto counts = m_versions->counts();
    EXPECT_EQ(counts.pending, 0u);
    EXPECT_EQ(counts.activeDownloads, 0);
}

TEST_F(NewVersionHandlerTest, RequestsThatCannotBeServedGetAnErrorReplyAndChangeNoDownload) {
    struct Case {
        const char* name;
        int32_t agentId;
        int32_t versionId;
        int32_t errorCode;
        std::string message;
        int32_t severity;  // of the record the server writes
    };
    const Case cases[] = {
        {"unknown version", kAgent, 9999, 9999,
         "CNewVersionProtocolHandler::HandleSession: no installation file for the version and package type",
         SeverityError},
        {"installation file missing", kAgent, 3000, ENOENT,
         "AFileBody::AFileBody(): failed to open the file '" + (m_files / "gone.bin") + "' for read.",
         SeverityError},
        {"AgentId 0", 0, kNew, 0, "CNewVersionProtocolHandler::HandleSession: agent has sent an invalid agent id",
         SeverityWarning},
    };
    ASSERT_EQ(m_versions->GetAgentVersion(kAgent, 1, kOld, kPackageType), kNew);  // told to update
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = Connect();
        Request(*socket, c.agentId, BE32(4) + BE32(uint32_t(c.versionId)));
        CHeader reply;
        try {
            reply.Recv(*socket);
            ADD_FAILURE() << "expected an error reply, got body type " << reply.bodyType();
        } catch (const CProtocolErrorResponse& e) {
            EXPECT_EQ(e.errorCode(), c.errorCode);
            EXPECT_EQ(e.message(), c.message);
        }
        EXPECT_TRUE(m_records->WaitFor([&](const KorvaneTest::LoggedRecord& r) {
            return r.severity == c.severity && r.Detail("Details").find(c.message) != std::string::npos;
        }));
        const auto counts = m_versions->counts();
        EXPECT_EQ(counts.pending, 1u);
        EXPECT_EQ(counts.activeDownloads, 0);
        EXPECT_FALSE(m_versions->IsDownloading(kAgent));
    }
    // The told agent is still told: it gets the new version with its next query.
    EXPECT_EQ(m_versions->GetAgentVersion(kAgent, 1, kOld, kPackageType), kNew);

    const auto records = m_records->records();
    for (const auto& record : records) {
        if (record.source != "CNewVersionProtocolHandler::HandleSession") continue;
        EXPECT_EQ(record.Detail("Resolution"), "Server is sending the agent an error reply. Agent message ignored.");
        EXPECT_NE(record.Detail("Header info").find("AgentId: 7."), std::string::npos);
        EXPECT_TRUE(record.Detail("Version") == "Requested version 9999 may be invalid." ||
                    record.Detail("Version") == "Requested version 3000 may be invalid.")
            << record.Detail("Version");
    }
}

TEST_F(NewVersionHandlerTest, ARequestOfAnotherSizeIsRefusedUnanswered) {
    auto socket = Connect();
    Request(*socket, kAgent, BE32(5) + BE32(kNew) + "x");
    CHeader next;
    try {
        EXPECT_EQ(next.Recv(*socket), 0);
    } catch (const CSocketException&) {
        // a reset is as good as an orderly end
    }
    EXPECT_TRUE(m_records->WaitFor([](const KorvaneTest::LoggedRecord& r) {
        return r.severity == SeverityWarning &&
               r.Detail("Details").find("CNewVersionRequest::CheckMessageSize: bad message size") != std::string::npos;
    }));
    EXPECT_EQ(m_versions->counts().pending, 0u);
}

TEST_F(NewVersionHandlerTest, ADownloadCutShortIsReportedAsAFailure) {
    auto socket = Connect();
    // The agent's request is one send; the server's reply header is the next one, and it
    // and every later send fail as on a connection the agent has dropped.
    KorvaneTest::FailingSystemCalls faults;
    faults.FailOn(KorvaneTest::FailingSystemCalls::Call::Send, 2, EPIPE, true);
    const std::string request = BE32(4) + BE32(uint32_t(kAgent)) + BE32(kPackageType) + BE32(1) + BE32(105) +
                                BE32(4) + BE32(kNew);
    socket->Send(request.data(), int32_t(request.size()));
    EXPECT_TRUE(m_records->WaitFor([](const KorvaneTest::LoggedRecord& r) {
        return r.source == "CAgentSession::RunLoop" && r.severity == SeverityWarning;
    }));
    // Started and failed: the agent holds a slot, no longer downloading, and is told again.
    const auto counts = m_versions->counts();
    EXPECT_EQ(counts.pending, 1u);
    EXPECT_EQ(counts.activeDownloads, 0);
    EXPECT_FALSE(m_versions->IsDownloading(kAgent));
    EXPECT_EQ(m_versions->GetAgentVersion(kAgent, 1, kOld, kPackageType), kNew);
}

}  // namespace
