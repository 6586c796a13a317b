// The mail client against a real SMTP server (aiosmtpd) on loopback: what arrives, in the
// envelope and in the data, and how the server's refusals come back to the caller.
#include <gtest/gtest.h>

#include <regex>

#include "mail/CSmtp.h"
#include "tests/mail/MailTestSupport.h"
#include "tests/mail/SmtpRecorder.h"

namespace PostrelTest {
namespace {

using Delivery = MailTest;

// "DATE: Sat, 12 Dec 2026 14:05:09 PM": C-locale names, 24-hour time with its marker.
const std::regex kDateLine(
    R"(DATE: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} )"
    R"(([01]\d|2[0-3]):[0-5]\d:[0-5]\d (AM|PM)\r\n)");

// The data minus its first line, after checking that line is the date line.
std::string AfterDateLine(const std::string& data) {
    // The date header is the first line of the recorded data.
    const std::size_t end = data.find("\r\n");
    EXPECT_NE(end, std::string::npos);
    // Keeps the CRLF, since the pattern ends with it.
    const std::string line = data.substr(0, end + 2);
    std::smatch parts;
    EXPECT_TRUE(std::regex_match(line, parts, kDateLine)) << line;
    // The marker follows the 24-hour clock shown.
    if (!parts.empty()) {
        // Group 3 is the hour and group 4 is the marker: "14:05:09 PM" passes because 14 >= 12,
        // and "09:00:00 AM" passes because 9 < 12.
        EXPECT_EQ(parts[4].str(), std::stoi(parts[3].str()) >= 12 ? "PM" : "AM") << line;
    }
    // What remains starts with the From or To header.
    return data.substr(end + 2);
}

// Applies the message and runs one whole session: connect, send, disconnect. The caller then reads
// what the recorder kept.
void SendThroughHelo(uint16_t port, const Message& message, CSmtp& smtp) {
    message.ApplyTo(smtp);
    ExpectSuccess([&] {
        smtp.Connect("127.0.0.1", port);
        EXPECT_TRUE(smtp.isConnected());
        smtp.Send();
        smtp.Disconnect();
    });
}

// headerAfterDate is the expected header block after the date line, up to the blank line. mailFrom
// is the sender as the recorder stores it, and envelope lists the RCPT addresses in the order they
// were sent.
struct HeaderCase {
    const char* name;
    Message message;
    std::string headerAfterDate;
    std::string mailFrom;
    std::vector<std::string> envelope;
};

TEST_F(Delivery, HeaderLinesAndEnvelopeRecipients) {
    const std::string mime = "MIME-Version: 1.0\r\nContent-type: text/plain; charset=US-ASCII\r\n\r\n";
    // Message fields by position are: sender name, sender address, To, Cc, Bcc (each an
    // address/name pair), subject, reply address, body. A named recipient is written with no blank
    // before "<", while the sender is written with one. An empty sender address drops the From
    // line, and an empty reply address drops Reply-To. The envelope goes out in the order To, Cc,
    // Bcc.
    const HeaderCase cases[] = {
        {"every field",
         {"Postrel Test",
          "sender@example.org",
          {{"alice@example.org", "Alice Example"}, {"bob@example.org", ""}},
          {{"carol@example.org", ""}},
          {{"dave@example.org", "Dave Hidden"}},
          "Relay check",
          "replies@example.org",
          "Hello.\r\nSecond line.\r\n"},
         "From: Postrel Test <sender@example.org>\r\n"
         "To: Alice Example<alice@example.org>,<bob@example.org>\r\n"
         "Cc: <carol@example.org>\r\n"
         "Subject: Relay check\r\n"
         "Reply-To: replies@example.org\r\n" +
             mime,
         "sender@example.org",
         {"alice@example.org", "bob@example.org", "carol@example.org", "dave@example.org"}},
        {"no sender address, no To, no reply address",
         {"Name Without Address",
          "",
          {},
          {{"carol@example.org", "Carol"}, {"erin@example.org", ""}},
          {},
          "",
          "",
          "x"},
         "To: \r\nCc: Carol<carol@example.org>,<erin@example.org>\r\nSubject: \r\n" + mime,
         "<>",  // the null sender, as the server records it
         {"carol@example.org", "erin@example.org"}},
        {"Bcc only",
         {"", "sender@example.org", {}, {}, {{"dave@example.org", "Dave"}}, "Blind", "", "body"},
         "From: <sender@example.org>\r\nTo: \r\nSubject: Blind\r\n" + mime,
         "sender@example.org",
         {"dave@example.org"}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // A fresh recorder for each case, so Messages() holds only this case's delivery.
        SmtpRecorder server;
        ASSERT_TRUE(server.running());
        CSmtp smtp;
        // A recipient of an unknown type is accepted and goes nowhere.
        EXPECT_TRUE(smtp.AddRecipient("nobody@example.org", "Nobody", 5));
        SendThroughHelo(server.port(), c.message, smtp);

        const std::vector<RecordedMessage> messages = server.Messages();
        ASSERT_EQ(messages.size(), 1u);
        const RecordedMessage& m = messages[0];
        // No credentials are set, so the session uses HELO rather than EHLO; in AuthLogin this is
        // true.
        EXPECT_FALSE(m.esmtp);
        EXPECT_EQ(m.helo, "127.0.0.1");
        EXPECT_EQ(m.authenticatedUser, "");
        EXPECT_EQ(m.mailFrom, c.mailFrom);
        EXPECT_EQ(m.recipients, c.envelope);
        // The client ends the body with a CRLF of its own, so "x" arrives as "x\r\n".
        EXPECT_EQ(AfterDateLine(m.data), c.headerAfterDate + c.message.body + "\r\n");
        EXPECT_EQ(m.data.find("dave@"), std::string::npos) << "a Bcc recipient shows in the data";
    }
}

TEST_F(Delivery, BodyLinesStartingWithADotArriveWhole) {
    struct BodyCase {
        std::string body;
        std::string arrives;
    };
    // The recorder removes the doubled dots, so each body that arrives equal to the one sent shows
    // the client doubled every dot at a line start. A lone "." left as it is would end the data
    // early.
    const BodyCase cases[] = {
        {".", "."},
        {"first\r\n.\r\nlast line after the dot", "first\r\n.\r\nlast line after the dot"},
        {".leading\r\n..two\r\n...\r\n", ".leading\r\n..two\r\n...\r\n"},
        {"ends with a lone dot\r\n.", "ends with a lone dot\r\n."},
        {"\r\n.\r\n\r\n.\r\n", "\r\n.\r\n\r\n.\r\n"},
        // After a bare line feed the dot is doubled too, for servers that end lines there;
        // this server ends lines at CRLF only, so it keeps both dots, and the text that
        // follows stays data instead of becoming a command.
        {"bare\n.\r\nMAIL FROM:<x@example.org>\r\n", "bare\n..\r\nMAIL FROM:<x@example.org>\r\n"},
    };
    for (const BodyCase& c : cases) {
        SCOPED_TRACE(c.body);
        Restart();
        SmtpRecorder server;
        ASSERT_TRUE(server.running());
        Message message{"", "sender@example.org", {{"alice@example.org", ""}}, {}, {}, "Dots", "", c.body};
        CSmtp smtp;
        SendThroughHelo(server.port(), message, smtp);
        const std::vector<RecordedMessage> messages = server.Messages();
        ASSERT_EQ(messages.size(), 1u);
        const std::string data = AfterDateLine(messages[0].data);
        // The body is everything after the first blank line, which closes the MIME header block.
        const std::string blank = "\r\n\r\n";
        ASSERT_NE(data.find(blank), std::string::npos);
        EXPECT_EQ(data.substr(data.find(blank) + blank.size()), c.arrives + "\r\n");
    }
}

TEST_F(Delivery, AuthLogin) {
    struct AuthCase {
        const char* name;
        std::string user;
        std::string password;
        bool accepted;
    };
    // 1515 bytes is 505 groups of three, so each credential encodes to 2020 Base64 characters with
    // no padding.
    const AuthCase cases[] = {
        {"three-byte user name", "abc", "secret", true},
        {"credentials longer than one 76-character Base64 line", std::string(100, 'u') + "@example.org",
         std::string(150, 'p'), true},
        {"longest credentials the encoder holds: 2020 characters and 26 line feeds", std::string(1515, 'U'),
         std::string(1515, 'P'), true},
        {"wrong password", "abc", "not the secret", false},
    };
    for (const AuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        // RecorderOptions by position: user, password, unknown recipients, forwarded recipients,
        // refuse after the data. For the wrong-password case the server expects "secret" while the
        // client sends "not the secret".
        SmtpRecorder server({c.user, c.accepted ? c.password : "secret", {}, {}, false});
        ASSERT_TRUE(server.running());
        CSmtp smtp;
        smtp.SetAuthUser(c.user.c_str());
        smtp.SetAuthPwd(c.password.c_str());
        Message message{"", "sender@example.org", {{"alice@example.org", ""}}, {}, {}, "Authenticated", "",
                        "b"};
        message.ApplyTo(smtp);
        // A refused login surfaces from Connect with the server's 535 reply as the message but
        // error code 0, and the connection is not kept.
        if (!c.accepted) {
            try {
                smtp.Connect("127.0.0.1", server.port());
                ADD_FAILURE() << "a refused login was taken for a success";
            } catch (const CNotificationException& e) {
                EXPECT_EQ(e.message().substr(0, 4), "535 ") << e.message();
                EXPECT_EQ(e.errorCode(), 0);
            }
            EXPECT_FALSE(smtp.isConnected());
            continue;
        }
        ExpectSuccess([&] {
            smtp.Connect("127.0.0.1", server.port());
            EXPECT_TRUE(smtp.isConnected());
            smtp.Send();
            smtp.Disconnect();
        });
        const std::vector<RecordedMessage> messages = server.Messages();
        ASSERT_EQ(messages.size(), 1u);
        // With credentials set the client greets with EHLO, and the recorder marks the session as
        // ESMTP.
        EXPECT_TRUE(messages[0].esmtp);
        EXPECT_EQ(messages[0].helo, "127.0.0.1");
        EXPECT_EQ(messages[0].authenticatedUser, c.user);
    }
}

TEST_F(Delivery, ServerAnswersToTheTransaction) {
    struct AnswerCase {
        const char* name;
        RecorderOptions options;
        int32_t code;  // 0: the message is delivered
        std::string text;
    };
    const AnswerCase cases[] = {
        {"unknown recipient",
         {"", "", {"bob@example.org"}, {}, false},
         550,
         "550 5.1.1 No such user here\r\n"},
        {"message refused after the data",
         {"", "", {}, {}, true},
         554,
         "554 5.6.0 Message refused by the test server\r\n"},
        {"recipient to be forwarded", {"", "", {}, {"bob@example.org"}, false}, 0, ""},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        SmtpRecorder server(c.options);
        ASSERT_TRUE(server.running());
        CSmtp smtp;
        // Bob is a second To recipient, so a refusal of his address fails the whole Send.
        Message{
            "", "sender@example.org", {{"alice@example.org", ""}, {"bob@example.org", ""}}, {}, {}, "R", "",
            "b"}
            .ApplyTo(smtp);
        // Connect must succeed; each refusal tested here comes from Send.
        ExpectSuccess([&] { smtp.Connect("127.0.0.1", server.port()); });
        try {
            smtp.Send();
            // Reaching this line means Send did not throw, which is right only for the forwarded
            // case.
            EXPECT_EQ(c.code, 0) << "a refused message was reported as sent";
        } catch (const CNotificationException& e) {
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_EQ(e.message(), c.text);
        }
        // A refused transaction leaves nothing recorded, while a forwarded recipient still yields
        // one delivered message.
        EXPECT_EQ(server.Messages().size(), c.code == 0 ? 1u : 0u);
    }
}

TEST_F(Delivery, LineBreakInAFieldIsRefusedBeforeTheTransaction) {
    struct FieldCase {
        const char* name;
        Message message;
    };
    // Each case copies this message and changes one field.
    const Message plain{"Sender", "sender@example.org", {{"alice@example.org", "Alice"}}, {}, {}, "S", "",
                        "b"};
    auto with = [&](auto change) {
        Message m = plain;
        change(m);
        return m;
    };
    // Each case puts CR, LF or both into one field; a lone CR, as in "A\rB", is refused as well.
    const FieldCase cases[] = {
        {"recipient address smuggling a command", with([](Message& m) {
             m.to.push_back({"bob@example.org>\r\nRCPT TO:<eve@example.org", ""});
         })},
        {"Bcc address", with([](Message& m) {
             m.bcc.push_back({"dave@example.org\n", ""});
         })},
        {"recipient name", with([](Message& m) {
             m.cc.push_back({"carol@example.org", "Carol\r\nBcc: eve"});
         })},
        {"subject adding a header", with([](Message& m) { m.subject = "Hi\r\nBcc: eve@example.org"; })},
        {"sender name", with([](Message& m) { m.senderName = "A\rB"; })},
        {"sender address", with([](Message& m) { m.senderEmail = "sender@example.org>\r\nRSET"; })},
        {"reply address", with([](Message& m) { m.replyTo = "r@example.org\r\n"; })},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        Restart();
        SmtpRecorder server;
        ASSERT_TRUE(server.running());
        CSmtp smtp;
        c.message.ApplyTo(smtp);
        // The connection itself succeeds; the field check fails inside Send.
        ExpectSuccess([&] { smtp.Connect("127.0.0.1", server.port()); });
        try {
            smtp.Send();
            ADD_FAILURE() << "a field with a line break was sent";
        } catch (const CNotificationException& e) {
            // Every such refusal carries this fixed text and error code 0, whichever field held
            // the break.
            EXPECT_EQ(e.message(), "Line break in an address, a name or the subject");
            EXPECT_EQ(e.errorCode(), 0);
        }
        // Nothing of the transaction went out: the session ends cleanly.
        ExpectSuccess([&] { smtp.Disconnect(); });
        EXPECT_TRUE(server.Messages().empty());
    }
}

}  // namespace
}  // namespace PostrelTest
