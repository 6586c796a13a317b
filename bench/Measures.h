// What the database benchmarks share: pgbench's rate for a script on the private cluster
// (the bound the server's database work is measured against), the process's resident
// memory and the median of a few rounds.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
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

// Transactions per second of the script with that many clients (and as many threads),
// over one kept connection each or a new connection per transaction; -1 when pgbench
// reported none.
inline double PgbenchRate(const std::string& script, int clients, int seconds, bool connectEach = false) {
    std::string pgbench = "pgbench";
    for (const char* candidate : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"})
        if (access(candidate, X_OK) == 0) {
            pgbench = candidate;
            break;
        }
    const std::string command = pgbench + " -n -c " + std::to_string(clients) + " -j " +
                                std::to_string(clients) + " " + (connectEach ? "-C " : "") + "-T " +
                                std::to_string(std::max(1, seconds)) + " -f " + script + " 2>&1";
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

inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace KorvaneBench
