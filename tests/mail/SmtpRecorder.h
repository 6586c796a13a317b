// SmtpRecorder: a real SMTP server (aiosmtpd, through smtp_recorder.py) run as a child
// process on a free loopback port for one test, recording each message it accepts.
//
// Construction starts the server and waits until it listens; when it cannot start (the
// Python module missing, for one) the test fails with the server's own error output.
// The destructor stops it.
//
// Thread-safety: used by the test's main thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace PostrelTest {

struct RecordedMessage {
    std::string helo;    // the name given with HELO or EHLO
    bool esmtp = false;  // greeted with EHLO
    std::string authenticatedUser;
    std::string mailFrom;
    std::vector<std::string> recipients;  // envelope recipients, in order
    std::string data;                     // the message data, transparency removed
};

struct RecorderOptions {
    std::string user;  // AUTH LOGIN offered with these credentials when not empty
    std::string password;
    std::vector<std::string> rejectedRecipients;   // answered 550
    std::vector<std::string> forwardedRecipients;  // accepted with 251
    bool rejectData = false;
};

class SmtpRecorder {
public:
    explicit SmtpRecorder(const RecorderOptions& options = {});
    ~SmtpRecorder();
    SmtpRecorder(const SmtpRecorder&) = delete;
    SmtpRecorder& operator=(const SmtpRecorder&) = delete;

    // Whether the server came up; a test that needs it asserts on this.
    bool running() const { return m_port != 0; }
    uint16_t port() const { return m_port; }
    // The messages accepted so far, oldest first.
    std::vector<RecordedMessage> Messages() const;

private:
    KorvaneTest::TempDir m_dir;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};

}  // namespace PostrelTest
