// Fixture of the event and upload handler tests: the agent service of AgentServerTest,
// started for every test, with an installation directory of the test's own; requests of
// package type 2.
//
// Thread-safety: one test thread; the server's threads only reach the facade, the log
// and the installation directory.
#pragma once

#include <filesystem>
#include <string>

#include "common/ABody.h"
#include "tests/support/AgentServerFixture.h"
#include "tests/support/TempDir.h"

namespace KorvaneTest {

class HandlerServiceTest : public AgentServerTest {
protected:
    static constexpr int32_t kPackageType = 2;
    static constexpr int32_t kInstallType = 1;

    void SetUp() override {
        AgentServerTest::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directory(InstallPath());
        StartServer("InstallPath=" + InstallPath() + "\n", 2);
    }

    std::string InstallPath() const { return m_install / "install"; }
    std::string UploadPath(const std::string& below = "") const { return InstallPath() + "/Upload/" + below; }

    static KorvaneCommon::CHeader Header(int32_t agentId, int32_t bodyType) {
        return KorvaneCommon::CHeader(agentId, kPackageType, kInstallType, bodyType);
    }
    static void Send(KorvaneCommon::CSocket& socket, int32_t agentId, const KorvaneCommon::ABody& body) {
        Header(agentId, body.bodyType()).Send(socket);
        body.Send(socket);
    }
    static void ExpectOK(KorvaneCommon::CSocket& socket, int32_t agentId) {
        ExpectOk(socket, Header(agentId, 0));
    }
    // A file body as an agent sends it: the framed name and size, then the content.
    static std::string FileBody(const std::string& name, const std::string& content) {
        const std::string header = Str(name) + BE32(uint32_t(content.size()));
        return BE32(uint32_t(header.size())) + header + content;
    }

    TempDir m_install;
};

}  // namespace KorvaneTest
