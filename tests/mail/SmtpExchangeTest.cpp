// The mail client against a scripted loopback peer, for replies a real server does not
// produce on demand: cut between reads, never finished, a greeting that comes late; and
// credentials too long to send.
#include <gtest/gtest.h>

#include "mail/CSmtp.h"
#include "tests/mail/MailTestSupport.h"
#include "tests/mail/ScriptedPeer.h"

namespace PostrelTest {
namespace {

using Exchange = MailTest;

// Sends each chunk in a read of its own: the next one only once the client took the last.
void SendChunks(PeerConnection& peer, const std::vector<std::string>& chunks) {
    // Waits before the first chunk too, so that the first chunk does not share a read with bytes
    // written earlier.
    for (const std::string& chunk : chunks) {
        if (!peer.AwaitConsumed()) return;
        peer.Write(chunk);
    }
}

// What a client logging in as "abc" with the password "secret" sends.
const std::vector<std::string> kLoginLines = {"EHLO 127.0.0.1", "AUTH LOGIN", "YWJj", "c2VjcmV0"};

// Answers AUTH LOGIN, the user name and the password, after the EHLO answer.
void AnswerLogin(PeerConnection& peer) {
    // Reads AUTH LOGIN, then the user name, then the password, and answers each in turn; the last
    // answer is the 235 success.
    peer.ReadLine();
    peer.Write("334 VXNlcm5hbWU6\r\n");
    peer.ReadLine();
    peer.Write("334 UGFzc3dvcmQ6\r\n");
    peer.ReadLine();
    peer.Write("235 2.7.0 Authentication successful\r\n");
}

// The peer sends no greeting: it reads HELO and then sends the chunks as the HELO answer. A
// refusal carries the reply code, and its message is the whole reply across reads, for example
// "550-this relay is\r\n550-clo" joined with "sed to you\r\n550 go away\r\n".
TEST_F(Exchange, ReplyCutBetweenReads) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        int32_t code;  // 0: accepted
    };
    const Case cases[] = {
        {"cut inside a continuation line",
         {"250-peer.test greets\r\n250-and has", " more\r\n250 ready\r\n"},
         0},
        {"all lines in one read", {"250-peer.test greets\r\n250-and more\r\n250 ready\r\n"}, 0},
        {"refusal cut inside a line", {"550-this relay is\r\n550-clo", "sed to you\r\n550 go away\r\n"}, 550},
        {"final line cut inside its code", {"55", "4 not now\r\n"}, 554},
        {"final line without text", {"250-peer.test\r\n", "250\r\n"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSmtp smtp;
        // AwaitConsumed watches this descriptor's receive queue.
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            p.ReadLine();
            SendChunks(p, c.chunks);
        });
        if (c.code == 0) {
            EXPECT_NO_THROW(smtp.Connect("127.0.0.1", peer.port()));
            EXPECT_TRUE(smtp.isConnected());
        } else {
            try {
                smtp.Connect("127.0.0.1", peer.port());
                ADD_FAILURE() << "a refusal was accepted";
            } catch (const CNotificationException& e) {
                EXPECT_EQ(e.errorCode(), c.code);
                std::string whole;
                for (const std::string& chunk : c.chunks) whole += chunk;
                EXPECT_EQ(e.message(), whole);
            }
        }
        // The results are written on the script thread, so they are read only after Finish has
        // joined it.
        peer.Finish();
        EXPECT_EQ(peer.failure(), "");
        // The script reads just one line, so HELO is the only line recorded.
        EXPECT_EQ(peer.received(), std::vector<std::string>{"HELO 127.0.0.1"});
    }
}

TEST_F(Exchange, HeloAnswers) {
    struct Case {
        std::string answer;
        int32_t code;  // 0: accepted
    };
    // Both 250 and 220 are taken as a HELO answer. The refusals carry their reply code and the
    // whole reply, unlike login refusals, which carry code 0.
    const Case cases[] = {
        {"250 peer.test\r\n", 0},
        {"220 peer.test\r\n", 0},
        {"501 5.5.4 Syntax error\r\n", 501},
        {"421 4.3.2 Service shutting down\r\n", 421},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        CSmtp smtp;
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            p.Write("220 peer.test ready\r\n");
            p.ReadLine();
            p.Write(c.answer);
        });
        try {
            smtp.Connect("127.0.0.1", peer.port());
            EXPECT_EQ(c.code, 0) << "a refusal was accepted";
            EXPECT_TRUE(smtp.isConnected());
        } catch (const CNotificationException& e) {
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_EQ(e.message(), c.answer);
            EXPECT_FALSE(smtp.isConnected());
        }
        peer.Finish();
        EXPECT_EQ(peer.failure(), "");
        EXPECT_EQ(peer.received(), std::vector<std::string>{"HELO 127.0.0.1"});
    }
}

TEST_F(Exchange, ReplyWithoutFinalLineIsJudgedAfterTenReads) {
    CSmtp smtp;
    ScriptedPeer peer(smtp.descriptor(), [](PeerConnection& p) {
        p.ReadLine();
        // After the client has read ten lines and given up, the next AwaitConsumed waits until
        // Finish stops it.
        for (int n = 1; n <= 20; ++n) SendChunks(p, {"550-still thinking " + std::to_string(n) + "\r\n"});
    });
    std::string expected;
    // The exception message holds exactly the first ten continuation lines: "550-still thinking
    // 1\r\n" through "550-still thinking 10\r\n".
    for (int n = 1; n <= 10; ++n) expected += "550-still thinking " + std::to_string(n) + "\r\n";
    try {
        smtp.Connect("127.0.0.1", peer.port());
        ADD_FAILURE() << "an unfinished refusal was accepted";
    } catch (const CNotificationException& e) {
        EXPECT_EQ(e.errorCode(), 550);
        EXPECT_EQ(e.message(), expected);
    }
    peer.Finish();
    EXPECT_EQ(peer.failure(), "");
}

// The script reads EHLO before it sends anything, so a 220 greeting arrives ahead of the EHLO
// answer: in its own read, in the same read, or as a multiline greeting followed by a 250 in a
// later read. The client has to skip the greeting and still log in.
TEST_F(Exchange, LateGreetingDuringEhlo) {
    const std::vector<std::vector<std::string>> answers = {
        {"220 peer.test late greeting\r\n", "250-peer.test\r\n250 AUTH LOGIN\r\n"},
        {"220 peer.test late greeting\r\n250-peer.test\r\n250 AUTH LOGIN\r\n"},
        {"220-peer.test late\r\n220 and long greeting\r\n", "250 AUTH LOGIN\r\n"},
    };
    for (const std::vector<std::string>& answer : answers) {
        SCOPED_TRACE(answer.front());
        CSmtp smtp;
        smtp.SetAuthUser("abc");
        smtp.SetAuthPwd("secret");
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            p.ReadLine();
            SendChunks(p, answer);
            AnswerLogin(p);
        });
        EXPECT_NO_THROW(smtp.Connect("127.0.0.1", peer.port()));
        EXPECT_TRUE(smtp.isConnected());
        peer.Finish();
        EXPECT_EQ(peer.failure(), "");
        // The three-byte user name goes out as four Base64 characters on a line of its own.
        EXPECT_EQ(peer.received(), kLoginLines);
    }
}

// Each answer follows one client line, so the lines received are the prefix of kLoginLines with as
// many entries as answers. For example, "user name refused" has three answers and records EHLO,
// AUTH LOGIN and the encoded user name. In the last case an extra 334 shares one read with the
// 235, and the login still succeeds.
TEST_F(Exchange, LoginStepAnswers) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;  // one per line the client sends
        std::string refusal;               // empty: the login succeeds
    };
    const Case cases[] = {
        {"EHLO refused", {"502 5.5.1 EHLO not here\r\n"}, "502 5.5.1 EHLO not here\r\n"},
        {"AUTH LOGIN refused",
         {"250 AUTH LOGIN\r\n", "504 5.5.4 Unrecognized\r\n"},
         "504 5.5.4 Unrecognized\r\n"},
        {"user name refused",
         {"250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "535 5.7.8 No\r\n"},
         "535 5.7.8 No\r\n"},
        {"password refused",
         {"250 AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "535 5.7.8 No\r\n"},
         "535 5.7.8 No\r\n"},
        {"prompts in other words, another 334 before the success",
         {"250 AUTH LOGIN\r\n", "334 VXNlciBOYW1lAA==\r\n", "334 cGFzc3dvcmQ6\r\n",
          "334 c3RpbGwgY2hlY2tpbmc=\r\n235 2.7.0 Accepted\r\n"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CSmtp smtp;
        smtp.SetAuthUser("abc");
        smtp.SetAuthPwd("secret");
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            p.Write("220 peer.test ready\r\n");
            for (const std::string& answer : c.answers) {
                p.ReadLine();
                p.Write(answer);
            }
        });
        try {
            smtp.Connect("127.0.0.1", peer.port());
            EXPECT_EQ(c.refusal, "") << "a refusal was accepted";
            EXPECT_TRUE(smtp.isConnected());
        } catch (const CNotificationException& e) {
            EXPECT_EQ(e.message(), c.refusal);
            // Login refusals carry error code 0 rather than the reply code.
            EXPECT_EQ(e.errorCode(), 0);
            EXPECT_FALSE(smtp.isConnected());
        }
        peer.Finish();
        EXPECT_EQ(peer.failure(), "");
        EXPECT_EQ(peer.received(),
                  std::vector<std::string>(kLoginLines.begin(), kLoginLines.begin() + c.answers.size()));
    }
}

TEST_F(Exchange, EhloAnswerWithoutFinalLineEndsAfterTenAttempts) {
    CSmtp smtp;
    smtp.SetAuthUser("abc");
    smtp.SetAuthPwd("secret");
    ScriptedPeer peer(smtp.descriptor(), [](PeerConnection& p) {
        p.ReadLine();
        // Continuation lines, each in a read of its own, until the client gives up on them
        // and goes on; a client that never does finds the connection closed.
        for (int n = 1; !p.ClientSpoke(); ++n) {
            if (n > 40) return p.Close();
            p.Write("250-still listing " + std::to_string(n) + "\r\n");
            // Waiting here sends each line in a read of its own and lets the client act before
            // ClientSpoke checks again.
            if (!p.AwaitConsumed()) return;
        }
        AnswerLogin(p);
    });
    EXPECT_NO_THROW(smtp.Connect("127.0.0.1", peer.port()));
    EXPECT_TRUE(smtp.isConnected());
    peer.Finish();
    EXPECT_EQ(peer.failure(), "");
    // The full login sequence shows the client went on to authenticate after giving up on the
    // unfinished EHLO answer.
    EXPECT_EQ(peer.received(), kLoginLines);
}

TEST_F(Exchange, LateGreetingBeforeHeloAnswerKeepsRepliesWithTheirCommands) {
    CSmtp smtp;
    ScriptedPeer peer(smtp.descriptor(), [](PeerConnection& p) {
        p.ReadLine();
        // The greeting and the HELO answer arrive in separate reads after HELO, and every later
        // answer follows the command it belongs to.
        SendChunks(p, {"220 peer.test late greeting\r\n", "250 peer.test\r\n"});
        p.ReadLine();
        p.Write("250 sender ok\r\n");
        for (int recipients = 0; recipients < 3; ++recipients) {
            p.ReadLine();
            p.Write("250 recipient ok\r\n");
        }
        p.ReadLine();
        p.Write("354 go ahead\r\n");
        // The lone dot line ends the data; the body lines before it are recorded too.
        while (p.ReadLine() != ".") {
        }
        p.Write("554 5.7.1 message refused\r\n");
        p.ReadLine();
        p.Write("221 bye\r\n");
    });
    smtp.SetSenderEmail("sender@example.org");
    smtp.AddRecipient("alice@example.org", "", CSmtp::RecipientTo);
    smtp.AddRecipient("bob@example.org", "Bob", CSmtp::RecipientBcc);
    smtp.AddRecipient("carol@example.org", "", CSmtp::RecipientCc);
    smtp.SetMessageBody("body");
    smtp.Connect("127.0.0.1", peer.port());
    // Had the greeting been taken for the HELO answer, every later step would judge the
    // answer to the step before, and this refusal would surface only at QUIT, where a 554
    // passes.
    try {
        smtp.Send();
        ADD_FAILURE() << "a refused message was reported as sent";
    } catch (const CNotificationException& e) {
        EXPECT_EQ(e.errorCode(), 554);
        EXPECT_EQ(e.message(), "554 5.7.1 message refused\r\n");
    }
    // The QUIT answer 221 is accepted, so the session still closes without error after the refused
    // message.
    EXPECT_NO_THROW(smtp.Disconnect());
    peer.Finish();
    EXPECT_EQ(peer.failure(), "");
    const std::vector<std::string>& lines = peer.received();
    // Lines are HELO, MAIL, three RCPT lines, DATA, the data lines and QUIT, so at least seven are
    // recorded.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[1], "MAIL FROM: <sender@example.org>");
    // To recipients with a blank after the colon, then Cc, then Bcc without one.
    EXPECT_EQ(lines[2], "RCPT TO: <alice@example.org>");
    EXPECT_EQ(lines[3], "RCPT TO:<carol@example.org>");
    EXPECT_EQ(lines[4], "RCPT TO:<bob@example.org>");
    EXPECT_EQ(lines[5], "DATA");
    EXPECT_EQ(lines.back(), "QUIT");
}

TEST_F(Exchange, AcceptedCodesPerStep) {
    // The enumerators index the default answers, and each case replaces the answer for one step.
    enum Step { Helo, MailFrom, RcptTo, Data, EndOfData, Quit };
    struct Case {
        Step step;
        const char* answer;
        bool accepted;
    };
    // The table shows each step accepts its own set of codes: for example, 354 is refused for MAIL
    // FROM but accepted after the data, and 554 is refused after the data but accepted for QUIT.
    const Case cases[] = {
        {Helo, "220 peer.test\r\n", true},
        {Helo, "221 bye\r\n", false},
        {MailFrom, "251 forwarded\r\n", false},
        {MailFrom, "354 go on\r\n", false},
        {RcptTo, "251 will forward\r\n", true},
        {RcptTo, "354 go on\r\n", false},
        {Data, "250 fine\r\n", true},
        {Data, "251 fine\r\n", true},
        {Data, "221 bye\r\n", false},
        {EndOfData, "354 again\r\n", true},
        {EndOfData, "251 queued\r\n", true},
        {EndOfData, "554 no\r\n", false},
        {Quit, "250 bye\r\n", true},
        {Quit, "554 no transaction\r\n", true},
        {Quit, "500 what\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        SCOPED_TRACE(c.step);
        Restart();
        std::vector<std::string> answers = {"250 peer.test\r\n", "250 sender ok\r\n", "250 recipient ok\r\n",
                                            "354 go ahead\r\n",  "250 queued\r\n",    "221 bye\r\n"};
        answers[c.step] = c.answer;
        CSmtp smtp;
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            p.Write("220 peer.test ready\r\n");
            // The end-of-data step reads every line up to the lone dot before it answers.
            for (int step = Helo; step <= Quit; ++step) {
                if (step == EndOfData) {
                    while (p.ReadLine() != ".") {
                    }
                } else {
                    p.ReadLine();
                }
                p.Write(answers[step]);
            }
        });
        smtp.SetSenderEmail("sender@example.org");
        smtp.AddRecipient("alice@example.org", "", CSmtp::RecipientTo);
        smtp.SetMessageBody("body");
        try {
            smtp.Connect("127.0.0.1", peer.port());
            smtp.Send();
            smtp.Disconnect();
            EXPECT_TRUE(c.accepted) << "a refusal was accepted";
        } catch (const CNotificationException& e) {
            EXPECT_FALSE(c.accepted) << "refused: " << e.message();
            EXPECT_EQ(e.message(), c.answer);
            // The error code is the reply's leading number, so "221 bye\r\n" gives 221.
            EXPECT_EQ(e.errorCode(), std::stoi(c.answer));
            EXPECT_STREQ(e.category(), "General");
        }
        // After a refusal the script may still be blocked in ReadLine; Finish's shutdown wakes it
        // with the stopping flag already set.
        peer.Finish();
        EXPECT_EQ(peer.failure(), "");
    }
}

TEST_F(Exchange, PeerClosingTheConnectionIsAReadError) {
    CSmtp smtp;
    ScriptedPeer peer(smtp.descriptor(), [](PeerConnection& p) {
        p.ReadLine();
        p.Close();
    });
    try {
        smtp.Connect("127.0.0.1", peer.port());
        ADD_FAILURE() << "a closed connection was taken for an answer";
    } catch (const CNotificationException& e) {
        // When the peer closes the connection instead of answering, Connect reports a read error,
        // not a reply.
        EXPECT_EQ(e.message(), "Socket read error");
    }
    EXPECT_FALSE(smtp.isConnected());
    peer.Finish();
    EXPECT_EQ(peer.failure(), "");
}

// Encoding the credential fails inside Connect before any connection is made, with error code 0.
// Finish's shutdown of the listener then wakes the accept, so the script never runs.
TEST_F(Exchange, CredentialTooLongFailsBeforeConnecting) {
    struct Case {
        std::string user;
        std::string password;
        const char* text;
    };
    // 1516 bytes encode into 2024 characters, with their 26 line feeds over the 2046 the
    // encoder holds.
    const Case cases[] = {
        {std::string(1516, 'u'), "secret", "User name encoding failure"},
        {"abc", std::string(1516, 'p'), "Password encoding failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CSmtp smtp;
        // A client that connects anyway finds the connection closed instead of waiting
        // for an answer.
        bool connected = false;
        ScriptedPeer peer(smtp.descriptor(), [&](PeerConnection& p) {
            connected = true;
            p.Close();
        });
        smtp.SetAuthUser(c.user.c_str());
        smtp.SetAuthPwd(c.password.c_str());
        try {
            smtp.Connect("127.0.0.1", peer.port());
            ADD_FAILURE() << "an unsendable credential was accepted";
        } catch (const CNotificationException& e) {
            EXPECT_EQ(e.message(), c.text);
            EXPECT_EQ(e.errorCode(), 0);
        }
        EXPECT_FALSE(smtp.isConnected());
        peer.Finish();
        // connected is written on the script thread and read only after Finish has joined it.
        EXPECT_FALSE(connected) << "the client connected although it could not log in";
    }
}

}  // namespace
}  // namespace PostrelTest
