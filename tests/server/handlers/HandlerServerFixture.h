// Fixture of the handler tests that need the database: the facade on the test process's
// own database (FacadeTest), a real agent listener on a loopback port whose handlers get a
// context made of that facade, a trigger manager, the test's configuration store and a
// clock the test moves by hand; agents are played by the client side of the secured
// channel. Agent 5 (package type 1, version 1500) is in the Agent table from the start;
// StartServer loads the cache, so a test adjusts rows before it.
//
// Thread-safety: one test thread; the server's threads log into a thread-safe log.
#pragma once

#include <memory>
#include <string>

#include "common/CClientSession.h"
#include "common/CDataMapBody.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "server/handlers/HandlerContext.h"
#include "server/session/CAgentSessionManager.h"
#include "server/tasks/CTriggerManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/AgentReplies.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ManualClock.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TestSockets.h"

namespace KorvaneTest {

class HandlerServerTest : public FacadeTest {
protected:
    static constexpr int32_t kAgent = 5;
    static constexpr const char* kConsoleVersion = "5.2.118";

    void SetUp() override {
        FacadeTest::SetUp();
        if (HasFatalFailure()) return;
        m_serverLog = std::make_unique<CapturingLog>();
        Exec("INSERT INTO Version (VersionId) VALUES (1500)");
        InsertAgentRow(kAgent, "five", ",VersionId,AgentPackageTypeId,IP,UdpPort",
                       ",1500,1,'127.0.0.1',4000");
    }
    void TearDown() override {
        if (m_server) {
            m_server->Stop(6000);
            m_server->StopWorkers(5000);
            m_server.reset();
        }
        m_triggers.reset();
        m_serverLog.reset();
        FacadeTest::TearDown();
    }

    void StartServer() {
        Facade(std::string("ConsoleVersion=") + kConsoleVersion + "\n").Init();
        m_triggers = std::make_unique<KorvaneConsole::CTriggerManager>(*m_configuration, m_clock);
        KorvaneConsole::HandlerContext context;
        context.facade = &Facade();
        context.triggers = m_triggers.get();
        context.configuration = m_configuration.get();
        context.clock = &m_clock;
        m_server = std::make_unique<KorvaneConsole::CAgentSessionManager>(
            0, 2, KorvaneConsole::CAgentSessionManager::ChannelSettings{SeccomKeys().privateKey, 30, 0, 0},
            context);
        ASSERT_EQ(m_server->Init(), 0);
        m_agents.Initialize(SeccomKeys().publicKey, 30);
    }

    std::unique_ptr<KorvaneCommon::CSecuredSocket> Connect() {
        return m_agents.Connect("127.0.0.1", m_server->port());
    }

    // Header, payload length and payload in one write, as agents send a request.
    static void SendRaw(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
                        const std::string& payload) {
        const std::string bytes = BE32(uint32_t(header.version())) + BE32(uint32_t(header.agentId())) +
                                  BE32(uint32_t(header.agentPackageType())) +
                                  BE32(uint32_t(header.installTypeId())) + BE32(uint32_t(header.bodyType())) +
                                  BE32(uint32_t(payload.size())) + payload;
        socket.Send(bytes.data(), int32_t(bytes.size()));
    }
    // A data-map request carrying the value (none: an empty body).
    static void SendData(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
                         KorvaneCommon::DataValue* value) {
        header.Send(socket);
        KorvaneCommon::CDataMapRequest(header.bodyType(), value).Send(socket);
    }
    // The reply header; it must be of the given body type.
    static void ExpectReply(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request,
                            int32_t bodyType) {
        KorvaneCommon::CHeader reply;
        ASSERT_EQ(reply.Recv(socket), 20);
        EXPECT_EQ(reply, KorvaneCommon::CHeader(request, bodyType));
    }
    static void ExpectOk(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request) {
        ExpectReply(socket, request, KorvaneCommon::COKResponse::kBodyType);
        KorvaneCommon::COKResponse().Recv(socket);
    }
    // A data reply of the given body type.
    static std::unique_ptr<KorvaneCommon::CDataMapResponse> RecvData(KorvaneCommon::CSocket& socket,
                                                                     const KorvaneCommon::CHeader& request,
                                                                     int32_t bodyType) {
        auto body = std::make_unique<KorvaneCommon::CDataMapResponse>(bodyType);
        ExpectReply(socket, request, bodyType);
        body->Recv(socket);
        return body;
    }
    static void ExpectErrorReply(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message) {
        KorvaneTest::ExpectErrorReply(socket, code, message);
    }
    // The server ended the connection (an orderly end, or a reset with data left unread).
    static void ExpectClosed(KorvaneCommon::CSocket& socket) { KorvaneTest::ExpectClosed(socket); }

    // Reads whatever the server still sends until it ends the connection.
    static void DrainUntilClosed(KorvaneCommon::CSocket& socket) {
        char buffer[4096];
        try {
            while (socket.Recv(buffer, sizeof buffer) == int32_t(sizeof buffer)) {
            }
        } catch (const KorvaneCommon::CSocketException&) {
        }
    }

    KorvaneConsole::CAgentHandle Agent() { return Facade().GetAgent(kAgent); }
    int32_t AgentColumn(const std::string& column) {
        return QueryInt("SELECT " + column + " FROM Agent WHERE AgentId=" + std::to_string(kAgent));
    }

    ManualClock m_clock;
    std::unique_ptr<CapturingLog> m_serverLog;
    std::unique_ptr<KorvaneConsole::CTriggerManager> m_triggers;
    std::unique_ptr<KorvaneConsole::CAgentSessionManager> m_server;
    KorvaneCommon::CClientSession m_agents;
};

}  // namespace KorvaneTest
