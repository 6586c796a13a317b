// Status queries per second on resumed sessions against the database bound.
//
// 10,000 agents are registered (rows written directly, then loaded into the agent cache
// as at server start); the real listener with its workers serves them on loopback with
// the real facade and managers. For 1, 2, 4, 8 and 16 concurrent agents, each agent
// connection resumes its secured session and sends one status query of a known agent
// with nothing pending, so every query costs one Agent row update. In alternating slices,
// pgbench runs the same single-row UPDATE of Agent with the same client count on the same
// cluster: the rate the database allows. Reported: both rates, their ratio (goal: 0.8 or
// more at every client count) and the query latency (p50, p99).
//
// Then registrations per second (new agents on newly negotiated sessions, one at a time)
// against the bare DSA+DH cost of a new session, and the server's resident memory per
// registered agent (growth while the cache loads the 10,000 agents).
//
// The rows it writes (AgentId above 2,000,000,000 and ComputerName "bench-...") are
// removed at the end.
//
// Usage: eval "$(scripts/db-local env)"; bench_status_query [seconds per slice, default 2]
//        [rounds, default 3] [registrations, default 100]
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareSessionCost.h"
#include "bench/Measures.h"
#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/CClientSession.h"
#include "common/CConfiguration.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/Clock.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/SessionFactories.h"
#include "server/session/CAgentSessionManager.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneBench::Median;
using KorvaneBench::ResidentKb;

namespace {

constexpr int32_t kAgents = 10000;
constexpr int32_t kFirstAgent = 2'000'000'001;
constexpr int32_t kWorkers = 40;  // busy only above 30 connections: never deferred here
constexpr uint32_t kRulesUID = 7;
using Clock = std::chrono::steady_clock;

void Exec(const std::string& dsn, const std::string& sql) {
    CWinDatabase database(new CPersistentSessionFactory, true);
    CountedPtr<CWinDatabaseSession> session(database.CreateSession(SessionTypeAutoCommit, dsn, "", ""));
    CSqlStatement statement(session->Connection());
    statement.ExecuteStatement(sql);
}

void RemoveBenchRows(const std::string& dsn) {
    const std::string agents = "(SELECT AgentId FROM Agent WHERE AgentId >= " + std::to_string(kFirstAgent) +
                               " OR ComputerName LIKE 'bench-%')";
    Exec(dsn,
         "DELETE FROM SystemEventParameter WHERE EventId IN (SELECT EventId FROM SystemEvent WHERE AgentId "
         "IN " +
             agents + "); DELETE FROM SystemEvent WHERE AgentId IN " + agents +
             "; DELETE FROM NotifyServer WHERE AgentId IN " + agents +
             "; DELETE FROM Agent WHERE AgentId IN " + agents);
}

CAgentQueryRequest Report(const std::string& name) {
    CAgentQueryRequest request;
    request.HIPSStatus = 1;
    request.IPSOpMode = 1;
    request.UpTime = 1;
    request.IP = htonl(INADDR_LOOPBACK);
    request.LastRulesUID = kRulesUID;
    request.ComputerName = name;
    return request;
}

// One connection, one status query; returns the AgentId of the reply.
int32_t Query(CClientSession& agent, uint16_t port, int32_t agentId, const CAgentQueryRequest& request) {
    auto socket = agent.Connect("127.0.0.1", port);
    CHeader(agentId, 1, 1, CAgentQueryRequest::kBodyType).Send(*socket);
    request.Send(*socket);
    CHeader reply;
    reply.Recv(*socket);
    CAgentQueryResponse().Recv(*socket);
    return reply.agentId();
}

struct Slice {
    double rate = 0;
    std::vector<double> latencies;  // milliseconds
};

Slice RunQueries(const std::string& publicKey, uint16_t port, int clients, double seconds) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> count{0};
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CClientSession agent;
            agent.Initialize(publicKey, 30);
            const CAgentQueryRequest request = Report("bench");
            for (long i = 0; Clock::now() < end; ++i) {
                const int32_t agentId = kFirstAgent + int32_t((c + i * clients) % kAgents);
                const auto sent = Clock::now();
                Query(agent, port, agentId, request);
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                ++count;
            }
            agent.Uninitialize();
        });
    }
    for (auto& thread : threads) thread.join();
    Slice slice;
    slice.rate = double(count) / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& own : latencies) slice.latencies.insert(slice.latencies.end(), own.begin(), own.end());
    return slice;
}

double Percentile(std::vector<double>& values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 2.0;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const int registrations = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
    const char* dsnVariable = std::getenv("KORVANE_TEST_DSN");
    if (dsnVariable == nullptr || std::getenv("PGPORT") == nullptr) {
        std::fprintf(stderr,
                     "start the private database and load its environment first:\n"
                     "  scripts/db-local start && eval \"$(scripts/db-local env)\"\n");
        return 2;
    }
    const std::string dsn = dsnVariable;
    char pattern[] = "/tmp/korvane-status-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 2;
    const std::string dir = pattern;
    const std::string privateKey = dir + "/privatekey";
    const std::string publicKey = dir + "/publickey";
    const std::string script = dir + "/update.sql";
    std::ofstream(dir + "/KorvaneConsole.conf")
        << "ServerThreads=" << kWorkers << "\nInstallPath=" << dir << "\n";
    setenv("KORVANE_CONFIG", (dir + "/KorvaneConsole.conf").c_str(), 1);
    std::ofstream(script) << "\\set id random(" << kFirstAgent << ", " << kFirstAgent + kAgents - 1
                          << ")\nUPDATE Agent SET LastConnectionTime = extract(epoch from now())::integer "
                             "WHERE AgentId = :id;\n";

    int status = 0;
    try {
        CSecuredSocket::InstallKeys(privateKey, publicKey);
        CSharedDatabase::SetDataSourceName(dsn);
        RemoveBenchRows(dsn);
        Exec(dsn,
             "INSERT INTO Agent (AgentId, AgentName, ComputerName, AgentState, RequestedAgentState, "
             "IPSOpMode, "
             "IPSRequestedOpMode, HIPSStatus, HIPSRequestedStatus, VersionDeployGroupId, IP, UdpPort, "
             "VersionId, "
             "AgentPackageTypeId, InstallTypeId, LastRulesUID, UpTime, LastConnectionTime) SELECT id, "
             "'bench-' || id, 'bench-' || id, 1, 1, 1, 1, 1, 1, 1, '127.0.0.1', 0, 0, 1, 1, " +
                 std::to_string(kRulesUID) + ", 0, 0 FROM generate_series(" + std::to_string(kFirstAgent) +
                 ", " + std::to_string(kFirstAgent + kAgents - 1) + ") id");

        CConfiguration configuration;
        CDravenorDatabase facade(dsn, &configuration);
        const long beforeLoad = ResidentKb();
        facade.Init();
        const long afterLoad = ResidentKb();
        const size_t cached = facade.CachedAgentCount();
        // Steady state: everything delivered, rule sets acknowledged.
        for (int32_t agentId = kFirstAgent; agentId < kFirstAgent + kAgents; ++agentId) {
            CAgentHandle agent = facade.GetAgent(agentId);
            agent->PoliciesChanged = agent->ExceptionsChanged = agent->SeverityLevelsChanged = false;
            agent->TrustedAppsChanged = agent->NetworkSignaturesChanged = false;
            agent->RulesState = 0;
        }

        AClock& clock = CSystemClock::Instance();
        CTriggerManager triggers(configuration, clock);
        CVersionManager versions(facade, triggers, configuration, clock);
        HandlerContext context;
        context.facade = &facade;
        context.versions = &versions;
        context.triggers = &triggers;
        context.configuration = &configuration;
        context.clock = &clock;
        CAgentSessionManager server(0, kWorkers, {privateKey, 30, 0, 0}, context);
        if (server.Init() != 0) throw CException("the listener did not start", 0);
        {
            CClientSession warm;
            warm.Initialize(publicKey, 30);
            Query(warm, server.port(), kFirstAgent, Report("bench"));
            warm.Uninitialize();
        }

        std::printf("%d registered agents (%zu cached), %d rounds of %.0f s slices, medians\n", kAgents,
                    cached, rounds, seconds);
        std::printf("clients  queries/s  pgbench UPDATE/s  ratio   p50 ms   p99 ms\n");
        for (const int clients : {1, 2, 4, 8, 16}) {
            std::vector<double> queries, database, ratio, all;
            for (int round = 0; round < rounds; ++round) {
                Slice slice = RunQueries(publicKey, server.port(), clients, seconds);
                const double bound = KorvaneBench::PgbenchRate(script, clients, int(seconds));
                queries.push_back(slice.rate);
                database.push_back(bound);
                ratio.push_back(bound > 0 ? slice.rate / bound : 0);
                all.insert(all.end(), slice.latencies.begin(), slice.latencies.end());
            }
            std::printf("%7d  %9.0f  %16.0f  %5.2f  %7.2f  %7.2f\n", clients, Median(queries),
                        Median(database), Median(ratio), Percentile(all, 0.5), Percentile(all, 0.99));
        }

        // Registrations: every new agent negotiates a new session, as a fresh install does.
        CClientSession newcomer;
        newcomer.Initialize(publicKey, 30);
        const auto start = Clock::now();
        for (int i = 0; i < registrations; ++i) {
            newcomer.ForgetSessions();
            Query(newcomer, server.port(), 0, Report("bench-new-" + std::to_string(i)));
        }
        const double perRegistration =
            std::chrono::duration<double>(Clock::now() - start).count() / registrations;
        newcomer.Uninitialize();
        const double bare = KorvaneBench::BareCostSeconds(privateKey, 200);
        std::printf(
            "registrations: %.0f /s (%.2f ms each, one at a time); bare DSA+DH bound %.0f /s (%.3f ms); "
            "ratio %.2f\n",
            1.0 / perRegistration, perRegistration * 1e3, 1.0 / bare, bare * 1e3, bare / perRegistration);
        std::printf("resident memory per registered agent: %.0f bytes (%ld kB for %zu agents loaded)\n",
                    double(afterLoad - beforeLoad) * 1024.0 / double(cached), afterLoad - beforeLoad, cached);

        server.Stop(6000);
        server.StopWorkers(5000);
    } catch (const CException& e) {
        std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
        status = 1;
    }
    try {
        RemoveBenchRows(dsn);
    } catch (const CException& e) {
        std::fprintf(stderr, "removing the benchmark's rows: %s\n", e.message().c_str());
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
