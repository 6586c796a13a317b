// The mail client object on its own: what it needs of its host process, what it does
// without a connection, and what AddRecipient answers.
#include <gtest/gtest.h>

#include "mail/CSmtp.h"
#include "tests/mail/MailTestSupport.h"

namespace PostrelTest {
namespace {

using KorvaneCommon::CSocket;
using SmtpObject = MailTest;

TEST_F(SmtpObject, ConstructionNeedsAStartedSocketLibrary) {
    CSocket::Uninitialize();
    try {
        CSmtp smtp;
        ADD_FAILURE() << "constructed without a started socket library";
    } catch (const KorvaneCommon::CSocketInitException& e) {
        EXPECT_EQ(e.message(), "CSocket::CSocket(): failed to initialize socket descriptor.");
        EXPECT_STREQ(e.category(), "Communication Init");
    }

    CSocket::Initialize();
    CSmtp smtp;
    EXPECT_FALSE(smtp.isConnected());
    EXPECT_TRUE(smtp.Init());
}

TEST_F(SmtpObject, DisconnectWithoutConnectionSendsNothingAndStopsTheSocketLibrary) {
    CSmtp smtp;
    // A QUIT on the unconnected socket would fail with a send error.
    EXPECT_NO_THROW(smtp.Disconnect());
    EXPECT_FALSE(CSocket::IsInitialized());
    EXPECT_THROW(CSmtp(), KorvaneCommon::CSocketInitException);
    // Init of an object made while the library ran starts it again.
    EXPECT_TRUE(smtp.Init());
    EXPECT_TRUE(CSocket::IsInitialized());
}

TEST_F(SmtpObject, AddRecipientAnswers) {
    struct Case {
        const char* email;
        int type;
        bool result;
    };
    const Case cases[] = {
        {"", CSmtp::RecipientTo, false}, {nullptr, CSmtp::RecipientCc, false}, {"a@example.org", 0, true},
        {"a@example.org", 1, true},      {"a@example.org", 2, true},           {"a@example.org", 5, true},
        {"a@example.org", -1, true},
    };
    CSmtp smtp;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.email ? c.email : "(null)") << " type " << c.type);
        EXPECT_EQ(smtp.AddRecipient(c.email, "Name", c.type), c.result);
    }
}

}  // namespace
}  // namespace PostrelTest
