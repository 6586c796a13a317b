// postrel-send, the administrator's check of a relay, run as a program against a real
// SMTP server: what it sends, what it prints, and its exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/mail/SmtpRecorder.h"
#include "tests/support/TempDir.h"

// The parent's environment, copied into the child's so the program runs with the test's settings.
extern char** environ;

// Built only where the tools are.
#ifdef POSTREL_SEND_PROGRAM

namespace PostrelTest {
namespace {

using KorvaneTest::ReadFile;
using KorvaneTest::TempDir;
using KorvaneTest::WriteFile;

// status stays -1 when the program could not be started or did not exit normally, so it never
// matches an expected 0, 1 or 2.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program with the arguments, the text on its standard input and one extra
// environment entry (none when empty).
Outcome RunPostrelSend(std::vector<std::string> args, const std::string& input, const std::string& extraEnv) {
    TempDir dir;
    WriteFile(dir / "in", input);
    // The program path becomes argv[0] and is also the path posix_spawn runs, without a PATH
    // search.
    args.insert(args.begin(), POSTREL_SEND_PROGRAM);
    std::vector<char*> argv;
    // The pointers aim into args, which is not resized after this point, so they stay valid until
    // the spawn.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    // Drops any POSTREL_PASSWORD entry the test itself inherited (17 is the length of that
    // prefix), so "login without a password" really has none and only extraEnv can supply one.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (std::strncmp(*entry, "POSTREL_PASSWORD=", 17) != 0) env.emplace_back(*entry);
    if (!extraEnv.empty()) env.push_back(extraEnv);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The child opens these before it starts: standard input reads the prepared file, and standard
    // output and error are truncated so each run's text stands alone.
    const std::string in = dir / "in", out = dir / "out", err = dir / "err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc goes to
    // strerror.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Outcome run;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
        return run;
    }
    int status = 0;
    // Waiting first means the out and err files are complete when they are read.
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
}

TEST(PostrelSend, SendsAndReports) {
    struct Case {
        const char* name;
        RecorderOptions server;
        std::vector<std::string> args;  // "PORT" stands for the server's port
        std::string input;
        std::string extraEnv;
        int status;
        std::string err;   // what standard error starts with ("{port}" replaced)
        std::string body;  // the body that arrives, when the message is sent
    };
    // Five of the six arguments; the lambda puts options in front of them and appends the body as
    // the sixth, so "an argument missing" passes plain alone and expects "got 5".
    const std::vector<std::string> plain = {"127.0.0.1", "PORT", "a@example.org", "b@example.org", "Check"};
    auto args = [&](std::vector<std::string> before, const std::string& body) {
        before.insert(before.end(), plain.begin(), plain.end());
        before.push_back(body);
        return before;
    };
    const Case cases[] = {
        {"body argument, lines ended for SMTP",
         {},
         args({}, "one\ntwo\r\nthree"),
         "",
         "",
         0,
         "",
         "one\r\ntwo\r\nthree"},
        {"body from standard input",
         {},
         args({}, "-"),
         "piped\n.\nend\n",
         "",
         0,
         "",
         "piped\r\n.\r\nend\r\n"},
        {"login with the password given",
         {"user", "pw", {}, {}, false},
         args({"-u", "user", "-p", "pw"}, "b"),
         "",
         "",
         0,
         "",
         "b"},
        {"login with the password from the environment",
         {"user", "pw", {}, {}, false},
         args({"-u", "user"}, "b"),
         "",
         "POSTREL_PASSWORD=pw",
         0,
         "",
         "b"},
        {"login without a password",
         {"user", "pw", {}, {}, false},
         args({"-u", "user"}, "b"),
         "",
         "",
         2,
         "postrel-send: -u needs a password: give -p or set POSTREL_PASSWORD\n",
         ""},
        {"wrong password",
         {"user", "pw", {}, {}, false},
         args({"-u", "user", "-p", "no"}, "b"),
         "",
         "",
         1,
         "postrel-send: 127.0.0.1:{port}, connecting and logging in (EHLO, AUTH LOGIN): 535 ",
         ""},
        {"recipient refused",
         {"", "", {"b@example.org"}, {}, false},
         args({}, "b"),
         "",
         "",
         1,
         "postrel-send: 127.0.0.1:{port}, sending the message: the server answered 550: 550 5.1.1 No such "
         "user "
         "here\n",
         ""},
        {"port out of range",
         {},
         {"127.0.0.1", "65536", "a@example.org", "b@example.org", "S", "b"},
         "",
         "",
         2,
         "postrel-send: PORT must be a number from 1 to 65535, not \"65536\"\n",
         ""},
        {"an argument missing", {}, plain, "", "", 2, "postrel-send: expected 6 arguments, got 5\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpRecorder server(c.server);
        ASSERT_TRUE(server.running());
        // The recorder's port is known only at run time, so the "PORT" argument and the first
        // "{port}" in the expected text (6 characters) are replaced for each case.
        const std::string port = std::to_string(server.port());
        std::vector<std::string> arguments = c.args;
        for (std::string& arg : arguments)
            if (arg == "PORT") arg = port;
        std::string err = c.err;
        if (const std::size_t at = err.find("{port}"); at != std::string::npos) err.replace(at, 6, port);

        const Outcome run = RunPostrelSend(arguments, c.input, c.extraEnv);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Only the start of standard error is compared, since after "535 " the rest of the text
        // comes from the server.
        EXPECT_EQ(run.err.substr(0, err.size()), err);
        const std::vector<RecordedMessage> messages = server.Messages();
        // A run that fails must not have delivered anything.
        if (c.status != 0) {
            EXPECT_TRUE(messages.empty());
            continue;
        }
        EXPECT_EQ(
            run.out,
            "postrel-send: message from a@example.org to b@example.org accepted by 127.0.0.1:" + port + "\n");
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].recipients, std::vector<std::string>{"b@example.org"});
        // Cases without login configure an empty user, so this also checks that no login took
        // place.
        EXPECT_EQ(messages[0].authenticatedUser, c.server.user);
        const std::string& data = messages[0].data;
        // The first blank line ends the headers; the recorded data carries one line ending after
        // the body, so "one\ntwo\r\nthree" must arrive as "one\r\ntwo\r\nthree\r\n".
        const std::size_t blank = data.find("\r\n\r\n");
        ASSERT_NE(blank, std::string::npos);
        EXPECT_EQ(data.substr(blank + 4), c.body + "\r\n");
    }
}

}  // namespace
}  // namespace PostrelTest

#endif  // POSTREL_SEND_PROGRAM
