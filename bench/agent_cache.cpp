// Benchmark of the database facade on the private cluster (eval "$(scripts/db-local env)"):
//   1. Init with 10,000 and 100,000 stored agents: load time and resident memory per
//      cached agent (goal: 100,000 agents in 5 s or less at 3 KB or less each);
//   2. WriteSecurityEvent with three parameters per event, events per second, next to
//      pgbench running the same batch (one event and its three parameter rows in one
//      transaction) on a bare connection.
// The benchmark empties the tables it uses. Usage: bench_agent_cache [events] [seconds]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CDebug.h"
#include "database/CDravenorDatabase.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/EventStatements.h"
#include "database/SessionFactories.h"

using namespace KorvaneConsole;
using Clock = std::chrono::steady_clock;

namespace {

// Reads the VmRSS line of /proc/self/status; strtol skips the spaces after "VmRSS:" and stops at
// the " kB" unit, so the result is in kilobytes. Returns 0 when no such line is found, which makes
// the differences printed by BenchLoad meaningless.
long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Runs setup SQL outside the facade being measured. Each Exec opens its own auto-commit session
// from m_database, so every statement commits on its own.
class Sql {
public:
    explicit Sql(const std::string& dsn) : m_dsn(dsn), m_database(new CPersistentSessionFactory, true) {}
    void Exec(const std::string& sql) {
        CountedPtr<CWinDatabaseSession> session(
            m_database.CreateSession(SessionTypeAutoCommit, m_dsn, "", ""));
        CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
    }

private:
    std::string m_dsn;
    CWinDatabase m_database;
};

void FillAgents(Sql& sql, int32_t count) {
    sql.Exec("TRUNCATE Agent, NotifyServer, AgentApplication RESTART IDENTITY CASCADE");
    sql.Exec(
        "INSERT INTO Agent (AgentId, AgentName, ComputerName, AgentState, RequestedAgentState, IPSOpMode, "
        "IPSRequestedOpMode, FirewallOpMode, FirewallRequestedOpMode, HIPSStatus, HIPSRequestedStatus, "
        "NIPSStatus, "
        "NIPSRequestedStatus, FirewallStatus, FirewallRequestedStatus, VersionDeployGroupId, IP, "
        "LastConnectionTime, "
        "UpTime, IsDeleted, UdpPort, AgentPackageTypeId, LastRulesUID, ConfigModifiedOn, InstallTypeId, "
        "IsFWNIPSEnabled) SELECT g, 'WORKSTATION-' || g, 'workstation-' || g || '.corp.example.com', 1, 1, "
        "1, 1, 0, "
        "0, 1, 1, 0, 0, 0, 0, 1, '10.' || (g / 65536) || '.' || (g / 256 % 256) || '.' || (g % 256), "
        "extract(epoch from now())::integer, 3600, 0, 4000, 1, 12345, 0, 1, 0 FROM generate_series(1," +
        std::to_string(count) + ") g");
    // Refreshes statistics and visibility data so the timed load does not also pay for the bulk
    // insert just done.
    sql.Exec("VACUUM ANALYZE Agent");
}

void BenchLoad(const std::string& dsn, Sql& sql, int32_t count) {
    FillAgents(sql, count);
    // Returns pages freed by the previous round (the 10,000-agent load before the 100,000 one) so
    // the baseline resident figure starts low.
    malloc_trim(0);
    const long before = ResidentKilobytes();
    const size_t heapBefore = mallinfo2().uordblks;
    const auto start = Clock::now();
    // The facade is built inside the timed span, so its construction counts toward the load time.
    // It stays alive until after the printf so the trimmed figure still holds the cache and
    // CachedAgentCount can be read.
    auto facade = std::make_unique<CDravenorDatabase>(dsn);
    facade->Init();
    const double seconds = Seconds(Clock::now() - start);
    const long after = ResidentKilobytes();
    // The driver's result buffers are freed after the load; give the pages back so the
    // resident figure shows what the cache keeps.
    malloc_trim(0);
    const long trimmed = ResidentKilobytes();
    const size_t heapAfter = mallinfo2().uordblks;
    // Bytes per agent are (trimmed - before) * 1024 / count: +30,000 KB over 10,000 agents prints
    // 3072.
    std::printf(
        "load %7d agents: %6.2f s (%.0f agents/s); resident +%ld KB after load, +%ld KB after trim = %.0f "
        "bytes per agent; heap in use %.0f bytes per agent (cached %zu)\n",
        count, seconds, count / seconds, after - before, trimmed - before,
        (trimmed - before) * 1024.0 / count, static_cast<double>(heapAfter - heapBefore) / count,
        facade->CachedAgentCount());
}

// The file parameter varies with i and the user name cycles through 100 values, so consecutive
// events differ in content.
SecurityEventData BenchEvent(int32_t i) {
    SecurityEventData event;
    event.signatureId = 11;
    event.severityLevelId = 2;
    event.reactionTypeId = 1;
    event.operatingMode = 1;
    event.osUserName = "CORP\\user" + std::to_string(i % 100);
    event.processPath = "C:\\Program Files\\App\\app.exe";
    event.incidentTime = "2005-03-01 12:00:00";
    event.parameters = {{"file", {"C:\\temp\\f" + std::to_string(i) + ".txt"}, true},
                        {"operation", {"write"}, false},
                        {"user", {"bob"}, true}};
    return event;
}

// One facade is shared by every worker thread. Events are split evenly and the remainder is
// dropped: 4000 events over 4 threads are 1000 each, while 4001 would still write 4000. Each
// thread writes under AgentId 1 + t.
void BenchEvents(const std::string& dsn, Sql& sql, int32_t events, int32_t seconds) {
    sql.Exec("TRUNCATE SecurityEvent, SecurityEventParameter RESTART IDENTITY CASCADE");
    // ON CONFLICT DO NOTHING keeps the insert harmless when signature 11 is already there, so the
    // benchmark can be rerun.
    sql.Exec("INSERT INTO Signature (SignatureId) VALUES (11) ON CONFLICT DO NOTHING");
    CDravenorDatabase facade(dsn);
    for (int threads : {1, 4}) {
        const int32_t perThread = events / threads;
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            // t is captured by value because the loop variable changes while threads start;
            // everything else is shared by reference and outlives the join below.
            workers.emplace_back([&, t] {
                for (int32_t i = 0; i < perThread; ++i) facade.WriteSecurityEvent(1 + t, BenchEvent(i));
            });
        }
        for (auto& worker : workers) worker.join();
        const double elapsed = Seconds(Clock::now() - start);
        std::printf("WriteSecurityEvent, %d thread(s): %d events in %.2f s = %.0f events/s\n", threads,
                    perThread * threads, elapsed, perThread * threads / elapsed);
    }

    // The same batch through pgbench: BEGIN, the four statements, COMMIT.
    const std::string script = "/tmp/korvane_bench_event.sql";
    {
        std::string batch = EventStatements::SecurityEventBatch(1, BenchEvent(0));
        std::ofstream out(script);
        out << "BEGIN;\n";
        size_t from = 0;
        // Splits the batch before each ";Insert", keeping the ';' on the earlier piece: "Insert
        // A;Insert B;Insert C" becomes the lines "Insert A;" and "Insert B;", and the tail "Insert
        // C" is written by the next line.
        for (size_t at; (at = batch.find(";Insert", from)) != std::string::npos; from = at + 1)
            out << batch.substr(from, at - from + 1) << "\n";
        out << batch.substr(from) << "\nCOMMIT;\n";
    }
    const char* bindir = std::getenv("PG_BINDIR");
    // PG_BINDIR wins. Otherwise the highest installed version is chosen, ordered by sort -V, and
    // the newline that fgets keeps is stripped afterwards.
    std::string pgbench = bindir ? std::string(bindir) + "/pgbench" : "";
    if (pgbench.empty()) {
        FILE* found = popen("ls -d /usr/lib/postgresql/*/bin/pgbench 2>/dev/null | sort -V | tail -n 1", "r");
        char path[512] = {};
        if (found && std::fgets(path, sizeof path, found)) pgbench = path;
        if (found) pclose(found);
        while (!pgbench.empty() && (pgbench.back() == '\n')) pgbench.pop_back();
    }
    if (pgbench.empty()) {
        std::printf("pgbench not found: baseline skipped\n");
        return;
    }
    for (int clients : {1, 4}) {
        // The pipeline's exit status is grep's, so "pgbench failed" is printed when no tps or
        // transaction-count line came out, whatever pgbench itself returned.
        const std::string command = pgbench + " -n -f " + script + " -c " + std::to_string(clients) + " -j " +
                                    std::to_string(clients) + " -T " + std::to_string(seconds) +
                                    " 2>&1 | grep -E 'tps|number of transactions actually'";
        std::printf("pgbench baseline, %d client(s):\n", clients);
        std::fflush(stdout);
        if (std::system(command.c_str()) != 0) std::printf("  pgbench failed\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* dsn = std::getenv("KORVANE_TEST_DSN");
    if (dsn == nullptr) {
        std::fprintf(stderr, "set up the private database first: eval \"$(scripts/db-local env)\"\n");
        return 2;
    }
    // atoi gives 0 for non-numeric arguments. Defaults are 4000 events and 5 pgbench seconds.
    const int32_t events = argc > 1 ? std::atoi(argv[1]) : 4000;
    const int32_t seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    // log lives on main's stack, so the instance pointer stays valid for every benchmark call
    // below.
    KorvaneCommon::CDebug log(0, "/dev/null");  // no log output from the benchmark
    KorvaneCommon::CDebug::SetInstance(&log);
    try {
        Sql sql(dsn);
        // The 100,000-agent load runs last, so BenchEvents runs with those agents still in place.
        BenchLoad(dsn, sql, 10000);
        BenchLoad(dsn, sql, 100000);
        BenchEvents(dsn, sql, events, seconds);
        // Leaves the benchmark's tables empty when it finishes.
        sql.Exec("TRUNCATE Agent, SecurityEvent, SecurityEventParameter RESTART IDENTITY CASCADE");
    } catch (const KorvaneCommon::CException& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.message().c_str());
        return 1;
    }
    return 0;
}
