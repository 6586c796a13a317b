// Shared pieces of the mail tests: a fixture that starts the socket library for each test
// (a started library is what the mail client expects of its host), and one message that
// a test fills in and hands to a CSmtp.
//
// Thread-safety: test main thread only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/CSmtp.h"

namespace PostrelTest {

class MailTest : public ::testing::Test {
protected:
    void SetUp() override { KorvaneCommon::CSocket::Initialize(); }
    void TearDown() override { KorvaneCommon::CSocket::Uninitialize(); }
    // Disconnect stops the socket library; a case after it starts it again, as a host would.
    static void Restart() { KorvaneCommon::CSocket::Initialize(); }
};

// Runs steps that must succeed, reporting a thrown exception of the library by its texts
// (the test framework knows only standard exceptions).
template <typename Steps>
void ExpectSuccess(Steps&& steps) {
    try {
        steps();
    } catch (const KorvaneCommon::CException& e) {
        ADD_FAILURE() << e.category() << ": " << e.message() << " (error code " << e.errorCode() << ")";
    }
}

struct Person {
    std::string email;
    std::string name;
};

struct Message {
    std::string senderName;
    std::string senderEmail;
    std::vector<Person> to;
    std::vector<Person> cc;
    std::vector<Person> bcc;
    std::string subject;
    std::string replyTo;
    std::string body;

    void ApplyTo(CSmtp& smtp) const {
        smtp.SetSenderName(senderName.c_str());
        smtp.SetSenderEmail(senderEmail.c_str());
        smtp.SetSubject(subject.c_str());
        smtp.SetReplyTo(replyTo.c_str());
        smtp.SetMessageBody(body.c_str());
        for (const Person& p : to)
            EXPECT_TRUE(smtp.AddRecipient(p.email.c_str(), p.name.c_str(), CSmtp::RecipientTo));
        for (const Person& p : cc)
            EXPECT_TRUE(smtp.AddRecipient(p.email.c_str(), p.name.c_str(), CSmtp::RecipientCc));
        for (const Person& p : bcc)
            EXPECT_TRUE(smtp.AddRecipient(p.email.c_str(), p.name.c_str(), CSmtp::RecipientBcc));
    }
};

}  // namespace PostrelTest
