// Fixture of the facade tests: the private cluster emptied and seeded afresh for every
// test, a configuration store of the test's own, services that record what the facade
// hands to the scheduler and answer "downloading" for chosen agents, and a facade built
// on all of it.
//
// Thread-safety: one test thread.
#pragma once

#include <ctime>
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
        std::string source = __FILE__;
        source = source.substr(0, source.rfind('/')) + "/../../database/schema/03-seed.sql";
        std::ifstream seed(source);
        ASSERT_TRUE(seed.good()) << source;
        std::stringstream text;
        text << seed.rdbuf();
        Exec(text.str());
    }

    // The facade on a configuration store with the given contents (created by the first call).
    KorvaneConsole::CDravenorDatabase& Facade(const std::string& configuration = "") {
        if (!m_facade) {
            m_config = std::make_unique<ScopedConfig>(configuration);
            m_configuration = std::make_unique<KorvaneConsole::CConfiguration>();
            m_facade = std::make_unique<KorvaneConsole::CDravenorDatabase>(m_dsn, m_configuration.get(),
                                                                           &m_services);
        }
        return *m_facade;
    }

    // A new facade object on the same database, as after a restart of the server.
    KorvaneConsole::CDravenorDatabase& Restart() {
        m_facade =
            std::make_unique<KorvaneConsole::CDravenorDatabase>(m_dsn, m_configuration.get(), &m_services);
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

    static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

    RecordingServices m_services;
    std::unique_ptr<ScopedConfig> m_config;
    std::unique_ptr<KorvaneConsole::CConfiguration> m_configuration;
    std::unique_ptr<KorvaneConsole::CDravenorDatabase> m_facade;
};

}  // namespace KorvaneTest
