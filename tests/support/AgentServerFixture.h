// Fixture of the request handler tests: the real agent service on a loopback port, its
// handlers working on the facade of the test process's own database (emptied and seeded
// for every test, FacadeTest) and on a context made of that facade, a trigger manager, a
// version manager, the test's configuration store and the clock the test moves by hand.
// Agents are played by the client side of the secured channel. Every record logged from
// SetUp on is kept by a log object that server threads may write to while the test reads.
// A test adjusts rows before StartServer, which loads the agent cache.
//
// Thread-safety: one test thread; the server's threads only reach the facade, the managers,
// the log and the files the test gives them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
#include "server/tasks/CVersionManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/AgentReplies.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/TestSockets.h"

namespace KorvaneTest {

class AgentServerTest : public FacadeTest {
protected:
    void SetUp() override {
        FacadeTest::SetUp();
        if (HasFatalFailure()) return;
        m_records = std::make_unique<CapturingLog>();
    }
    void TearDown() override {
        StopServer();
        m_versions.reset();
        m_triggers.reset();
        m_records.reset();
        FacadeTest::TearDown();
    }

    // Loads the facade on a configuration store with these contents, makes the managers and
    // starts the service with this many workers and these front-end limits.
    void StartServer(const std::string& configuration, int32_t workers,
                     const KorvaneConsole::FrontEndLimits& limits = {}) {
        Facade(configuration).Init();
        m_triggers = std::make_unique<KorvaneConsole::CTriggerManager>(*m_configuration, m_clock);
        m_versions = std::make_unique<KorvaneConsole::CVersionManager>(Facade(), *m_triggers,
                                                                       *m_configuration, m_clock);
        m_context.facade = &Facade();
        m_context.versions = m_versions.get();
        m_context.triggers = m_triggers.get();
        m_context.configuration = m_configuration.get();
        m_context.clock = &m_clock;
        KorvaneConsole::CAgentSessionManager::ChannelSettings channel{SeccomKeys().privateKey, 30, 0, 0};
        channel.limits = limits;
        m_server = std::make_unique<KorvaneConsole::CAgentSessionManager>(0, workers, channel, m_context);
        ASSERT_EQ(m_server->Init(), 0);
        m_agents.Initialize(SeccomKeys().publicKey, 30);
    }
    // Afterwards every record of the server's threads is in.
    void StopServer() {
        if (!m_server) return;
        m_server->Stop(6000);
        m_server->StopWorkers(5000);
        m_server.reset();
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
        ASSERT_EQ(reply.Recv(socket), KorvaneCommon::CHeader::kSize);
        EXPECT_EQ(reply, KorvaneCommon::CHeader(request, bodyType));
    }
    // The acknowledgement of the request.
    static void ExpectOk(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& request) {
        try {
            ExpectReply(socket, request, KorvaneCommon::COKResponse::kBodyType);
            KorvaneCommon::COKResponse().Recv(socket);
        } catch (const KorvaneCommon::CException& e) {
            ADD_FAILURE() << "expected the acknowledgement: " << e.category() << ": " << e.message();
        }
    }
    // Waits until the server finished what it does after its last reply on this connection:
    // requests of one connection are handled strictly in order, so the acknowledgement of a
    // further request (a rule acknowledgement of nothing) comes only after that.
    static void ExpectInStep(KorvaneCommon::CSocket& socket, int32_t agentId = 0, int32_t packageType = 1) {
        const KorvaneCommon::CHeader request(agentId, packageType, 1, 112);
        SendRaw(socket, request, "");
        ExpectOk(socket, request);
    }
    static void ExpectErrorReply(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message) {
        KorvaneTest::ExpectErrorReply(socket, code, message);
    }
    static void ExpectClosed(KorvaneCommon::CSocket& socket) { KorvaneTest::ExpectClosed(socket); }
    // A data reply of the given body type.
    static std::unique_ptr<KorvaneCommon::CDataMapResponse> RecvData(KorvaneCommon::CSocket& socket,
                                                                     const KorvaneCommon::CHeader& request,
                                                                     int32_t bodyType) {
        auto body = std::make_unique<KorvaneCommon::CDataMapResponse>(bodyType);
        ExpectReply(socket, request, bodyType);
        body->Recv(socket);
        return body;
    }
    // Reads whatever the server still sends until it ends the connection.
    static void DrainUntilClosed(KorvaneCommon::CSocket& socket) {
        char buffer[4096];
        try {
            while (socket.Recv(buffer, sizeof buffer) == int32_t(sizeof buffer)) {
            }
        } catch (const KorvaneCommon::CSocketException&) {
        }
    }

    // The records from the nth on (0-based) of at least the given severity.
    std::vector<LoggedRecord> RecordsSince(size_t first, int32_t severity) {
        std::vector<LoggedRecord> result;
        const auto all = m_records->records();
        for (size_t i = first; i < all.size(); ++i) {
            if (all[i].severity <= severity) result.push_back(all[i]);
        }
        return result;
    }

    std::unique_ptr<CapturingLog> m_records;
    std::unique_ptr<KorvaneConsole::CTriggerManager> m_triggers;
    std::unique_ptr<KorvaneConsole::CVersionManager> m_versions;
    KorvaneConsole::HandlerContext m_context;
    std::unique_ptr<KorvaneConsole::CAgentSessionManager> m_server;
    KorvaneCommon::CClientSession m_agents;
};

}  // namespace KorvaneTest
