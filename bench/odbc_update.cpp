// Sessions per second through the database layer: each iteration opens a session of the
// server's kind (type 3), executes one UPDATE, commits and ends the session, as every
// facade operation does. Beside it, pgbench runs the same statement on the same cluster
// over one kept connection (the floor a connection pool can approach) and with a new
// connection per transaction (what the layer would cost without reuse).
//
// The machine may be shared, so the layer and pgbench run in alternating one-second
// slices and the medians are reported. The resident memory growth over all layer
// sessions shows whether reuse leaks.
//
// Usage: eval "$(scripts/db-local env)"; bench_odbc_update [rounds, default 5]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/Measures.h"
#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/CountedPtr.h"
#include "database/DatabaseExceptions.h"
#include "database/SessionFactories.h"

using namespace KorvaneConsole;
using KorvaneBench::Median;
using KorvaneBench::PgbenchRate;
using KorvaneBench::ResidentKb;

namespace {

const char* kStatement = "UPDATE AgentPreference SET MaxEventLatency=MaxEventLatency";

double LayerRate(CWinDatabase& database, const std::string& dsn, double seconds, long& total) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    long count = 0;
    while (Clock::now() < end) {
        CountedPtr<CWinDatabaseSession> session(
            database.CreateSession(SessionTypePersistentObject, dsn, "", ""));
        {
            std::unique_ptr<CSqlStatement> statement(
                static_cast<CPersistentObjectSession*>(session.get())->CreateSqlStatement(CursorForwardOnly));
            statement->ExecuteStatement(kStatement);
        }
        session->Commit();
        ++count;
    }
    total += count;
    return count / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const char* dsn = std::getenv("KORVANE_TEST_DSN");
    if (dsn == nullptr || std::getenv("PGPORT") == nullptr) {
        std::fprintf(stderr,
                     "start the private database and load its environment first:\n"
                     "  scripts/db-local start && eval \"$(scripts/db-local env)\"\n");
        return 2;
    }
    char script[] = "/tmp/korvane-bench-XXXXXX";
    const int fd = mkstemp(script);
    const std::string text = std::string(kStatement) + ";\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 2;
    close(fd);
    try {
        CWinDatabase database(new CPersistentSessionFactory, true);
        long sessions = 0;
        LayerRate(database, dsn, 0.2, sessions);  // warm-up: driver loaded, first connection made
        const long residentBefore = ResidentKb();
        sessions = 0;
        std::vector<double> layer, kept, ratio;
        for (int round = 0; round < rounds; ++round) {
            layer.push_back(LayerRate(database, dsn, 1.0, sessions));
            kept.push_back(PgbenchRate(script, 1, 1));
            ratio.push_back(kept.back() > 0 ? layer.back() / kept.back() : 0);
        }
        const long residentAfter = ResidentKb();
        const double reconnect = PgbenchRate(script, 1, 2, true);
        unlink(script);
        std::printf("statement: %s (%d rounds of 1 s each, medians)\n", kStatement, rounds);
        std::printf("layer: session + UPDATE + commit + end      %10.0f per second\n", Median(layer));
        std::printf("pgbench, one kept connection                 %10.0f per second\n", Median(kept));
        std::printf("pgbench, new connection per transaction      %10.0f per second\n", reconnect);
        std::printf("layer / pgbench kept connection (per round)  %10.2f\n", Median(ratio));
        if (reconnect > 0)
            std::printf("layer / pgbench new connections              %10.2f\n", Median(layer) / reconnect);
        std::printf("resident memory growth over %ld sessions     %10ld kB\n", sessions,
                    residentAfter - residentBefore);
    } catch (const KorvaneCommon::CException& e) {
        unlink(script);
        std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
        return 1;
    }
    return 0;
}
