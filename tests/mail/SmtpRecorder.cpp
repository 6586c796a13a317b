/*
 * Runs the recorder script under the configured Python as a child process, with its output in a
 * log file in the temporary directory, and waits until the script writes its port file. It then
 * reads back each accepted message from numbered .eml and .meta file pairs. The destructor
 * terminates the child and reaps it.
 */
#include "tests/mail/SmtpRecorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

extern char** environ;

namespace PostrelTest {

using KorvaneTest::FileExists;
using KorvaneTest::ReadFile;

SmtpRecorder::SmtpRecorder(const RecorderOptions& options) {
    // argv below points into these strings, so args must stay alive until posix_spawn returns.
    std::vector<std::string> args = {POSTREL_TEST_PYTHON, POSTREL_TEST_RECORDER, "--dir", m_dir.path()};
    if (!options.user.empty()) {
        args.insert(args.end(), {"--user", options.user, "--password", options.password});
    }
    for (const std::string& address : options.rejectedRecipients)
        args.insert(args.end(), {"--reject-rcpt", address});
    for (const std::string& address : options.forwardedRecipients)
        args.insert(args.end(), {"--forward-rcpt", address});
    if (options.rejectData) args.push_back("--reject-data");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const std::string log = m_dir / "server.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdout goes to server.log and stderr is duplicated onto it, so a failed start can report the
    // server's own error output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        ADD_FAILURE() << "cannot start " << POSTREL_TEST_PYTHON << ": " << strerror(rc);
        return;
    }

    // Start-up guard only: the server normally listens within a fraction of a second.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 10 ms until the port file appears, so a child that has already exited ends the
    // wait at once instead of after 60 s.
    while (!FileExists(m_dir / "port")) {
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            // Setting -1 keeps the destructor from signalling a process that has already been
            // reaped.
            m_pid = -1;
            ADD_FAILURE() << "the SMTP test server (aiosmtpd) exited at start:\n" << ReadFile(log);
            return;
        }
        // On a timeout m_pid is kept, so the destructor still kills the child; m_port stays 0, so
        // running() reports false.
        if (std::chrono::steady_clock::now() > giveUp) {
            ADD_FAILURE() << "the SMTP test server (aiosmtpd) did not start listening:\n" << ReadFile(log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_port = static_cast<uint16_t>(std::stoi(ReadFile(m_dir / "port")));
}

SmtpRecorder::~SmtpRecorder() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
}

std::vector<RecordedMessage> SmtpRecorder::Messages() const {
    std::vector<RecordedMessage> messages;
    // Numbering starts at 1 and ends at the first missing .meta file, so a gap hides any later
    // messages.
    for (int n = 1; FileExists(m_dir / ("msg-" + std::to_string(n) + ".meta")); ++n) {
        const std::string base = m_dir / ("msg-" + std::to_string(n));
        RecordedMessage message;
        message.data = ReadFile(base + ".eml");
        std::istringstream meta(ReadFile(base + ".meta"));
        // Each line is "name value"; a line without a space gives an empty value, unknown names
        // are ignored, and esmtp is true only for "1".
        for (std::string line; std::getline(meta, line);) {
            const std::size_t space = line.find(' ');
            const std::string name = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (name == "helo") message.helo = value;
            if (name == "esmtp") message.esmtp = value == "1";
            if (name == "auth") message.authenticatedUser = value;
            if (name == "from") message.mailFrom = value;
            if (name == "rcpt") message.recipients.push_back(value);
        }
        messages.push_back(std::move(message));
    }
    return messages;
}

}  // namespace PostrelTest
