// Benchmark of the notification poll on the private cluster (eval "$(scripts/db-local env)"):
// 100,000 agent-specific NotifyServer rows (type 2) across 10,000 cached agents, processed
// by PollNotifyServer (batches of 100: select, indicators on the cache entries, wake-up
// requests, two clean-up statements and a commit per batch). The bound, measured in the
// same run on the same rows: a plain "UPDATE NotifyServer SET IsRead=1 WHERE Id BETWEEN"
// per batch of 100 rows, each committed. The benchmark empties the tables it uses.
// Usage: bench_notification_poll [rows] [agents]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/CDebug.h"
#include "database/CDravenorDatabase.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/NotificationActions.h"
#include "database/SessionFactories.h"

using namespace KorvaneConsole;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class Sql {
public:
    explicit Sql(const std::string& dsn) : m_dsn(dsn), m_database(new CPersistentSessionFactory, true) {}
    void Exec(const std::string& sql, bool manualCommit = false) {
        CountedPtr<CWinDatabaseSession> session(m_database.CreateSession(
            manualCommit ? SessionTypeManualCommit : SessionTypeAutoCommit, m_dsn, "", ""));
        CSqlStatement statement(session->Connection());
        statement.ExecuteStatement(sql);
        if (manualCommit) session->Commit(true);
    }

private:
    std::string m_dsn;
    CWinDatabase m_database;
};

// Counts the wake-ups the poll asks for.
class CountingActions : public ANotificationActions {
public:
    void Trigger(CAgentCacheEntry&, int64_t, int32_t) override { ++triggers; }
    void ReloadVersions() override {}
    void AgentUpdateNow(bool) override {}
    void RescheduleInstantUpdate(int64_t) override {}
    void StartDirectoryGateway() override {}
    void AgentReleased(int32_t, int64_t) override {}
    long triggers = 0;
};

void FillRows(Sql& sql, int32_t rows, int32_t agents) {
    sql.Exec("TRUNCATE NotifyServer RESTART IDENTITY");
    sql.Exec("INSERT INTO NotifyServer (AgentId, NotifyServerTypeId) SELECT g % " + std::to_string(agents) +
             " + 1, 2 FROM generate_series(0," + std::to_string(rows - 1) + ") g");
    sql.Exec("VACUUM ANALYZE NotifyServer");
}

}  // namespace

int main(int argc, char** argv) {
    const char* dsnVariable = std::getenv("KORVANE_TEST_DSN");
    if (!dsnVariable) {
        std::fprintf(stderr, "KORVANE_TEST_DSN is not set: eval \"$(scripts/db-local env)\"\n");
        return 2;
    }
    const std::string dsn = dsnVariable;
    const int32_t rows = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int32_t agents = argc > 2 ? std::atoi(argv[2]) : 10000;
    KorvaneCommon::CDebug log(0, "/dev/null");
    KorvaneCommon::CDebug::SetInstance(&log);

    Sql sql(dsn);
    sql.Exec("TRUNCATE Agent, NotifyServer, AgentApplication RESTART IDENTITY CASCADE");
    sql.Exec("INSERT INTO Agent (AgentId, AgentName, ComputerName, AgentState, RequestedAgentState, IP, UdpPort, "
             "LastConnectionTime, IsDeleted, VersionDeployGroupId, AgentPackageTypeId, InstallTypeId) "
             "SELECT g, 'WS-' || g, 'ws-' || g, 1, 1, '10.0.' || (g / 256 % 256) || '.' || (g % 256), 4000, "
             "extract(epoch from now())::integer, 0, 1, 1, 1 FROM generate_series(1," +
             std::to_string(agents) + ") g");
    CDravenorDatabase facade(dsn);
    facade.Init();

    FillRows(sql, rows, agents);
    CountingActions actions;
    const Clock::time_point pollStart = Clock::now();
    facade.PollNotifyServer(static_cast<int64_t>(std::time(nullptr)), actions);
    const double poll = Seconds(Clock::now() - pollStart);

    FillRows(sql, rows, agents);
    const Clock::time_point boundStart = Clock::now();
    for (int32_t first = 1; first <= rows; first += 100) {
        sql.Exec("UPDATE NotifyServer SET IsRead=1 WHERE Id BETWEEN " + std::to_string(first) + " AND " +
                     std::to_string(first + 99),
                 true);
    }
    const double bound = Seconds(Clock::now() - boundStart);

    std::printf("rows %d across %d agents (%ld wake-ups requested)\n", rows, agents, actions.triggers);
    std::printf("PollNotifyServer:            %8.3f s  %10.0f rows/s\n", poll, rows / poll);
    std::printf("UPDATE ... BETWEEN per 100:  %8.3f s  %10.0f rows/s\n", bound, rows / bound);
    std::printf("poll / bound time ratio:     %8.2f\n", poll / bound);
    sql.Exec("TRUNCATE Agent, NotifyServer, AgentApplication RESTART IDENTITY CASCADE");
    KorvaneCommon::CDebug::SetInstance(nullptr);
    return 0;
}
