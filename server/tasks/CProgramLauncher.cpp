/*
 * Starts programs from the install directory with posix_spawn and reaps each child on a detached
 * thread. LaunchProgram builds argv from the path and SplitArguments, then spawns with standard
 * input on /dev/null and descriptors 3 and up closed. It then counts the child in the shared
 * Children state. The reaper holds that state by shared pointer; after waitpid it decrements the
 * count and notifies, which is what WaitForChildren waits on.
 */
#include "server/tasks/CProgramLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "common/CConfiguration.h"
#include "common/SystemCalls.h"
#include "common/ThreadAnnotations.h"

extern char** environ;

namespace KorvaneConsole {

// Shared by the launcher and every reaper: running counts spawned children not yet reaped, and
// reaped is notified after each decrement.
struct CProgramLauncher::Children {
    KorvaneCommon::Mutex lock;
    std::condition_variable reaped;
    int32_t running GUARDED_BY(lock) = 0;
};

namespace {

// The spawn's file actions and attributes, released on every path.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        // The console front end reads standard input: a child must not take its lines.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        // Whatever a library opened without close-on-exec stays with the server.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    }
    ~SpawnSetup() { posix_spawn_file_actions_destroy(&actions); }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

CProgramLauncher::CProgramLauncher(CConfiguration& configuration)
    : m_configuration(configuration), m_children(std::make_shared<Children>()) {}

std::vector<std::string> CProgramLauncher::SplitArguments(const std::string& arguments) {
    std::vector<std::string> split;
    std::string word;
    bool inWord = false;
    bool quoted = false;
    for (const char c : arguments) {
        // A quote only toggles grouping and is never copied; setting inWord makes "" an argument
        // of its own, so a "" b gives a, an empty word, b.
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) split.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) split.push_back(word);
    return split;
}

bool CProgramLauncher::LaunchProgram(const std::string& programFile, const std::string& arguments,
                                     pid_t* child) {
    const std::string path = m_configuration.InstallPath() + "/" + programFile;
    std::vector<std::string> words = SplitArguments(arguments);
    // argv[0] is the full path.
    words.insert(words.begin(), path);
    std::vector<char*> argv;
    // These point into words, which must not be resized from here until the spawn, or the pointers
    // dangle.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    {
        SpawnSetup setup;
        // A non-zero result means no child was started; setup's destructor still releases the file
        // actions on this return.
        if (KorvaneCommon::Sys().posix_spawn(&pid, path.c_str(), &setup.actions, nullptr, argv.data(), environ) !=
            0)
            return false;
    }
    if (child) *child = pid;

    std::shared_ptr<Children> children = m_children;
    {
        KorvaneCommon::MutexLock lock(children->lock);
        // Counted before the reaper exists, so WaitForChildren cannot see 0 while this child is
        // still unreaped.
        ++children->running;
    }
    const auto reap = [children, pid] {
        int status = 0;
        // Only EINTR is retried; any other failure also ends the wait, and the count is still
        // decremented.
        while (KorvaneCommon::Sys().waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        {
            KorvaneCommon::MutexLock lock(children->lock);
            --children->running;
        }
        children->reaped.notify_all();
    };
    try {
        std::thread(reap).detach();
    } catch (const std::system_error&) {
        // In that case LaunchProgram returns only after the program has ended.
        reap();  // no thread to spare: wait for this child here rather than leave a zombie
    }
    return true;
}

bool CProgramLauncher::WaitForChildren(int32_t milliseconds) {
    Children& children = *m_children;
    KorvaneCommon::MutexLock lock(children.lock);
    // The predicate is tested under the lock before each wait and after each wake, so a reap that
    // happened before this call is not missed; false means children were still running when the
    // limit passed.
    return lock.WaitFor(children.reaped, std::chrono::milliseconds(milliseconds),
                        [&]() REQUIRES(children.lock) { return children.running == 0; });
}

}  // namespace KorvaneConsole
