// Security events per second through the agent protocol service: agents on 1 to 8
// encrypted loopback connections send requests of 100 events with three parameters each,
// which the server stores one event (one batch, one transaction) at a time. Beside it,
// pgbench runs the very batches the server executes, one per transaction, with as many
// clients: the database's own rate for this work, measured in the same run on the same
// cluster. The goal is a ratio (service / pgbench) of at least 0.7. The same events written
// straight through the facade by as many threads show how much of the gap is the
// database layer's.
//
// The rows written go to the private cluster's database under a bench AgentId and are
// deleted afterwards.
//
// Usage: scripts/db-local start && eval "$(scripts/db-local env)"; bench_events [seconds per figure, default
// 3]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/Measures.h"
#include "common/CClientSession.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "database/CDravenorDatabase.h"
#include "database/EventStatements.h"
#include "server/handlers/CSecurityEventProtocolHandler.h"
#include "server/session/CAgentSessionManager.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;

namespace {

constexpr int32_t kBenchAgentId = 990001;
constexpr int32_t kBenchSignatureId = 990001;
constexpr int kEventsPerRequest = 100;

SecurityEventData Event(int i) {
    SecurityEventData event;
    event.signatureId = kBenchSignatureId;
    event.severityLevelId = 2;
    event.reactionTypeId = 1;
    event.operatingMode = 1;
    event.osUserName = "bench";
    event.processPath = "/usr/bin/bench-" + std::to_string(i);
    event.incidentTime = "2024-01-02 03:04:05";
    event.parameters = {{"file", {"/var/data/file-" + std::to_string(i)}, true},
                        {"operation", {"write"}, false},
                        {"user", {"root"}, false}};
    return event;
}

bool Psql(const std::string& sql) {
    const std::string command = "psql -q -v ON_ERROR_STOP=1 -c \"" + sql + "\" >/dev/null";
    return std::system(command.c_str()) == 0;
}

// Events per second stored through the service with the given number of connections.
double ServiceRate(CClientSession& agents, uint16_t port, int connections, double seconds) {
    const CSecurityEventRequest request([] {
        std::vector<SecurityEventData> events;
        for (int i = 0; i < kEventsPerRequest; ++i) events.push_back(Event(i));
        return events;
    }());
    std::atomic<long> requests{0};
    std::atomic<bool> failed{false};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c) {
        threads.emplace_back([&] {
            try {
                auto socket = agents.Connect("127.0.0.1", port);
                const CHeader header(kBenchAgentId, 2, 1, CSecurityEventRequest::kBodyType);
                while (std::chrono::steady_clock::now() < end) {
                    header.Send(*socket);
                    request.Send(*socket);
                    CHeader reply;
                    reply.Recv(*socket);
                    COKResponse().Recv(*socket);
                    ++requests;
                }
            } catch (const CException& e) {
                std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
                failed = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return failed ? -1 : double(requests.load()) * kEventsPerRequest / elapsed;
}

// Events per second written straight through the facade by as many threads, without the
// service: what the database layer itself costs.
double FacadeRate(CDravenorDatabase& facade, int threads, double seconds) {
    std::atomic<long> events{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(seconds));
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&] {
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                facade.WriteSecurityEvent(kBenchAgentId, Event(i % kEventsPerRequest));
                ++events;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    return double(events.load()) /
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Events per second of pgbench running the server's own batches, one event per transaction.
double PgbenchRate(const std::string& script, int clients, int seconds) {
    const std::string n = std::to_string(clients);
    const double tps =
        KorvaneBench::PgbenchTps("-M simple -c " + n + " -j " + n + " -T " + std::to_string(seconds), script);
    return tps * kEventsPerRequest;  // one script run is one request's worth of events
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const char* dsn = KorvaneBench::PrivateDatabase();
    if (dsn == nullptr) return 2;
    // Fresh statistics for a join plan, and no foreign key checks: the parameter table has no
    // index on EventId, so each deleted event would scan it.
    const std::string agent = std::to_string(kBenchAgentId);
    const std::string clean =
        "SET session_replication_role = replica; ANALYZE SecurityEvent, SecurityEventParameter; DELETE FROM "
        "SecurityEventParameter WHERE EventId IN (SELECT EventId FROM SecurityEvent WHERE AgentID = " +
        agent + "); DELETE FROM SecurityEvent WHERE AgentID = " + agent;
    if (!Psql("INSERT INTO Signature (SignatureId) VALUES (" + std::to_string(kBenchSignatureId) +
              ") ON CONFLICT DO NOTHING"))
        return 2;

    char dir[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const std::string privateKey = std::string(dir) + "/privatekey";
    const std::string publicKey = std::string(dir) + "/publickey";
    const std::string script = std::string(dir) + "/events.sql";
    {
        // Each line is one event's batch sent as one query ("\;" keeps pgbench from splitting
        // it), run in a transaction of its own: what the server does per event.
        std::string text;
        for (int i = 0; i < kEventsPerRequest; ++i) {
            std::string batch = EventStatements::SecurityEventBatch(kBenchAgentId, Event(i));
            batch.pop_back();  // the last ';' ends the command
            for (size_t at = 0; (at = batch.find(';', at)) != std::string::npos; at += 2)
                batch.insert(at, "\\");
            text += batch + ";\n";
        }
        FILE* file = std::fopen(script.c_str(), "w");
        if (!file || std::fwrite(text.data(), 1, text.size(), file) != text.size()) return 2;
        std::fclose(file);
    }
    CSecuredSocket::InstallKeys(privateKey, publicKey);
    int status = 0;
    try {
        CDravenorDatabase facade(dsn);
        HandlerContext context;
        context.facade = &facade;
        CAgentSessionManager server(0, 8, {privateKey, 30, 0, 0}, context);
        if (server.Init() != 0) return 2;
        CClientSession agents;
        agents.Initialize(publicKey, 30);
        ServiceRate(agents, server.port(), 1, 0.5);  // warm-up: driver loaded, connections made
        std::printf(
            "security events per second, requests of %d events with 3 parameters; %d rounds of %d s slices "
            "alternating service and pgbench, medians\n",
            kEventsPerRequest, rounds, seconds);
        std::printf("%11s %14s %14s %14s %8s\n", "connections", "service", "facade alone", "pgbench",
                    "ratio");
        for (const int connections : {1, 2, 4, 8}) {
            std::vector<double> service, direct, database, ratio;
            for (int round = 0; round < rounds; ++round) {
                service.push_back(ServiceRate(agents, server.port(), connections, seconds));
                direct.push_back(FacadeRate(facade, connections, seconds));
                database.push_back(PgbenchRate(script, connections, seconds));
                ratio.push_back(database.back() > 0 ? service.back() / database.back() : 0);
            }
            std::printf("%11d %14.0f %14.0f %14.0f %8.2f\n", connections, KorvaneBench::Median(service),
                        KorvaneBench::Median(direct), KorvaneBench::Median(database),
                        KorvaneBench::Median(ratio));
        }
        server.Stop(6000);
        server.StopWorkers(5000);
    } catch (const CException& e) {
        std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
        status = 1;
    }
    Psql(clean);
    for (const std::string& file : {privateKey, publicKey, script}) std::remove(file.c_str());
    rmdir(dir);
    return status;
}
