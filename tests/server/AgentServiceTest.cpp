// End-to-end tests of the agent protocol service: a real listener with its workers on a
// loopback port, agents played by the client side of the secured channel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/CClientSession.h"
#include "common/CConfiguration.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/Exceptions.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"
#include "server/session/ActiveSessionCount.h"
#include "server/session/CAgentSession.h"
#include "server/session/CAgentSessionManager.h"
#include "tests/support/AgentReplies.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ProtocolTexts.h"
#include "tests/support/ScopedConfig.h"
#include "tests/support/SeccomKeys.h"
#include "tests/support/StalledUpload.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::BE32;
using KorvaneTest::CapturingLog;
using KorvaneTest::ExpectClosed;
using KorvaneTest::ExpectErrorReply;
using KorvaneTest::LoggedRecord;
using KorvaneTest::StartStalledUpload;

namespace {

constexpr const char* kPublicKeyHint =
    "Agent machine with corresponding IP (see 'Details') must have the correct public key.";

std::string Directory(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The installation directory of every test here: the test key pair's directory, made the
// configured InstallPath (which the configuration reads once per process) before any test
// runs.
const std::string& InstallPath() {
    static KorvaneTest::ScopedConfig config("InstallPath=" + Directory(KorvaneTest::SeccomKeys().publicKey) +
                                            "\nSeccomTimeout=30\n");
    static const std::string path = CConfiguration::Instance().InstallPath();
    return path;
}

class InstallEnvironment : public testing::Environment {
public:
    void SetUp() override { InstallPath(); }
};
[[maybe_unused]] testing::Environment* const kInstallEnvironment =
    testing::AddGlobalTestEnvironment(new InstallEnvironment);

// The handlers' context: the configuration whose installation directory holds the key served.
HandlerContext Context() {
    HandlerContext context;
    context.configuration = &CConfiguration::Instance();
    return context;
}

CAgentSessionManager::ChannelSettings Channel() {
    return {KorvaneTest::SeccomKeys().privateKey, 30, 0, 0};
}

// Ordered record of what the listener and the workers did.
class Events {
public:
    void Add(const std::string& name) {
        {
            std::lock_guard lock(m_lock);
            m_events.push_back(name);
        }
        m_changed.notify_all();
    }
    // Waits until the event happened n times (the limit only guards a broken build).
    bool WaitCount(const std::string& name, int n) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return CountLocked(name) >= n; });
    }
    int Count(const std::string& name) {
        std::lock_guard lock(m_lock);
        return CountLocked(name);
    }
    // While held, PassGate (on a server thread) records "held" and waits until Open.
    void Hold() {
        std::lock_guard lock(m_lock);
        m_held = true;
    }
    void Open() {
        {
            std::lock_guard lock(m_lock);
            m_held = false;
        }
        m_changed.notify_all();
    }
    void PassGate() {
        std::unique_lock lock(m_lock);
        if (!m_held) return;
        m_events.push_back("held");
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
    }
    // Position of the nth (1-based) occurrence, or -1.
    int Position(const std::string& name, int nth) {
        std::lock_guard lock(m_lock);
        for (size_t i = 0; i < m_events.size(); ++i) {
            if (m_events[i] == name && --nth == 0) return int(i);
        }
        return -1;
    }

private:
    int CountLocked(const std::string& name) {
        return int(std::count(m_events.begin(), m_events.end(), name));
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;  // guarded by m_lock
    bool m_held = false;                 // guarded by m_lock
};

class ObservedListener : public CSecuredSocket {
public:
    explicit ObservedListener(Events& events) : m_events(events) {}
    std::unique_ptr<CSocket> Accept(int32_t timeoutSeconds) override {
        auto connection = CSecuredSocket::Accept(timeoutSeconds);
        if (connection) m_events.Add("accepted");
        return connection;
    }

private:
    Events& m_events;
};

class ObservedSession : public CAgentSession {
public:
    ObservedSession(Events& events, const HandlerContext& context) : CAgentSession(context), m_events(events) {}

protected:
    bool HandleRequest(CConnection& connection) override {
        m_events.Add("serving");
        const bool result = CAgentSession::HandleRequest(connection);
        m_events.Add("served");
        return result;
    }

private:
    Events& m_events;
};

// The agent listener with its accept loop and workers reporting to an event list.
class ObservedManager : public CAgentSessionManager {
public:
    ObservedManager(int32_t workers, Events& events, const ChannelSettings& channel = Channel())
        : CAgentSessionManager(0, workers, channel, Context()), m_events(events) {}
    ~ObservedManager() override {
        Stop(6000);
        StopWorkers(5000);
    }

protected:
    std::unique_ptr<CSocket> CreateListeningSocket() override {
        return std::make_unique<ObservedListener>(m_events);
    }
    std::vector<std::unique_ptr<ASession>> CreateWorkers(int32_t count) override {
        std::vector<std::unique_ptr<ASession>> workers;
        for (int32_t i = 0; i < count; ++i) workers.push_back(std::make_unique<ObservedSession>(m_events, context()));
        return workers;
    }
    void OnAcceptPass() override {
        m_events.Add("pass");
        m_events.PassGate();
    }
    void OnConnectionClosed() override { m_events.Add("closed"); }
    void OnDeadlinePassed() override { m_events.Add("deadline"); }

private:
    Events& m_events;
};

class AgentService : public testing::Test {
protected:
    void SetUp() override { StartServer(2); }
    void TearDown() override { StopServer(); }

    void StartServer(int32_t workers, const CAgentSessionManager::ChannelSettings& channel = Channel()) {
        StopServer();
        m_eventsOfServer = std::make_unique<Events>();  // each server reports afresh
        m_server = std::make_unique<ObservedManager>(workers, *m_eventsOfServer, channel);
        ASSERT_EQ(m_server->Init(), 0);
        ASSERT_NE(m_server->port(), 0);
        m_agents.Initialize(KorvaneTest::SeccomKeys().publicKey, 30);
    }
    // Stops the way the server process does; afterwards every record is in.
    void StopServer() {
        if (!m_server) return;
        m_server->Stop(6000);
        m_server->StopWorkers(5000);
        EXPECT_EQ(m_server->workers().Count(), 0);
        m_server.reset();
    }

    std::unique_ptr<CSecuredSocket> Connect(uint32_t flags = SeccomDefaultFlags) {
        return m_agents.Connect("127.0.0.1", m_server->port(), flags);
    }
    // A TCP connection that never starts the handshake.
    std::unique_ptr<CSocket> ConnectRaw() {
        auto socket = std::make_unique<CSocket>();
        socket->Connect("127.0.0.1", m_server->port());
        return socket;
    }

    static void SendRequest(CSocket& socket, const CHeader& header, const std::string& body = BE32(0)) {
        header.Send(socket);
        socket.Send(body.data(), int32_t(body.size()));
    }
    static void SendInOneWrite(CSocket& socket, const CHeader& header, const std::string& body) {
        const std::string bytes = KorvaneTest::HeaderBytes(header) + body;
        socket.Send(bytes.data(), int32_t(bytes.size()));
    }
    std::vector<LoggedRecord> RecordsAtLeast(int32_t severity) {
        std::vector<LoggedRecord> result;
        for (auto& record : m_log.records()) {
            if (record.severity <= severity) result.push_back(record);
        }
        return result;
    }

    CapturingLog m_log;
    std::unique_ptr<Events> m_eventsOfServer;
    Events& events() { return *m_eventsOfServer; }
    std::unique_ptr<ObservedManager> m_server;
    CClientSession m_agents;
};

TEST_F(AgentService, PublicKeyFetchedOverAPlainChannelEqualsTheKeyFile) {
    auto socket = Connect(0);
    ASSERT_FALSE(socket->IsSecured());
    SendRequest(*socket, CHeader(0, 3, 1, 110));
    CHeader reply;
    ASSERT_EQ(reply.Recv(*socket), 20);
    EXPECT_EQ(reply, CHeader(0, 3, 1, 210));
    // The file body: framed name and size, then the raw content.
    uint32_t headerSize = 0;
    ASSERT_EQ(socket->Recv(&headerSize, 4), 4);
    std::string fileHeader(ntohl(headerSize), '\0');
    ASSERT_EQ(socket->Recv(fileHeader.data(), int32_t(fileHeader.size())), int32_t(fileHeader.size()));
    ASSERT_EQ(InstallPath(), Directory(KorvaneTest::SeccomKeys().publicKey));
    const std::string key = KorvaneTest::ReadFile(KorvaneTest::SeccomKeys().publicKey);
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(fileHeader, KorvaneTest::Str("publickey") + BE32(uint32_t(key.size())));
    std::string content(key.size(), '\0');
    ASSERT_EQ(socket->Recv(content.data(), int32_t(content.size())), int32_t(content.size()));
    EXPECT_EQ(content, key);
    // The connection stays open for a further request.
    SendRequest(*socket, CHeader(0, 3, 1, 110), BE32(1) + "x");
    ExpectClosed(*socket);  // a non-empty key request is a framing violation: no reply
}

TEST_F(AgentService, RefusedBodyTypesGetTheFactoryTextAndCloseTheConnection) {
    struct Case {
        uint32_t flags;
        int32_t bodyType;
        std::string message;
    };
    using KorvaneTest::NonSecuredRefusal;
    using KorvaneTest::SecuredRefusal;
    const Case cases[] = {
        {SeccomDefaultFlags, 110, SecuredRefusal(110)},
        {SeccomDefaultFlags, 106, SecuredRefusal(106)},
        {SeccomDefaultFlags, 119, SecuredRefusal(119)},
        {SeccomServerProof, 110, SecuredRefusal(110)},  // proof without encryption is still secured
        {0, 100, NonSecuredRefusal(100)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::unique_ptr<CSecuredSocket> socket;
        try {
            socket = Connect(c.flags);
            // Header and body in one write, as agents send a request. The server refuses on
            // the header and must still answer in step with the agent's cipher stream.
            SendInOneWrite(*socket, CHeader(17, 2, 1, c.bodyType), BE32(6) + "abcdef");
        } catch (const CException& e) {
            FAIL() << e.message();
        }
        ExpectErrorReply(*socket, 0, c.message);
        ExpectClosed(*socket);
    }
    StopServer();
    const auto warnings = RecordsAtLeast(SeverityWarning);
    ASSERT_EQ(warnings.size(), std::size(cases));
    for (const auto& record : warnings) {
        EXPECT_EQ(record.severity, SeverityWarning);
        EXPECT_EQ(record.source, "CAgentSession::RunLoop");
        EXPECT_EQ(record.Detail("Resolution"),
                  "Server is sending the agent an error reply. Agent message ignored.");
        EXPECT_NE(record.Detail("Header info").find("AgentId: 17."), std::string::npos);
    }
}

TEST_F(AgentService, AcknowledgeOnlyRequestsKeepTheConnectionInStep) {
    auto socket = Connect();
    for (const std::string& body : {BE32(0), BE32(5) + "12345"}) {
        SendRequest(*socket, CHeader(9, 2, 1, 112), body);
        CHeader reply;
        ASSERT_EQ(reply.Recv(*socket), 20);
        EXPECT_EQ(reply, CHeader(9, 2, 1, 300));
        uint32_t length = 1;
        ASSERT_EQ(socket->Recv(&length, 4), 4);
        EXPECT_EQ(length, 0u);
    }
}

TEST_F(AgentService, UnknownProtocolVersionIsAnsweredAndTheSessionCannotBeResumed) {
    int served = 0;
    for (const bool badVersion : {false, true}) {
        SCOPED_TRACE(badVersion ? "version 3" : "well-behaved");
        m_agents.ForgetSessions();
        uint32_t firstSession = 0;
        {
            auto socket = Connect();
            firstSession = socket->SessionId();
            if (badVersion) {
                // A version-3 header: the server reads the version field and refuses.
                CHeader request(5, 6, 7, 112);
                request.setVersion(3);
                SendInOneWrite(*socket, request, BE32(0));
                // The error reply repeats the unsupported version; the other header fields are
                // those of the previous header on this connection (none yet: zero).
                const std::string message = "CHeader::Recv: unknown protocol version.";
                const std::string expected = BE32(3) + BE32(0) + BE32(0) + BE32(0) + BE32(301) +
                                             BE32(uint32_t(8 + message.size())) + BE32(3) +
                                             KorvaneTest::Str(message);
                std::string reply(expected.size(), '\0');
                ASSERT_EQ(socket->Recv(reply.data(), int32_t(reply.size())), int32_t(reply.size()));
                EXPECT_EQ(reply, expected);
                ExpectClosed(*socket);
            }
        }
        // The server lets go of the session when it has closed the connection.
        ASSERT_TRUE(events().WaitCount("closed", ++served));
        auto again = Connect();
        if (badVersion) {
            EXPECT_NE(again->SessionId(), firstSession);
        } else {
            EXPECT_EQ(again->SessionId(), firstSession);
        }
        // The next pass counts on its own connection's close, not on this one's.
        again.reset();
        ASSERT_TRUE(events().WaitCount("closed", ++served));
    }
    StopServer();
    // A version mismatch is expected from old agents: a Debug record only.
    EXPECT_TRUE(RecordsAtLeast(SeverityWarning).empty());
    EXPECT_TRUE(m_log.WaitFor([](const LoggedRecord& r) {
        return r.source == "CAgentSession::RunLoop" && r.severity == SeverityDebug &&
               r.Detail("ProtocolVersion") == "Agent or entity used 3 which is incompliant." &&
               r.Detail("IP") == "127.0.0.1" &&
               r.Detail("Session") == "Persistent secure session was made to expire.";
    }));
}

TEST_F(AgentService, AConnectionEndedByAFailureLeavesItsSessionUnresumable) {
    struct Case {
        const char* name;
        std::function<void(CSecuredSocket&)> exchange;
    };
    const Case cases[] = {
        {"refused body type",
         [](CSecuredSocket& socket) {
             SendInOneWrite(socket, CHeader(17, 2, 1, 106), BE32(6) + "abcdef");
             ExpectErrorReply(socket, 0, KorvaneTest::SecuredRefusal(106));
             ExpectClosed(socket);
         }},
        {"oversized body, refused unread",
         [](CSecuredSocket& socket) {
             SendInOneWrite(socket, CHeader(17, 2, 1, 112), BE32(32101) + "abc");
             ExpectClosed(socket);
         }},
    };
    int served = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_agents.ForgetSessions();
        uint32_t failedSession = 0;
        {
            auto socket = Connect();
            failedSession = socket->SessionId();
            c.exchange(*socket);
        }
        ASSERT_TRUE(events().WaitCount("closed", ++served));
        auto again = Connect();
        EXPECT_NE(again->SessionId(), failedSession);
        // The new session carries requests in step.
        SendRequest(*again, CHeader(9, 2, 1, 112));
        CHeader reply;
        ASSERT_EQ(reply.Recv(*again), 20);
        EXPECT_EQ(reply, CHeader(9, 2, 1, 300));
        again.reset();
        ASSERT_TRUE(events().WaitCount("closed", ++served));
    }
}

TEST_F(AgentService, OnlyAConnectionThatFailsTheHandshakeIsLogged) {
    {
        auto agent = Connect();  // completes the handshake and a request, then leaves
        SendRequest(*agent, CHeader(9, 2, 1, 112));
        CHeader reply;
        ASSERT_EQ(reply.Recv(*agent), 20);
        COKResponse().Recv(*agent);
    }
    {
        auto stranger = ConnectRaw();  // leaves before the handshake
    }
    ASSERT_TRUE(m_log.WaitFor([](const LoggedRecord& r) { return r.source == "ASession::Run"; }));
    StopServer();
    // (A stop may race with the listener's return to accept and log its wake-up call as a
    // Debug record; those are not written with the default policy.)
    const auto records = RecordsAtLeast(SeverityWarning);
    ASSERT_EQ(records.size(), 1u) << records.back().source << ": " << records.back().Detail("Details");
    EXPECT_EQ(records[0].severity, SeverityWarning);
    EXPECT_EQ(records[0].source, "ASession::Run");
    EXPECT_EQ(records[0].Detail("Public Key"), kPublicKeyHint);
    EXPECT_EQ(records[0].Detail("Resolution"), "Socket is closed and any partial message is ignored.");
}

TEST_F(AgentService, SilentAndTricklingConnectionsDoNotHoldTheOnlyWorker) {
    StartServer(1);
    std::vector<std::unique_ptr<CSocket>> silent;
    for (int i = 0; i < 4; ++i) silent.push_back(ConnectRaw());
    auto trickling = ConnectRaw();
    trickling->Send("\0\0", 2);  // the start of a hello, and no more
    auto agentSilent = Connect();  // past the handshake, then quiet between requests
    ASSERT_TRUE(events().WaitCount("pass", 6));
    // A legitimate agent is served at once by the one worker.
    auto agent = Connect();
    SendRequest(*agent, CHeader(9, 2, 1, 112));
    CHeader reply;
    ASSERT_EQ(reply.Recv(*agent), 20);
    EXPECT_EQ(reply, CHeader(9, 2, 1, 300));
    EXPECT_EQ(events().Count("serving"), 1);
}

TEST_F(AgentService, StopWhileIdleEndsListenerAndWorkersQuietly) {
    m_server->Stop(6000);
    EXPECT_FALSE(m_server->IsRunning());
    m_server->StopWorkers(5000);
    EXPECT_EQ(m_server->workers().Count(), 0);
    // The connection that woke the accept is not handed to a worker, which would log it
    // as an agent that failed its handshake.
    EXPECT_EQ(events().Count("serving"), 0);
    EXPECT_TRUE(RecordsAtLeast(SeverityWarning).empty());
}

TEST_F(AgentService, StopCutsTheConnectionOfAWorkerThatOverrunsItsLimit) {
    const int32_t before = ActiveSessionCount::Get();
    auto agent = Connect();
    StartStalledUpload(*agent);
    ASSERT_TRUE(events().WaitCount("serving", 1));
    EXPECT_EQ(ActiveSessionCount::Get(), before + 1);
    m_server->Stop(6000);
    EXPECT_FALSE(m_server->IsRunning());
    m_server->StopWorkers(50);  // the agent sends nothing more: the worker would wait for it
    EXPECT_EQ(m_server->workers().Count(), 0);
    // A slow machine may take the cut worker past the stop's own wait: wait for its end.
    ASSERT_TRUE(events().WaitCount("closed", 1));
    EXPECT_EQ(events().Count("served"), 1);
    EXPECT_EQ(ActiveSessionCount::Get(), before);
    ExpectClosed(*agent);
    // A connection cut by a stop is not an agent's fault: no warning.
    EXPECT_TRUE(RecordsAtLeast(SeverityWarning).empty());
}

TEST_F(AgentService, StopClosesWaitingConnectionsAndEndsEveryThreadWithinItsLimits) {
    StartServer(1);
    // Past its handshake before the only worker is taken: it waits between requests.
    auto quiet = Connect();
    auto busy = Connect();
    StartStalledUpload(*busy);
    ASSERT_TRUE(events().WaitCount("serving", 1));
    std::vector<std::unique_ptr<CSocket>> waiting;
    for (int i = 0; i < 2; ++i) waiting.push_back(ConnectRaw());
    ASSERT_TRUE(events().WaitCount("pass", 4));
    m_server->Stop(6000);
    EXPECT_FALSE(m_server->IsRunning());
    for (auto& socket : waiting) ExpectClosed(*socket);
    ExpectClosed(*quiet);
    m_server->StopWorkers(50);
    EXPECT_EQ(m_server->workers().Count(), 0);
    EXPECT_EQ(events().Count("serving"), 1);
    ExpectClosed(*busy);
}

TEST_F(AgentService, AStoppedFrontEndLetsAWorkerFinishItsRequest) {
    auto agent = Connect();
    const std::string fileHeader = KorvaneTest::Str("finished") + BE32(6);
    SendInOneWrite(*agent, CHeader(0, 2, 1, 104), BE32(uint32_t(fileHeader.size())) + fileHeader + "abc");
    ASSERT_TRUE(events().WaitCount("serving", 1));
    m_server->Stop(6000);  // the worker still holds the upload
    agent->Send("def", 3);
    // An upload without an agent id is read to its end and refused in step.
    ExpectErrorReply(*agent, 0, "CFileUploadProtocolHandler::HandleSession: agent has sent an invalid agent id");
    ExpectClosed(*agent);
    m_server->StopWorkers(5000);
    EXPECT_EQ(m_server->workers().Count(), 0);
}

// The front end with short deadlines and small caps.
class FrontEnd : public AgentService {
protected:
    void SetUp() override {}
    void Start(const std::function<void(FrontEndLimits&)>& adjust, int32_t workers = 2) {
        CAgentSessionManager::ChannelSettings channel = Channel();
        adjust(channel.limits);
        StartServer(workers, channel);
    }
    static bool MentionsTimeout(const LoggedRecord& record) {
        for (const auto& [name, value] : record.details)
            if (value.find("timeout expired") != std::string::npos) return true;
        return false;
    }
    // Warnings of the source (empty: any) since the mark.
    std::vector<LoggedRecord> Warnings(const std::string& source, size_t mark = 0) {
        std::vector<LoggedRecord> result;
        const auto records = m_log.records();
        for (size_t i = mark; i < records.size(); ++i)
            if (records[i].severity <= SeverityWarning && (source.empty() || records[i].source == source))
                result.push_back(records[i]);
        return result;
    }
    size_t Mark() { return m_log.records().size(); }
};

TEST_F(FrontEnd, EachDeadlineClosesItsConnectionWithTheRecordOfATimeout) {
    struct Case {
        const char* name;
        std::function<void(FrontEndLimits&)> limits;
        bool handshake;  // else the agent completes it first
        std::string sent;
        const char* source;
    };
    const Case cases[] = {
        // (Sized strings: the bytes start with zeros.)
        {"handshake", [](FrontEndLimits& l) { l.handshakeMs = 200; }, true, std::string("\0\0\0", 3),
         "ASession::Run"},
        {"idle", [](FrontEndLimits& l) { l.idleMs = 200; }, false, "", "CAgentSession::RunLoop"},
        {"request", [](FrontEndLimits& l) { l.requestMs = 200; }, false, std::string("\0\0\0\x04\0", 5),
         "CAgentSession::RunLoop"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = Mark();
        Start(c.limits);
        std::unique_ptr<CSocket> socket;
        if (c.handshake) {
            socket = ConnectRaw();
            socket->Send(c.sent.data(), int32_t(c.sent.size()));
        } else {
            auto agent = Connect();
            if (!c.sent.empty()) agent->Send(c.sent.data(), int32_t(c.sent.size()));
            socket = std::move(agent);
        }
        ExpectClosed(*socket);  // long before the wait limit of 30 s
        StopServer();
        const auto warnings = Warnings(c.source, mark);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(MentionsTimeout(warnings[0]));
        EXPECT_EQ(Warnings("", mark).size(), 1u);
    }
}

TEST_F(FrontEnd, ARequestThatArrivedWhileEveryWorkerWasBusyIsServedPastItsDeadline) {
    Start([](FrontEndLimits& l) { l.idleMs = 1000; }, 1);
    auto agent = Connect();
    // The front end stops at its next accept pass: no deadline is looked at until the
    // agent's request is on its way.
    events().Hold();
    auto holder = Connect();
    StartStalledUpload(*holder);
    ASSERT_TRUE(events().WaitCount("serving", 1));  // the only worker streams the upload
    ASSERT_TRUE(events().WaitCount("held", 1));
    SendInOneWrite(*agent, CHeader(9, 2, 1, 112), BE32(0));
    events().Open();
    // The agent's quiet time is over while its request waits unread.
    ASSERT_TRUE(events().WaitCount("deadline", 1));
    holder.reset();  // the worker meets the upload's end and is free
    CHeader reply;
    ASSERT_EQ(reply.Recv(*agent), 20);
    EXPECT_EQ(reply, CHeader(9, 2, 1, 300));
    COKResponse().Recv(*agent);
}

TEST_F(FrontEnd, AnAgentBackBeforeItsOldConnectionEndedResumesItsSession) {
    struct Case {
        const char* name;
        std::string sentOnOld;  // what the old connection carried after its reply
        bool resumed;
    };
    const Case cases[] = {
        {"old connection quiet", "", true},
        // (Sized string: the bytes start with zeros.)
        {"old connection within a request", std::string("\0\0\0\x04\0", 5), false},
    };
    Start([](FrontEndLimits&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_agents.ForgetSessions();
        auto old = Connect();
        SendRequest(*old, CHeader(9, 2, 1, 112));
        CHeader reply;
        ASSERT_EQ(reply.Recv(*old), 20);
        COKResponse().Recv(*old);
        const uint32_t session = old->SessionId();
        // The agent lets go of the connection, but the server does not see its end: a
        // second descriptor keeps it open.
        CSocket kept(dup(old->descriptor()));
        if (!c.sentOnOld.empty()) kept.Send(c.sentOnOld.data(), int32_t(c.sentOnOld.size()));
        old.reset();
        auto again = Connect();
        EXPECT_EQ(again->SessionId() == session, c.resumed);
        SendRequest(*again, CHeader(9, 2, 1, 112));
        ASSERT_EQ(reply.Recv(*again), 20);
        EXPECT_EQ(reply, CHeader(9, 2, 1, 300));
        COKResponse().Recv(*again);
        // The server closed the quiet connection whose session it handed over.
        if (c.resumed) ExpectClosed(kept);
    }
}

TEST_F(FrontEnd, ARequestInOneByteWritesGetsTheReplyOfOneWrite) {
    struct Case {
        uint32_t flags;
        CHeader header;
        std::string body;
    };
    const Case cases[] = {
        {SeccomDefaultFlags, CHeader(9, 2, 1, 112), BE32(5) + "12345"},
        {0, CHeader(0, 3, 1, 110), BE32(0)},
    };
    Start([](FrontEndLimits&) {});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.bodyType());
        std::string replies[2];
        for (const bool byteWise : {false, true}) {
            m_agents.ForgetSessions();
            auto socket = Connect(c.flags);
            const std::string request = KorvaneTest::HeaderBytes(c.header) + c.body;
            for (int round = 0; round < 2; ++round) {  // twice: the cipher stays in step
                if (byteWise) {
                    for (char byte : request) socket->Send(&byte, 1);
                } else {
                    socket->Send(request.data(), int32_t(request.size()));
                }
                CHeader reply;
                ASSERT_EQ(reply.Recv(*socket), 20);
                uint32_t length = 0;
                ASSERT_EQ(socket->Recv(&length, 4), 4);
                std::string body(ntohl(length), '\0');
                ASSERT_EQ(socket->Recv(body.data(), int32_t(body.size())), int32_t(body.size()));
                if (reply.bodyType() == 210) {  // a file body: the file follows its framed header
                    const auto* size = reinterpret_cast<const uint8_t*>(body.data() + body.size() - 4);
                    std::string file(GetBigEndian32(size), '\0');
                    ASSERT_EQ(socket->Recv(file.data(), int32_t(file.size())), int32_t(file.size()));
                    body += file;
                }
                replies[byteWise] += KorvaneTest::HeaderBytes(reply) + BE32(ntohl(length)) + body;
            }
        }
        EXPECT_EQ(replies[0], replies[1]);
        EXPECT_FALSE(replies[0].empty());
    }
}

TEST_F(FrontEnd, ConnectionsPastACapAreClosedAtOnceAndLoggedOnce) {
    struct Case {
        const char* name;
        std::function<void(FrontEndLimits&)> limits;
        const char* detail;
    };
    const Case cases[] = {
        {"open connections", [](FrontEndLimits& l) { l.maxConnections = 2; }, "MaxConnections"},
        {"handshakes per address", [](FrontEndLimits& l) { l.maxHandshakesPerAddress = 2; }, "IP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t mark = Mark();
        Start(c.limits);
        std::vector<std::unique_ptr<CSocket>> kept;
        for (int i = 0; i < 2; ++i) kept.push_back(ConnectRaw());
        for (int i = 0; i < 3; ++i) ExpectClosed(*ConnectRaw());
        ASSERT_TRUE(events().WaitCount("pass", 5));
        // The kept ones are still served: one leaves, and a newcomer gets its place.
        kept[0].reset();
        ASSERT_TRUE(events().WaitCount("closed", 1));
        auto agent = Connect();
        EXPECT_TRUE(agent->IsSecured());
        StopServer();
        const auto warnings = Warnings("ASessionManager::Run", mark);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_FALSE(warnings[0].Detail(c.detail).empty());
        EXPECT_EQ(warnings[0].Detail("Connections closed"), "1");
    }
}

TEST_F(FrontEnd, AFileBodyBelowTheMinimumRateIsCut) {
    Start([](FrontEndLimits& l) { l.fileRate = {200, 1 << 20}; });
    // Quick enough: the whole body within the first window.
    auto quick = Connect();
    const std::string fileHeader = KorvaneTest::Str("quick") + BE32(65536);
    const std::string body = BE32(uint32_t(fileHeader.size())) + fileHeader + std::string(65536, 'q');
    SendInOneWrite(*quick, CHeader(0, 2, 1, 104), body);
    ExpectErrorReply(*quick, 0, "CFileUploadProtocolHandler::HandleSession: agent has sent an invalid agent id");
    // Stalled: cut at the end of the window, long before the wait limit of 30 s.
    auto stalled = Connect();
    StartStalledUpload(*stalled);
    ExpectClosed(*stalled);
    StopServer();
    const auto warnings = Warnings("CAgentSession::RunLoop");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].Detail("Resolution"), "Server is sending the agent an error reply. Agent message ignored.");
    EXPECT_TRUE(MentionsTimeout(warnings[1]));
}

TEST(AgentServiceStart, PortInUseIsLoggedAndReturnedAsTheStatus) {
    CapturingLog log;
    CAgentSessionManager first(0, 1, Channel());
    ASSERT_EQ(first.Init(), 0);
    CAgentSessionManager second(first.port(), 1, Channel());
    EXPECT_EQ(second.Init(), EADDRINUSE);
    EXPECT_FALSE(second.IsRunning());
    EXPECT_TRUE(log.WaitFor([](const LoggedRecord& r) {
        return r.severity == SeverityError && r.source == "ASessionManager::Init";
    }));
}

// Records the priority changes asked of the platform and refuses them, as it does for a
// process without the right to raise priorities.
class RefusedPriority : public SystemCalls {
public:
    int setpriority(int which, id_t who, int priority) override {
        {
            std::lock_guard lock(m_lock);
            m_calls.push_back({which, who, priority});
        }
        errno = EACCES;
        return -1;
    }
    struct Call {
        int which;
        id_t who;
        int priority;
    };
    std::vector<Call> calls() {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

private:
    std::mutex m_lock;
    std::vector<Call> m_calls;  // guarded by m_lock
    ScopedSystemCalls m_scope{*this};
};

TEST(AgentServiceStart, ListenerPriorityIsRaisedWhereAllowedAndServesEitherWay) {
    CapturingLog log;
    RefusedPriority platform;
    {
        CAgentSessionManager manager(0, 1, Channel());
        ASSERT_EQ(manager.Init(), 0);
        manager.RaisePriority();
        CClientSession agents;
        agents.Initialize(KorvaneTest::SeccomKeys().publicKey, 30);
        auto agent = agents.Connect("127.0.0.1", manager.port());  // served although refused
        EXPECT_TRUE(agent->IsSecured());
        const auto calls = platform.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].which, PRIO_PROCESS);
        EXPECT_EQ(int32_t(calls[0].who), manager.ThreadId());
        EXPECT_EQ(calls[0].priority, getpriority(PRIO_PROCESS, 0) - 1);
        agent.reset();
        manager.Stop(6000);
        manager.StopWorkers(5000);
    }
    for (const auto& record : log.records()) EXPECT_EQ(record.severity, SeverityDebug) << record.source;
}

TEST(AgentServiceStart, MissingPrivateKeyFailsTheConstruction) {
    KorvaneTest::TempDir empty;
    EXPECT_THROW(CAgentSessionManager(0, 1, {empty / "privatekey", 30, 0, 0}), CFileOpenException);
}

}  // namespace
