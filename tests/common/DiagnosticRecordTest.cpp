/*
 * Tests diagnostic records and the log object they go to. They cover the text a record builds from
 * an exception, its details and its location; how the policy value sends each severity to the file
 * or to the database output; logging a record only once; the entry layout; rotation into the
 * "-old" file at kRotateSize; a write repeated after EINTR; and the naming of the old file.
 * LogFixture installs a CDebug writing into a temporary directory as the shared instance before
 * each test and clears it afterwards, so records made in a test log through that object.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/TempDir.h"

using namespace KorvaneCommon;
using KorvaneTest::ReadFile;
using KorvaneTest::TempDir;

namespace {

// A log object writing into a temporary directory for the duration of a test.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override { Install(0); }
    // Tests call this again to replace the instance SetUp installed with one using a different
    // policy.
    void Install(uint32_t policy) {
        debug_ = std::make_unique<CDebug>(policy, dir_ / "KorvaneServer.log");
        CDebug::SetInstance(debug_.get());
    }
    // Clearing the instance keeps later code from reaching a CDebug destroyed along with the
    // fixture.
    void TearDown() override { CDebug::SetInstance(nullptr); }
    std::string LogText() const { return ReadFile(dir_ / "KorvaneServer.log"); }

    TempDir dir_;
    std::unique_ptr<CDebug> debug_;
};

KORVANE_EXCEPTION(TestRecvException, CException, "Communication Recv");

TEST_F(LogFixture, TextFromExceptionCarriesDetailsAndLocation) {
    TestRecvException ex("ABody::Recv: received unexpected buffer size", 0);
    ex.AddDetail("Header info", "h");
    DiagnosticRecord record(SeverityWarning, ex, "ASession::Run");
    record.AddDetail("Resolution", "Connection closed");
    // The text runs: the category, "Details:" with the message and its error code, the exception's
    // own details, the record's details, and "Location:" last with no newline after it.
    EXPECT_EQ(record.Text(),
              "Communication Recv\n"
              "Details: ABody::Recv: received unexpected buffer size\nError code: 0\n"
              "Header info: h\n"
              "Resolution: Connection closed\n"
              "Location: ASession::Run");
}

TEST_F(LogFixture, ThrowSiteAppearsOnlyWithSourceFile) {
    CException ex("boom", 5, "x.cpp", 12);
    DiagnosticRecord record(SeverityError, ex, "A::B");
    // "Thrown in" with file and line follows only when the exception was given a source file. The
    // formatted detail "1234567 users" is cut to its first 6 characters, giving "123456".
    EXPECT_EQ(record.details().at(0).second, "boom\nError code: 5\nThrown in x.cpp Line 12");
    record.AddDetail("Limit", "%d users", 1234567, 6);
    EXPECT_EQ(record.details().at(1).second, "123456");
}

// Counts what reaches the database output instead of writing it.
class CountingDebug : public CDebug {
public:
    using CDebug::CDebug;
    // Each call to the database output is kept as its severity and parameter list.
    std::vector<std::pair<int32_t, Details>> events;

protected:
    void WriteSystemEvent(int32_t severity, const Details& parameters) override {
        events.emplace_back(severity, parameters);
    }
};

TEST_F(LogFixture, PolicyBytesSelectWhatReachesTheFile) {
    CountingDebug counting(0x00000101, dir_ / "KorvaneServer.log");  // Fatal Error and Error to the file only
    CDebug::SetInstance(&counting);
    { DiagnosticRecord r(SeverityError, "an error", "A::B"); }
    { DiagnosticRecord r(SeverityWarning, "a warning", "A::B"); }
    { DiagnosticRecord r(SeverityDebug, "a debug note", "A::B"); }
    CDebug::Instance().Log(SeverityError, "a logged error", "A::C");
    const std::string text = LogText();
    // A file entry is "Severity:", "Source: Agent Server", the message, "Location:", and then a
    // dashed separator line.
    EXPECT_NE(text.find("Severity: Error\nSource: Agent Server\nan error\nLocation: A::B\n---"),
              std::string::npos);
    EXPECT_NE(text.find("Severity: Error\nSource: Agent Server\na logged error\nLocation: A::C\n---"),
              std::string::npos);
    EXPECT_EQ(text.find("a warning"), std::string::npos);
    EXPECT_EQ(text.find("a debug note"), std::string::npos);
    EXPECT_TRUE(counting.events.empty()) << "no flag 4: nothing goes to the database";
}

TEST_F(LogFixture, DefaultPolicySendsAllButDebugToTheDatabase) {
    CountingDebug counting(CDebug::kDefaultPolicy, dir_ / "KorvaneServer.log");
    CDebug::SetInstance(&counting);
    {
        DiagnosticRecord r(SeverityError, "an error", "A::B");
        r.AddDetail("Resolution", "none");
    }
    { DiagnosticRecord r(SeverityWarning, "a warning", "A::B"); }
    { DiagnosticRecord r(SeverityDebug, "a debug note", "A::B"); }
    CDebug::Instance().Log(SeverityWarning, "", "A::C");
    // The error, the warning and the empty-message Log reach the database output; the debug record
    // does not.
    ASSERT_EQ(counting.events.size(), 3u);
    EXPECT_EQ(counting.events[0].first, SeverityError);
    // Parameters come as Failure, Location and Severity, and then details added by the caller.
    EXPECT_EQ(
        counting.events[0].second,
        (Details{
            {"Failure", "an error"}, {"Location", "A::B"}, {"Severity", "Error"}, {"Resolution", "none"}}));
    EXPECT_EQ(counting.events[1].first, SeverityWarning);
    EXPECT_TRUE(counting.events[2].second.empty()) << "Log with an empty message has no parameter";
    EXPECT_EQ(LogText().find("a debug note"), std::string::npos);
}

TEST_F(LogFixture, RecordIsLoggedOnce) {
    Install(0x00050505);
    {
        DiagnosticRecord r(SeverityWarning, "only once", "A::B");
        // Logging explicitly and then destroying the record must write one entry; find and rfind
        // agree only when the text occurs once.
        r.Log();
    }
    const std::string text = LogText();
    EXPECT_EQ(text.find("only once"), text.rfind("only once"));
}

TEST_F(LogFixture, LogWithEmptySourceHasNoLocationLine) {
    Install(0x00050505);
    // With an empty source the Location line is left out and the dashes follow the message
    // directly.
    CDebug::Instance().Log(SeverityError, "main: StartServiceCtrlDispatcher failed", "");
    EXPECT_NE(
        LogText().find("Severity: Error\nSource: Agent Server\nmain: StartServiceCtrlDispatcher failed\n"
                       "--------------------------------------------------\n"),
        std::string::npos);
}

TEST_F(LogFixture, RotatesAtThreshold) {
    Install(0x00050505);
    const std::string path = dir_ / "KorvaneServer.log";
    const std::string old = dir_ / "KorvaneServer-old.log";
    KorvaneTest::WriteFile(old, "stale");
    // Fill the file so that one more entry of known size lands exactly on a boundary.
    CDebug::Instance().Log(SeverityError, "probe", "");
    // Measured from a freshly installed log, this is the size of one probe entry.
    const size_t entry = LogText().size();
    for (const int64_t target : {CDebug::kRotateSize - 1, CDebug::kRotateSize}) {
        std::remove(path.c_str());
        // Filling to target minus one entry makes the next entry end exactly at target. At
        // kRotateSize - 1 the file stays and the old file still holds "stale". At kRotateSize the
        // whole file replaces the old one and no current file remains.
        KorvaneTest::WriteFile(path, std::string(static_cast<size_t>(target) - entry, 'x'));
        CDebug::Instance().Log(SeverityError, "probe", "");
        if (target < CDebug::kRotateSize) {
            EXPECT_EQ(LogText().size(), static_cast<size_t>(target));
            EXPECT_EQ(ReadFile(old), "stale");
        } else {
            EXPECT_FALSE(KorvaneTest::FileExists(path));
            EXPECT_EQ(ReadFile(old).size(), static_cast<size_t>(target));
        }
    }
}

TEST_F(LogFixture, InterruptedWriteStillWritesTheWholeEntry) {
    Install(0x00050505);
    {
        KorvaneTest::FailingSystemCalls failing;
        // The first write fails with EINTR, and a count of 2 shows the call was repeated. The
        // entry must still appear in full.
        failing.FailOn(KorvaneTest::FailingSystemCalls::Call::Write, 1, EINTR);
        CDebug::Instance().Log(SeverityError, "interrupted once", "A::B");
        EXPECT_EQ(failing.count(), 2) << "the interrupted write is repeated";
    }
    EXPECT_NE(LogText().find("Severity: Error\nSource: Agent Server\ninterrupted once\nLocation: A::B\n"
                             "--------------------------------------------------\n"),
              std::string::npos)
        << LogText();
}

TEST(CDebugNames, OldFileName) {
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/opt/k/logs/KorvaneServer.log", "/opt/k/logs/KorvaneServer-old.log"},
        {"/opt/k/logs/KorvaneServer", "/opt/k/logs/KorvaneServer-old"},
        {"/opt/k.d/logs/KorvaneServer", "/opt/k.d/logs/KorvaneServer-old"},
        {"C:\\k.d\\KorvaneServer", "C:\\k.d\\KorvaneServer-old"},
        {"a.b.c", "a.b-old.c"},
    };
    // "-old" goes before the last '.' in the file name only. Dots in directory names are ignored
    // with either separator, and a name without a dot gets "-old" at its end.
    for (const auto& c : cases) EXPECT_EQ(CDebug::OldFileName(c.path), c.expected) << c.path;
}

}  // namespace
