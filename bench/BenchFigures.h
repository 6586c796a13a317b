// Helpers the benchmark programs share: the private database's data source, the median of repeated figures
// (the machine may be shared, so figures are taken in rounds) and pgbench's transactions per second for a
// script, as the reference a benchmark compares the server's database work with.
//
// Thread-safety: plain functions; RunPgbench blocks until pgbench ends.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace KorvaneBench {

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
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
    for (const char* candidate : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"}) {
        if (access(candidate, X_OK) == 0) {
            pgbench = candidate;
            break;
        }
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

}  // namespace KorvaneBench
