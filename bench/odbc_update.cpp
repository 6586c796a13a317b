// Sessions per second through the database layer: each iteration opens a session of the
// server's kind (type 3), executes one UPDATE, commits and ends the session, as every
// facade operation does. Next to it, pgbench runs the same statement on the same cluster
// over one kept connection, the floor that a connection pool can approach.
//
// Usage: eval "$(scripts/db-local env)"; bench_odbc_update [seconds per run, default 5]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/CountedPtr.h"
#include "database/DatabaseExceptions.h"
#include "database/SessionFactories.h"

using namespace KorvaneConsole;

namespace {

const char* kStatement = "UPDATE AgentPreference SET MaxEventLatency=MaxEventLatency";

double LayerRate(const std::string& dsn, int seconds) {
    CWinDatabase database(new CPersistentSessionFactory, true);
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    const auto start = Clock::now();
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
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return count / elapsed;
}

double PgbenchRate(int seconds, bool connectEach) {
    char script[] = "/tmp/korvane-bench-XXXXXX";
    const int fd = mkstemp(script);
    if (fd < 0) return -1;
    const std::string text = std::string(kStatement) + ";\n";
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return -1;
    close(fd);
    std::string pgbench = "pgbench";
    for (const char* candidate : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"})
        if (access(candidate, X_OK) == 0) {
            pgbench = candidate;
            break;
        }
    const std::string command = pgbench + " -n -c 1 -j 1 " + (connectEach ? "-C " : "") + "-T " +
                                std::to_string(seconds) + " -f " + script + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    double tps = -1;
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        double value = 0;
        if (sscanf(line, "tps = %lf", &value) == 1) tps = value;
    }
    if (pipe) pclose(pipe);
    unlink(script);
    return tps;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const char* dsn = std::getenv("KORVANE_TEST_DSN");
    if (dsn == nullptr || std::getenv("PGPORT") == nullptr) {
        std::fprintf(stderr,
                     "start the private database and load its environment first:\n"
                     "  scripts/db-local start && eval \"$(scripts/db-local env)\"\n");
        return 2;
    }
    try {
        const double layer = LayerRate(dsn, seconds);
        const double kept = PgbenchRate(seconds, false);
        const double reconnect = PgbenchRate(seconds, true);
        std::printf("statement: %s\n", kStatement);
        std::printf("layer (session + UPDATE + commit, pooled):  %10.0f per second\n", layer);
        std::printf("pgbench, one kept connection:                %10.0f per second\n", kept);
        std::printf("pgbench, new connection per transaction:     %10.0f per second\n", reconnect);
        if (kept > 0) std::printf("layer / pgbench kept connection:             %10.2f\n", layer / kept);
        if (reconnect > 0)
            std::printf("layer / pgbench new connections:             %10.2f\n", layer / reconnect);
    } catch (const KorvaneCommon::CException& e) {
        std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
        return 1;
    }
    return 0;
}
