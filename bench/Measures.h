// What the benchmarks share: the private database's data source, pgbench's rate for a
// script on the private cluster (the bound the server's database work is measured
// against), the process's resident memory and the median of a few rounds (the machine may
// be shared, so figures are taken in rounds).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace KorvaneBench {

inline long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The private database's data source, or nullptr (after saying how to get one) when its
// environment is not loaded.
inline const char* PrivateDatabase() {
    const char* dsn = std::getenv("KORVANE_TEST_DSN");
    if (dsn != nullptr && std::getenv("PGPORT") != nullptr) return dsn;
    std::fprintf(stderr,
                 "start the private database and load its environment first:\n"
                 "  scripts/db-local start && eval \"$(scripts/db-local env)\"\n");
    return nullptr;
}

// pgbench (of the cluster's PostgreSQL when installed there) with the given options and
// script on the database of the environment (PGHOST, PGPORT, ...); -1 when it reports no
// rate.
inline double PgbenchTps(const std::string& options, const std::string& script) {
    std::string pgbench = "pgbench";
    for (const char* candidate : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"})
        if (access(candidate, X_OK) == 0) {
            pgbench = candidate;
            break;
        }
    const std::string command = pgbench + " -n " + options + " -f " + script + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    double tps = -1;
    char line[512];
    while (pipe && fgets(line, sizeof(line), pipe)) {
        double value = 0;
        if (sscanf(line, "tps = %lf", &value) == 1) tps = value;
    }
    if (pipe) pclose(pipe);
    return tps;
}

// Transactions per second of the script with that many clients (and as many threads),
// over one kept connection each or a new connection per transaction.
inline double PgbenchRate(const std::string& script, int clients, int seconds, bool connectEach = false) {
    return PgbenchTps("-c " + std::to_string(clients) + " -j " + std::to_string(clients) + " " +
                          (connectEach ? "-C " : "") + "-T " + std::to_string(std::max(1, seconds)),
                      script);
}

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace KorvaneBench
