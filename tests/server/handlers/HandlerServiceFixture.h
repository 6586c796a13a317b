// Fixture of the request handler tests: the real agent protocol service on a loopback
// port, its handlers working on the facade of the test process's own database (emptied
// and seeded for every test) and on an installation directory of the test's own; agents
// played by the client side of the secured channel. Records are kept by a log object
// that server threads may write to while the test reads.
//
// Thread-safety: one test thread; the server's threads only reach the facade, the log
// and the installation directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/ABody.h"
#include "common/CClientSession.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "server/session/CAgentSessionManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/AgentReplies.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

namespace KorvaneTest {

class HandlerServiceTest : public FacadeTest {
protected:
    static constexpr int32_t kPackageType = 2;
    static constexpr int32_t kInstallType = 1;

    void SetUp() override {
        FacadeTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directory(InstallPath());
        Facade("InstallPath=" + InstallPath() + "\n");
        m_records = std::make_unique<CapturingLog>();
        KorvaneConsole::HandlerContext context;
        context.facade = m_facade.get();
        context.configuration = m_configuration.get();
        m_server = std::make_unique<KorvaneConsole::CAgentSessionManager>(
            0, 2, KorvaneConsole::CAgentSessionManager::ChannelSettings{SeccomKeys().privateKey, 30, 0, 0},
            context);
        ASSERT_EQ(m_server->Init(), 0);
        m_agents.Initialize(SeccomKeys().publicKey, 30);
    }
    void TearDown() override {
        StopServer();
        m_records.reset();
        FacadeTest::TearDown();
    }
    // Afterwards every record of the server's threads is in.
    void StopServer() {
        if (!m_server) return;
        m_server->Stop(6000);
        m_server->StopWorkers(5000);
        m_server.reset();
    }

    std::string InstallPath() const { return m_install / "install"; }
    std::string UploadPath(const std::string& below = "") const { return InstallPath() + "/Upload/" + below; }

    std::unique_ptr<KorvaneCommon::CSecuredSocket> Connect() {
        return m_agents.Connect("127.0.0.1", m_server->port());
    }

    static KorvaneCommon::CHeader Header(int32_t agentId, int32_t bodyType) {
        return KorvaneCommon::CHeader(agentId, kPackageType, kInstallType, bodyType);
    }
    static void Send(KorvaneCommon::CSocket& socket, int32_t agentId, const KorvaneCommon::ABody& body) {
        Header(agentId, body.bodyType()).Send(socket);
        body.Send(socket);
    }
    static void ExpectOK(KorvaneCommon::CSocket& socket, int32_t agentId) {
        KorvaneCommon::CHeader reply;
        try {
            ASSERT_EQ(reply.Recv(socket), 20);
            EXPECT_EQ(reply, Header(agentId, KorvaneCommon::COKResponse::kBodyType));
            KorvaneCommon::COKResponse().Recv(socket);
        } catch (const KorvaneCommon::CException& e) {
            ADD_FAILURE() << "expected the acknowledgement: " << e.category() << ": " << e.message();
        }
    }
    static void ExpectError(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message) {
        KorvaneTest::ExpectErrorReply(socket, code, message);
    }
    // A file body as an agent sends it: the framed name and size, then the content.
    static std::string FileBody(const std::string& name, const std::string& content) {
        const std::string header = Str(name) + BE32(uint32_t(content.size()));
        return BE32(uint32_t(header.size())) + header + content;
    }
    // The server closed the connection without a reply.
    static void ExpectClosed(KorvaneCommon::CSocket& socket) { KorvaneTest::ExpectClosed(socket); }

    // The records from the nth on (0-based) of at least the given severity.
    std::vector<LoggedRecord> RecordsSince(size_t first, int32_t severity) {
        std::vector<LoggedRecord> result;
        const auto all = m_records->records();
        for (size_t i = first; i < all.size(); ++i) {
            if (all[i].severity <= severity) result.push_back(all[i]);
        }
        return result;
    }

    TempDir m_install;
    std::unique_ptr<CapturingLog> m_records;
    std::unique_ptr<KorvaneConsole::CAgentSessionManager> m_server;
    KorvaneCommon::CClientSession m_agents;
};

}  // namespace KorvaneTest
