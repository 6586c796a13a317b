// Starting the sibling programs: real scripts in a temporary install directory record
// their arguments and open descriptors; the archiving and directory-gateway launchers
// with their failure texts; the directory-gateway task following its preference on a
// real scheduler.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/CConfiguration.h"
#include "server/CTimedExecute.h"
#include "server/tasks/CDirectoryGatewayLauncher.h"
#include "server/tasks/CProgramLauncher.h"
#include "server/tasks/CStowmereLauncher.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/IdleTask.h"
#include "tests/support/ManualClock.h"
#include "tests/support/RecordingPrograms.h"
#include "tests/support/ScopedConfig.h"

using namespace KorvaneConsole;
using KorvaneTest::LoggedRecord;

namespace {

class ProgramLauncherTest : public ::testing::Test {
protected:
    // The configuration store's directory is the install directory.
    KorvaneTest::ScopedConfig m_config;
    CConfiguration m_configuration;
    KorvaneTest::CapturingLog m_log;
    KorvaneTest::RecordingPrograms m_programs{m_config.dir().path()};
    CProgramLauncher m_launcher{m_configuration};

    void SetUp() override { m_config.Write("InstallPath=" + m_config.dir().path() + "\nInstallType=Domain\n"); }

    bool Logged(const std::string& source, const std::string& message) {
        for (const LoggedRecord& record : m_log.records())
            if (record.source == source && record.message == message &&
                record.severity == KorvaneCommon::SeverityWarning)
                return true;
        return false;
    }
};

TEST_F(ProgramLauncherTest, ArgumentsSplitAtBlanksWithQuotesGroupingAndNoShell) {
    const struct {
        const char* arguments;
        const char* run;
    } cases[] = {
        {"", "Quickel.exe"},
        {"/Download", "Quickel.exe|/Download"},
        {"/Download /Group \"Lab PCs\"", "Quickel.exe|/Download|/Group|Lab PCs"},
        {"  spaced \t out  ", "Quickel.exe|spaced|out"},
        {"\"\" x", "Quickel.exe||x"},
        {"say\" it \"loud", "Quickel.exe|say it loud"},
        {"\"unclosed group", "Quickel.exe|unclosed group"},
        {"/Download; touch injected && $(touch injected) `touch injected`",
         "Quickel.exe|/Download;|touch|injected|&&|$(touch|injected)|`touch|injected`"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(m_launcher.LaunchProgram("Quickel.exe", c.arguments)) << c.arguments;
        EXPECT_EQ(m_programs.NextRun(), c.run) << c.arguments;
    }
    EXPECT_FALSE(KorvaneTest::FileExists(m_config.dir() / "injected"));
    EXPECT_FALSE(KorvaneTest::FileExists("injected"));
}

TEST_F(ProgramLauncherTest, ChildGetsNoDescriptorOfTheServerAndIsReaped) {
    // A descriptor opened without close-on-exec, as a careless library would.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    ASSERT_EQ(::dup2(leaky, 77), 77);
    pid_t child = 0;
    ASSERT_TRUE(m_launcher.LaunchProgram("Stowmere.exe", "", &child));
    EXPECT_EQ(m_programs.NextRun(), "Stowmere.exe");
    const std::string descriptors = " " + m_programs.Descriptors();
    EXPECT_EQ(descriptors.find(" 77 "), std::string::npos) << descriptors;
    EXPECT_EQ(descriptors.find(" " + std::to_string(leaky) + " "), std::string::npos) << descriptors;
    ::close(77);
    ::close(leaky);

    ASSERT_TRUE(m_launcher.WaitForChildren(20000));
    // Reaped by the launcher: nothing left for anyone to wait for, no zombie.
    EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(ProgramLauncherTest, LaunchersStartTheirProgramOrLogTheFailure) {
    CStowmereLauncher stowmere(m_launcher);
    CDirectoryGatewayLauncher gateway(m_launcher, m_configuration);
    stowmere.Run(0);
    EXPECT_EQ(m_programs.NextRun(), "Stowmere.exe");
    gateway.Run(0);
    EXPECT_EQ(m_programs.NextRun(), "Rostrel.exe");

    // Only an installation of type "Domain", exactly, has a directory gateway: the
    // archiver's run comes next.
    for (const char* installType : {"Local", "domain", "Domains"}) {
        m_config.Write("InstallPath=" + m_config.dir().path() + "\nInstallType=" + installType + "\n");
        gateway.Launch();
        stowmere.Run(0);
        EXPECT_EQ(m_programs.NextRun(), "Stowmere.exe") << installType;
    }
    m_config.Write("InstallPath=" + m_config.dir().path() + "\nInstallType=Domain\n");

    m_programs.Remove("Stowmere.exe");
    m_programs.Remove("Rostrel.exe");
    stowmere.Run(0);
    gateway.Run(0);
    EXPECT_TRUE(Logged("CStowmereLauncher::Run", "Failed to launch stowmere process"));
    EXPECT_TRUE(Logged("CDirectoryGatewayLauncher::Run", "Failed to launch directory gateway process"));
}

TEST_F(ProgramLauncherTest, DirectoryGatewayTaskFollowsTheRefreshRate) {
    KorvaneTest::ManualClock clock;
    CTimedExecute scheduler(clock);
    KorvaneTest::IdleTask poll;
    scheduler.AddTask(&poll, 1, 1, false, false, 0);
    CDirectoryGatewayLauncher gateway(m_launcher, m_configuration);
    const int64_t start = clock.Now();
    const auto next = [&] { return scheduler.NextRun(&gateway); };

    // Read before the scheduler is known: applied when it is.
    gateway.SetPeriod(1);
    EXPECT_FALSE(next());
    gateway.Attach(scheduler);
    ASSERT_TRUE(next());
    EXPECT_EQ(*next(), start + 7200);

    // A new rate waits for the next run; the run starts the gateway.
    gateway.SetPeriod(3);
    EXPECT_EQ(*next(), start + 7200);
    clock.Set(start + 7200);
    scheduler.RunLoop();
    EXPECT_EQ(m_programs.NextRun(), "Rostrel.exe");
    EXPECT_EQ(*next(), start + 7200 + 3 * 86400);

    gateway.SetPeriod(0);
    EXPECT_FALSE(next());
    gateway.SetPeriod(0);
    EXPECT_FALSE(next());
    gateway.SetPeriod(2);
    EXPECT_EQ(*next(), start + 7200 + 7200);
    // Rates the scheduler's period cannot hold count as none.
    gateway.SetPeriod(-1);
    EXPECT_FALSE(next());
    gateway.SetPeriod(100000);
    EXPECT_FALSE(next());
    EXPECT_EQ(scheduler.TaskCount(), 1);
}

}  // namespace
