// Fixture of the facade tests: the private cluster emptied and seeded afresh for every
// test, a configuration store of the test's own, services that record what the facade
// hands to the scheduler and answer "downloading" for chosen agents, a clock the test
// moves by hand, and a facade built on all of it.
//
// Thread-safety: one test thread.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/CConfiguration.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"
#include "tests/database/DatabaseFixture.h"
#include "tests/support/ManualClock.h"
#include "tests/support/ScopedConfig.h"

namespace KorvaneTest {

class RecordingServices : public KorvaneConsole::AFacadeServices {
public:
    int32_t DefaultDeployGroup() override { return 1; }
    bool IsDownloadingVersion(int32_t agentId) override { return downloading.count(agentId) != 0; }
    void SetDirectoryGatewayPeriod(int32_t days) override { gatewayPeriods.push_back(days); }
    void WriteSystemEvent(int32_t eventType, int32_t agentId,
                          const KorvaneCommon::Details& parameters) override {
        KorvaneConsole::CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId,
                                                                      parameters);
    }

    std::set<int32_t> downloading;
    std::vector<int32_t> gatewayPeriods;
};

class FacadeTest : public DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        if (HasFatalFailure()) return;
        m_dsn = OwnDatabase();
        ResetDatabase();
        KorvaneConsole::CSharedDatabase::SetDataSourceName(m_dsn);
    }
    void TearDown() override {
        m_facade.reset();
        m_configuration.reset();
        DatabaseTest::TearDown();
    }

    // Every table emptied, identities restarted, the seed rows of a new installation back.
    void ResetDatabase() {
        const std::string tables =
            QueryText("SELECT string_agg(tablename, ',') FROM pg_tables WHERE schemaname = 'public'");
        Exec("TRUNCATE " + tables + " RESTART IDENTITY CASCADE");
        Exec(SchemaFile("03-seed.sql"));
    }

    static std::string SchemaFile(const char* name) {
        const std::string source = std::string(KORVANE_SOURCE_DIR) + "/database/schema/" + name;
        std::ifstream file(source);
        EXPECT_TRUE(file.good()) << source;
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // The facade works on whole tables (it loads every agent, counts them, takes the
    // highest id), so its tests get a database of their own per test process: parallel
    // test processes neither see nor disturb each other's rows. It is created from the
    // schema files on first use, reached through a data source added to a copy of the
    // ODBC configuration, and dropped when the process ends.
    std::string OwnDatabase() {
        static std::string dsn;
        if (!dsn.empty()) return dsn;
        const std::string name = "facade_" + std::to_string(::getpid());
        Exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        Exec("CREATE DATABASE " + name);
        std::atexit(&DropOwnDatabase);

        const char* ini = std::getenv("ODBCINI");
        EXPECT_NE(ini, nullptr);
        if (ini == nullptr) return m_dsn;
        std::ifstream base(ini);
        std::stringstream text;
        text << base.rdbuf();
        std::string section;  // the test data source's section, pointed at the new database
        {
            std::istringstream lines(text.str());
            std::string line;
            bool inside = false;
            while (std::getline(lines, line)) {
                if (!line.empty() && line[0] == '[') inside = line == "[" + m_dsn + "]";
                if (!inside || line.empty() || line[0] == '[') continue;
                if (line.rfind("Database", 0) == 0) line = "Database=" + name;
                section += line + "\n";
            }
        }
        const std::string ownDsn = m_dsn + "-" + name;
        OwnDatabaseState().ini = std::string(::testing::TempDir()) + "odbc-" + name + ".ini";
        std::ofstream(OwnDatabaseState().ini) << text.str() << "\n[" << ownDsn << "]\n" << section;
        OwnDatabaseState().name = name;
        OwnDatabaseState().mainDsn = m_dsn;
        ::setenv("ODBCINI", OwnDatabaseState().ini.c_str(), 1);

        m_dsn = ownDsn;
        Exec(SchemaFile("01-tables.sql"));
        Exec(SchemaFile("02-functions.sql"));
        dsn = ownDsn;
        return dsn;
    }

    struct OwnDatabaseInfo {
        std::string name;
        std::string mainDsn;
        std::string ini;
    };
    static OwnDatabaseInfo& OwnDatabaseState() {
        static OwnDatabaseInfo info;
        return info;
    }
    static void DropOwnDatabase() {
        OwnDatabaseInfo& info = OwnDatabaseState();
        if (info.name.empty()) return;
        try {
            KorvaneConsole::CWinDatabase database(new KorvaneConsole::CPersistentSessionFactory, true);
            KorvaneConsole::CountedPtr<KorvaneConsole::CWinDatabaseSession> session(
                database.CreateSession(KorvaneConsole::SessionTypeAutoCommit, info.mainDsn, "", ""));
            KorvaneConsole::CSqlStatement statement(session->Connection());
            statement.ExecuteStatement("DROP DATABASE IF EXISTS " + info.name + " WITH (FORCE)");
        } catch (...) {
            // Best effort at process end; scripts/db-local stop wipes the cluster anyway.
        }
        std::remove(info.ini.c_str());
    }

    // The facade on a configuration store with the given contents (created by the first call).
    KorvaneConsole::CDravenorDatabase& Facade(const std::string& configuration = "") {
        if (!m_facade) {
            m_config = std::make_unique<ScopedConfig>(configuration);
            m_configuration = std::make_unique<KorvaneConsole::CConfiguration>();
            m_facade = std::make_unique<KorvaneConsole::CDravenorDatabase>(FacadeDsn(), m_configuration.get(),
                                                                           &m_services, m_clock);
        }
        return *m_facade;
    }

    // The data source the facade reaches the test database through: the test's own, unless
    // a test routes it elsewhere (through a relay, say) before the facade is made.
    std::string FacadeDsn() const { return m_facadeDsn.empty() ? m_dsn : m_facadeDsn; }
    // The name of the test process's own database.
    static const std::string& OwnDatabaseName() { return OwnDatabaseState().name; }

    // A new facade object on the same database, as after a restart of the server.
    KorvaneConsole::CDravenorDatabase& Restart() {
        m_facade = std::make_unique<KorvaneConsole::CDravenorDatabase>(FacadeDsn(), m_configuration.get(),
                                                                       &m_services, m_clock);
        return *m_facade;
    }

    // A registered agent with the given computer name and version; returns its id.
    int32_t AddAgent(const std::string& computerName, int32_t versionId = 0, int32_t installTypeId = 1) {
        auto& facade = Facade();
        const int32_t agentId = facade.NextAgentId();
        facade.AddAgent(agentId, 1, 1, versionId, 100, 0x0100007F, computerName, 4000, 1, installTypeId);
        return agentId;
    }

    // Inserts an Agent row directly (the console's or a previous run's).
    void InsertAgentRow(int32_t agentId, const std::string& name, const std::string& more = "",
                        const std::string& values = "") {
        Exec("INSERT INTO Agent (AgentId, AgentName, ComputerName" + more + ") VALUES (" +
             std::to_string(agentId) + ",'" + name + "','" + name + "'" + values + ")");
    }

    std::string Int(const std::string& sql) { return std::to_string(QueryInt(sql)); }

    // The facade's time.
    int64_t Now() { return m_clock.Now(); }

    ManualClock m_clock;
    RecordingServices m_services;
    std::string m_facadeDsn;  // see FacadeDsn
    std::unique_ptr<ScopedConfig> m_config;
    std::unique_ptr<KorvaneConsole::CConfiguration> m_configuration;
    std::unique_ptr<KorvaneConsole::CDravenorDatabase> m_facade;
};

}  // namespace KorvaneTest
