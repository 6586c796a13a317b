// The upload area's upkeep on real files in a temporary installation directory: which
// entries a pass deletes for given limits, ages and sizes, and what it leaves alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/CConfiguration.h"
#include "server/tasks/UploadFileMaintThread.h"
#include "tests/support/FaultInjection.h"
#include "tests/support/ScopedConfig.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
namespace fs = std::filesystem;

namespace {

// Fixed clock for every test: each file's times are set to kNow minus its age and the pass runs at
// kNow, so ages are exact whatever the real clock says.
constexpr int64_t kNow = 1'700'000'000;
constexpr int64_t kMegabyte = 1048576;

struct File {
    std::string path;  // below the upload area
    int64_t size;      // made sparse: the sizes cost no disk
    int64_t age;       // seconds before the pass
};

// Builds a temporary installation with an empty Upload directory and a configuration whose
// InstallPath points at it. Member order matters: m_install is built first, so its path exists for
// m_config and m_area.
class UploadArea {
public:
    // limits holds extra "Key=value\n" lines after InstallPath; an empty string leaves the
    // defaults.
    explicit UploadArea(const std::string& limits)
        : m_config("InstallPath=" + m_install.path() + "\n" + limits), m_area(m_install / "Upload") {
        m_context.configuration = &m_configuration;
        fs::create_directories(m_area);
    }

    // Creates the files, then makes every directory newer than all of them.
    void Create(const std::vector<File>& files) {
        for (const File& file : files) {
            const std::string path = m_area + "/" + file.path;
            fs::create_directories(fs::path(path).parent_path());
            // O_TRUNC makes a file created twice start empty, so ftruncate alone sets its size.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // An ASSERT here returns only from Create, so a failed file leaves the rest uncreated
            // and the test keeps running.
            ASSERT_GE(fd, 0) << path;
            ASSERT_EQ(::ftruncate(fd, file.size), 0);
            ::close(fd);
            SetAge(path, file.age);
        }
        // Creating files updates their parent directories' times, so directories get age 0 only
        // after all files exist. The symlink check keeps a directory link from having its target's
        // times changed.
        for (const auto& entry : fs::recursive_directory_iterator(m_area)) {
            if (entry.is_directory() && !entry.is_symlink()) SetAge(entry.path(), 0);
        }
    }

    // A fresh thread object runs each pass at kNow, so no state carries from one pass to the next.
    void Pass() { UploadFileMaintThread(m_context).Run(kNow); }

    // What is left below the area, directories included, as relative paths.
    std::set<std::string> Remaining() const {
        // The area itself is never listed and links are not followed, so an empty result means
        // only the area is left.
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(m_area))
            names.insert(fs::relative(entry.path(), m_area).string());
        return names;
    }

    const std::string& area() const { return m_area; }
    const KorvaneTest::TempDir& install() const { return m_install; }

private:
    // AT_SYMLINK_NOFOLLOW sets a link's own times; for example, age 3601 gives atime and mtime
    // kNow - 3601.
    static void SetAge(const fs::path& path, int64_t age) {
        const timespec times[2] = {{kNow - age, 0}, {kNow - age, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }

    KorvaneTest::TempDir m_install;
    KorvaneTest::ScopedConfig m_config;
    CConfiguration m_configuration;
    HandlerContext m_context;
    std::string m_area;
};

// 117 files in three agent directories, the three directories counting as entries too:
// agent 1 holds the 10 oldest files, agent 2 the next 50, agent 3 the newest 57.
std::vector<File> HundredTwentyEntries() {
    std::vector<File> files;
    for (int i = 0; i < 117; ++i) {
        const int agent = i < 10 ? 1 : i < 60 ? 2 : 3;
        // Age 10000 - i makes f0 the oldest at 10000 s and f116 the newest at 9884 s.
        files.push_back({std::to_string(agent) + "/f" + std::to_string(i), 100, 10000 - i});
    }
    return files;
}

// all is taken by value and changed locally; names in gone that are not in all are ignored.
std::set<std::string> Without(std::set<std::string> all, const std::set<std::string>& gone) {
    for (const auto& name : gone) all.erase(name);
    return all;
}

TEST(UploadFileMaint, DeletesOldestEntriesUntilBothLimitsHold) {
    struct Case {
        const char* name;
        std::string limits;
        std::vector<File> files;
        std::set<std::string> deleted;  // everything else stays
    };
    std::set<std::string> oldest21 = {"1"};  // agent 1's directory goes once it is empty
    // Indices below 10 are agent 1's files and 10 to 20 are agent 2's, matching the split in
    // HundredTwentyEntries.
    for (int i = 0; i < 21; ++i) oldest21.insert((i < 10 ? "1/f" : "2/f") + std::to_string(i));
    // For 60 MB, deleting a leaves exactly 50 MB, which is not below the limit, so b goes too. For
    // the size limit 1, deleting a leaves 1,200,000 bytes, still above 1,048,576; deleting b
    // leaves 600,000. For temporaries, .d.part-x is not a partial name and 7/c is regular, so age
    // alone removes neither.
    const Case cases[] = {
        {"120 entries against the default 100: the 21 oldest go, 99 are left", "", HundredTwentyEntries(),
         oldest21},
        {"60 MB against the default 50 MB: oldest files go until less than 50 MB remain",
         "",
         {{"7/a", 10 * kMegabyte, 600},
          {"7/b", 10 * kMegabyte, 500},
          {"7/c", 10 * kMegabyte, 400},
          {"8/d", 10 * kMegabyte, 300},
          {"8/e", 10 * kMegabyte, 200},
          {"8/f", 10 * kMegabyte, 100}},
         {"7/a", "7/b"}},
        {"a file above 4 GB counts whole",
         "",
         {{"7/big", (int64_t{4} << 30) + kMegabyte, 900}, {"7/small", 1000, 800}},
         {"7/big"}},
        {"both limits -1: nothing happens",
         "UploadSizeLimit=-1\nUploadFileLimit=-1\n",
         {{"7/big", (int64_t{4} << 30), 900}, {"7/.a.part-12-0", 10, 7200}, {"7/b", 10, 800}},
         {}},
        {"size limit -1: the file limit still applies",
         "UploadSizeLimit=-1\nUploadFileLimit=2\n",
         {{"7/a", 100 * kMegabyte, 300}, {"7/b", 10, 200}, {"7/c", 10, 100}},
         {"7", "7/a", "7/b", "7/c"}},
        {"file limit below -1: the size limit still applies",
         "UploadSizeLimit=1\nUploadFileLimit=-5\n",
         {{"7/a", 600000, 300}, {"7/b", 600000, 200}, {"7/c", 600000, 100}},
         {"7/a", "7/b"}},
        {"temporaries of cut-off uploads older than an hour go, whatever the limits",
         "",
         {{"7/.a.part-12-0", 10, 3601},
          {"7/.b.part-12-1", 10, 600},
          {"7/c", 10, 7200},
          {"7/.d.part-x", 10, 7200}},
         {"7/.a.part-12-0"}},
        {"limits 0 empty the area",
         "UploadSizeLimit=0\nUploadFileLimit=0\n",
         {{"7/a", 10, 300}, {"8/b/c", 10, 200}},
         {"7", "7/a", "8", "8/b", "8/b/c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own temporary installation, so cases cannot see each other's files.
        UploadArea area(c.limits);
        area.Create(c.files);
        // Taken after Create, so the expected set includes the directories the files created.
        const std::set<std::string> before = area.Remaining();
        area.Pass();
        EXPECT_EQ(area.Remaining(), Without(before, c.deleted));
    }
}

TEST(UploadFileMaint, EmptiedAgentDirectoriesGoAndTheAreaStays) {
    UploadArea area("UploadFileLimit=1\n");
    area.Create({{"7/a", 10, 300}});
    // These empty directories hold no files; they must still go while the area remains.
    fs::create_directories(area.area() + "/8/inner/deeper");
    fs::create_directories(area.area() + "/9");
    area.Pass();
    EXPECT_TRUE(area.Remaining().empty());
    EXPECT_TRUE(fs::is_directory(area.area()));
}

TEST(UploadFileMaint, LinksAreDeletedNeverFollowed) {
    UploadArea area("UploadSizeLimit=0\nUploadFileLimit=0\n");
    const std::string outside = area.install() / "outside";
    fs::create_directories(outside);
    KorvaneTest::WriteFile(outside + "/keep", "data");
    area.Create({{"7/a", 10, 300}});
    // The link sits inside an agent directory and points at a directory holding a file outside the
    // area.
    fs::create_directory_symlink(outside, area.area() + "/7/link");
    area.Pass();
    EXPECT_TRUE(area.Remaining().empty());
    // The outside file's contents must be unchanged, so the pass removed the link and never
    // descended through it.
    EXPECT_EQ(KorvaneTest::ReadFile(outside + "/keep"), "data");
}

TEST(UploadFileMaint, AFileThatCannotBeDeletedStillCountsAsGone) {
    UploadArea area("UploadFileLimit=3\n");
    area.Create({{"7/a", 10, 400}, {"7/b", 10, 300}, {"7/c", 10, 200}, {"7/d", 10, 100}});
    KorvaneTest::FailingSystemCalls platform;
    // The expected set shows the refused unlink is the oldest file, 7/a, while b and c still go.
    platform.FailOn(KorvaneTest::FailingSystemCalls::Call::Unlink, 1, EBUSY);
    area.Pass();
    // Five entries against 3: three count as deleted, of which the oldest refused.
    EXPECT_EQ(area.Remaining(), (std::set<std::string>{"7", "7/a", "7/d"}));
}

// From the cases, a partial name needs a leading dot, a non-empty name, then ".part-", two decimal
// numbers joined by a hyphen, and nothing after them.
TEST(UploadFileMaint, PartialFileNamesAreThoseOfTheFileBody) {
    struct Case {
        const char* name;
        bool partial;
    };
    const Case cases[] = {
        {".report.txt.part-4711-0", true},
        {".a.part-1-22", true},
        {"report.txt.part-1-2", false},
        {".part-1-2", false},
        {".a.part-1", false},
        {".a.part-x-2", false},
        {".a.part-1-", false},
        {".a.part-1-2b", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UploadFileMaintThread::IsPartialFileName(c.name), c.partial) << c.name;
}

}  // namespace
