// File uploads through the real service into a temporary installation directory: where
// files land, the system event that records them, the names and directory failures that
// are refused, and an event write failure that the agent does not hear of.
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/DiagnosticRecord.h"
#include "database/CSharedDatabase.h"
#include "server/handlers/CFileUploadProtocolHandler.h"
#include "tests/server/handlers/HandlerServiceFixture.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::LoggedRecord;
namespace fs = std::filesystem;

namespace {

// Agent 7 is the row that SetUp inserts, so every upload in these tests is expected under the "7"
// subdirectory of the upload area, for example UploadPath("7/report.txt").
constexpr int32_t kAgentId = 7;

class FileUploads : public KorvaneTest::HandlerServiceTest {
protected:
    void SetUp() override {
        HandlerServiceTest::SetUp();
        // Stops here if the base SetUp already failed fatally, so no agent row is inserted into a
        // database that may not be usable.
        if (HasFatalFailure()) return;
        InsertAgentRow(kAgentId, "agent-seven");
    }

    // Writes the header and then the raw body built by FileBody, instead of a CFileUploadRequest
    // that reads a real file. This lets a test send names that no agent-side file could carry,
    // such as an empty name or one with an embedded NUL.
    static void SendUpload(CSocket& socket, const std::string& name, const std::string& content) {
        Header(kAgentId, CFileUploadRequest::kBodyType).Send(socket);
        const std::string body = FileBody(name, content);
        socket.Send(body.data(), int32_t(body.size()));
    }

    // Every path below the installation directory, relative to it.
    std::set<std::string> InstalledPaths() {
        // A sorted set makes the comparison independent of the iterator's order. The iterator
        // throws if the installation directory is missing, so this is only called while it exists.
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(InstallPath()))
            paths.insert(fs::relative(entry.path(), InstallPath()).string());
        return paths;
    }

    // string_agg yields NULL over zero rows, and coalesce turns that into "", which the refusal
    // tests compare against. The ORDER BY EventId makes the text follow the order in which the
    // events were written.
    std::string StoredLocations() {
        return QueryText(
            "SELECT coalesce(string_agg(p.EventParameterName || '=' || p.EventParameterValue, ',' ORDER BY "
            "e.EventId), '') FROM SystemEvent e JOIN SystemEventParameter p USING (EventId) WHERE "
            "e.SystemEventTypeID = 50005 AND e.AgentId = " +
            std::to_string(kAgentId));
    }
};

TEST_F(FileUploads, UploadsOfOneAgentLandInItsDirectoryAndAreRecorded) {
    KorvaneTest::TempDir agentSide;
    const std::string report = agentSide / "report.txt";
    KorvaneTest::WriteFile(report, std::string(10000, 'r'));
    auto socket = Connect();
    Send(*socket, kAgentId, CFileUploadRequest(report));  // the upload area is created
    ExpectOK(*socket, kAgentId);
    // The (pointer, length) constructor keeps all three bytes. A plain literal would stop at the
    // leading NUL and give an empty string.
    SendUpload(*socket, "trace.bin", std::string("\0\1\2", 3));  // it exists now: fine
    ExpectOK(*socket, kAgentId);

    EXPECT_EQ(KorvaneTest::ReadFile(UploadPath("7/report.txt")), std::string(10000, 'r'));
    EXPECT_EQ(KorvaneTest::ReadFile(UploadPath("7/trace.bin")), std::string("\0\1\2", 3));
    // Comparing the whole tree, not only the two files, shows that nothing else was left in the
    // installation directory.
    EXPECT_EQ(InstalledPaths(),
              (std::set<std::string>{"Upload", "Upload/7", "Upload/7/report.txt", "Upload/7/trace.bin"}));
    EXPECT_EQ(StoredLocations(),
              "file location=" + UploadPath("7/report.txt") + ",file location=" + UploadPath("7/trace.bin"));
}

TEST_F(FileUploads, NamesThatCouldLeaveTheAgentDirectoryAreRefused) {
    const std::string absolute = m_install / "escaped";
    const std::string names[] = {"../x", "..", absolute, std::string("a\0b", 3), "a/b", "a\\b", ""};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // A fresh connection per name, because each refusal closes the socket.
        auto socket = Connect();
        SendUpload(*socket, name, "payload");
        ExpectClosed(*socket);
    }
    StopServer();
    // Upload/7 is expected to exist even though every name was refused, while no file lands in it.
    EXPECT_EQ(InstalledPaths(), (std::set<std::string>{"Upload", "Upload/7"}));
    EXPECT_FALSE(fs::exists(absolute));
    EXPECT_EQ(StoredLocations(), "");
    const auto warnings = RecordsSince(0, SeverityWarning);
    // One warning per refused name. rfind(prefix, 0) == 0 tests that Details starts with the
    // message.
    ASSERT_EQ(warnings.size(), std::size(names));
    for (const auto& record : warnings) {
        EXPECT_EQ(record.Detail("Details").rfind("AFileBody::Recv(): file name has illegal characters", 0),
                  0u)
            << record.Detail("Details");
    }
}

TEST_F(FileUploads, DirectoryFailuresAreRefusedAfterTheWholeRequestWasRead) {
    const std::string uploadFailure =
        "CFileUploadProtocolHandler::HandleSession() failed to create the upload directory.";
    const std::string agentFailure =
        "CFileUploadProtocolHandler::HandleSession(): failed to create the agent specific upload directory.";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int32_t code;
        std::string message;
    };
    // Each arrange breaks a different step of directory creation: a missing installation directory
    // gives ENOENT, and a plain file where a directory must go gives ENOTDIR. Only the last case
    // reaches the agent directory, so it expects the other message.
    const Case cases[] = {
        {"the installation directory is missing", [&] { fs::remove_all(InstallPath()); }, ENOENT,
         uploadFailure},
        {"a file is in the place of the upload directory",
         [&] { KorvaneTest::WriteFile(InstallPath() + "/Upload", "x"); }, ENOTDIR, uploadFailure},
        {"a file is in the place of the agent directory",
         [&] {
             fs::create_directory(UploadPath());
             KorvaneTest::WriteFile(UploadPath("7"), "x");
         },
         ENOTDIR, agentFailure},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The installation directory is rebuilt before each case, so what one arrange left behind
        // cannot affect the next case.
        fs::remove_all(InstallPath());
        fs::create_directory(InstallPath());
        c.arrange();
        auto socket = Connect();
        // The 20000-byte body must be read in full before the error reply. Otherwise
        // ExpectErrorReply would not see the reply as the next thing on the socket.
        SendUpload(*socket, "report.txt", std::string(20000, 'r'));
        ExpectErrorReply(*socket, c.code, c.message);
        ExpectClosed(*socket);
    }
    EXPECT_EQ(StoredLocations(), "");
}

TEST_F(FileUploads, AFailedEventWriteIsLoggedAndTheUploadStillAcknowledged) {
    // With a data source that refuses connections, only the event write can fail. The file itself
    // is still written and acknowledged.
    CSharedDatabase::SetDataSourceName(KorvaneTest::RefusedDsn());
    auto socket = Connect();
    SendUpload(*socket, "report.txt", "content");
    ExpectOK(*socket, kAgentId);
    // Restores the test's data source before the checks below query the database.
    CSharedDatabase::SetDataSourceName(m_dsn);
    EXPECT_EQ(KorvaneTest::ReadFile(UploadPath("7/report.txt")), "content");
    const auto errors = RecordsSince(0, SeverityError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, "CFileUploadProtocolHandler::HandleSession");
    EXPECT_EQ(StoredLocations(), "");
}

}  // namespace
