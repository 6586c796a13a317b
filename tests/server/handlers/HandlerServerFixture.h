// Fixture of the configuration and firewall handler tests: the agent service of
// AgentServerTest with agent 5 (package type 1, version 1500) in the Agent table from the
// start. StartServer loads the cache, so a test adjusts rows before it.
//
// Thread-safety: one test thread; the server's threads log into a thread-safe log.
#pragma once

#include <string>

#include "tests/support/AgentServerFixture.h"

namespace KorvaneTest {

class HandlerServerTest : public AgentServerTest {
protected:
    static constexpr int32_t kAgent = 5;
    static constexpr const char* kConsoleVersion = "5.2.118";

    void SetUp() override {
        AgentServerTest::SetUp();
        if (HasFatalFailure()) return;
        Exec("INSERT INTO Version (VersionId) VALUES (1500)");
        InsertAgentRow(kAgent, "five", ",VersionId,AgentPackageTypeId,IP,UdpPort",
                       ",1500,1,'127.0.0.1',4000");
    }

    void StartServer() {
        AgentServerTest::StartServer(std::string("ConsoleVersion=") + kConsoleVersion + "\n", 2);
    }

    KorvaneConsole::CAgentHandle Agent() { return Facade().GetAgent(kAgent); }
    int32_t AgentColumn(const std::string& column) {
        return QueryInt("SELECT " + column + " FROM Agent WHERE AgentId=" + std::to_string(kAgent));
    }
};

}  // namespace KorvaneTest
