// The server's facade services installed in the real facade: the disconnect pass spares
// an agent the version manager sees downloading, and the directory-gateway period read
// with the preferences reaches the handler the owner plugged in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tasks/CServerFacadeServices.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"
#include "tests/database/FacadeFixture.h"
#include "tests/support/ManualClock.h"

using namespace KorvaneConsole;

namespace {

class ServerFacadeServicesTest : public KorvaneTest::FacadeTest {};

TEST_F(ServerFacadeServicesTest, TheFacadeAsksTheVersionManagerAndTheOwnersHandler) {
    Exec("UPDATE AgentPreference SET HeartbeatFrequency=300, IsManualHeartbeat=1, OSGroupRefreshRate=3");
    const int64_t now = Now();
    for (const int32_t agentId : {9, 10}) {
        InsertAgentRow(agentId, "host" + std::to_string(agentId), ",AgentState,HIPSStatus,LastConnectionTime",
                       ",1,1," + std::to_string(now - 5000));
    }
    KorvaneTest::ManualClock clock(now);
    CDravenorDatabase& facade = Facade();
    CTriggerManager triggers(*m_configuration, clock);
    CVersionManager versions(facade, triggers, *m_configuration, clock);
    std::vector<int32_t> periods;
    CServerFacadeServices services(versions, [&](int32_t days) { periods.push_back(days); });
    facade.SetServices(&services);

    facade.Init();
    EXPECT_EQ(periods, std::vector<int32_t>{3});

    versions.StartVersionDownload(9, 2000);
    Facade().MarkDisconnectedAgents(now);
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=9"), 1);
    EXPECT_EQ(QueryInt("SELECT AgentState FROM Agent WHERE AgentId=10"), 3);

    // New agents join the default deploy group.
    const int32_t added = AddAgent("new");
    EXPECT_EQ(QueryInt("SELECT VersionDeployGroupId FROM Agent WHERE AgentId=" + std::to_string(added)),
              versions.DefaultDeployGroup());

    // Without a handler the period goes nowhere.
    services.SetDirectoryGatewayHandler({});
    Facade().RefreshPreferenceData(true);
    EXPECT_EQ(periods.size(), 1u);
    Facade().SetServices(nullptr);
}

}  // namespace
