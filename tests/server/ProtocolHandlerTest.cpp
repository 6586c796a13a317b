/*
 * Exercises the server's protocol handlers against MemorySocket, which serves preset input bytes
 * and collects what is sent, with the expected replies built from HeaderBytes, BE32 and Str. Two
 * factories turn a body type into a handler: each serves its own types, throws CIllegalBodyType
 * for the rest, and returns a new handler on each call for a served type. The acknowledge-only
 * handler consumes a length-prefixed body and answers with body type 300. SendError answers with
 * body type 301 and logs send failures instead of throwing. The public key handler answers an
 * empty request with a type 210 file body, read from a key path or from the installation a
 * HandlerContext's configuration names.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/CConfiguration.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/Exceptions.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "server/handlers/AProtocolHandlerFactory.h"
#include "server/handlers/CAcknowledgeOnlyProtocolHandler.h"
#include "server/handlers/CPublicKeyProtocolHandler.h"
#include "tests/support/CapturingLog.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/ProtocolTexts.h"
#include "tests/support/ScopedConfig.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneTest::BE32;
using KorvaneTest::HeaderBytes;
using KorvaneTest::MemorySocket;
using KorvaneTest::Str;

namespace {

// secured picks CSecuredHandlerFactory; otherwise CNonSecuredHandlerFactory is used.
struct FactoryCase {
    bool secured;
    int32_t bodyType;
};

TEST(ProtocolHandlerFactory, RefusesTypesItDoesNotServe) {
    // Besides invalid and unknown types, the list holds 110 and 112: the secured factory refuses
    // 110 and the non-secured one refuses 112, each being served by the other factory.
    const FactoryCase cases[] = {
        {true, 0},    {true, -1},   {true, 99},   {true, 106},  {true, 107},  {true, 108},
        {true, 109},  {true, 110},  {true, 119},  {true, 122},  {true, 301},  {false, 0},
        {false, 100}, {false, 109}, {false, 111}, {false, 112}, {false, 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.secured ? "secured " : "non-secured ") << c.bodyType);
        // The created handler is discarded; only the throw matters.
        const auto create = [&] {
            if (c.secured)
                CSecuredHandlerFactory::CreateProtocolHandler(c.bodyType);
            else
                CNonSecuredHandlerFactory::CreateProtocolHandler(c.bodyType);
        };
        const std::string refusal =
            c.secured ? KorvaneTest::SecuredRefusal(c.bodyType) : KorvaneTest::NonSecuredRefusal(c.bodyType);
        // The field checks run only when ExpectThrow yields the exception with the expected
        // message and error code 0; the source file and line name the factory that refused.
        if (const auto e = KorvaneTest::ExpectThrow<CIllegalBodyType>(create, refusal, 0)) {
            EXPECT_EQ(e->sourceFile(), "Agent Server\\Server\\AProtocolHandlerFactory");
            EXPECT_EQ(e->line(), c.secured ? 53 : 67);
            EXPECT_STREQ(e->category(), "Illegal Communication Protocol Body");
        }
    }
}

// Two calls giving different objects shows that a handler is not shared between sessions.
TEST(ProtocolHandlerFactory, CreatesAFreshHandlerForServedTypes) {
    const FactoryCase cases[] = {{true, 112}, {false, 110}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bodyType);
        auto first = c.secured ? CSecuredHandlerFactory::CreateProtocolHandler(c.bodyType)
                               : CNonSecuredHandlerFactory::CreateProtocolHandler(c.bodyType);
        auto second = c.secured ? CSecuredHandlerFactory::CreateProtocolHandler(c.bodyType)
                                : CNonSecuredHandlerFactory::CreateProtocolHandler(c.bodyType);
        ASSERT_NE(first, nullptr);
        EXPECT_NE(first.get(), second.get());
    }
}

TEST(AcknowledgeOnlyProtocolHandler, DiscardsTheBodyAndAcknowledges) {
    const std::string nextHeader = HeaderBytes(4, 7, 2, 1, 112);
    // 32100 is the largest body accepted, while 32101 is refused below. The trailing header shows
    // that exactly 4 + size bytes are consumed, for example 4 + 300 for size 300.
    for (const uint32_t size : {0u, 1u, 300u, 32100u}) {
        SCOPED_TRACE(size);
        MemorySocket socket(BE32(size) + std::string(size, 'x') + nextHeader);
        CHeader request(7, 2, 1, 112);
        CAcknowledgeOnlyProtocolHandler().HandleSession(socket, request);
        // The reply keeps the request's fields, switches the body type to 300 and carries an empty
        // body.
        EXPECT_EQ(socket.output(), HeaderBytes(4, 7, 2, 1, 300) + BE32(0));
        EXPECT_EQ(socket.left(), nextHeader.size());  // positioned at the next header
    }
}

TEST(AcknowledgeOnlyProtocolHandler, OversizedBodyIsRefusedBeforeReading) {
    // The length alone, one over the 32100 limit, is refused: the ten body bytes stay unread and
    // no reply is sent.
    MemorySocket socket(BE32(32101) + std::string(10, 'x'));
    CHeader request(7, 2, 1, 112);
    EXPECT_THROW(CAcknowledgeOnlyProtocolHandler().HandleSession(socket, request), CSocketRecvException);
    EXPECT_EQ(socket.left(), 10u);
    EXPECT_TRUE(socket.output().empty());
}

TEST(AProtocolHandler, SendErrorRepliesWithTheRequestFields) {
    KorvaneTest::CapturingLog log;
    MemorySocket socket;
    CHeader request(12, 3, 5, 106);
    AProtocolHandler::SendError(socket, request, 9, "refused");
    // The body length is 15: the 4-byte code 9, then "refused" as a 4-byte length and 7
    // characters; the request's body type 106 is replaced by 301.
    EXPECT_EQ(socket.output(), HeaderBytes(4, 12, 3, 5, 301) + BE32(4 + 4 + 7) + BE32(9) + Str("refused"));
    EXPECT_TRUE(log.records().empty());
}

TEST(AProtocolHandler, SendErrorLogsASocketFailureAsWarning) {
    KorvaneTest::CapturingLog log;
    for (const int nth : {1, 2}) {  // the header or the body fails
        SCOPED_TRACE(nth);
        MemorySocket socket;
        socket.ShortSendFrom(nth, 0);
        // SendError swallows the failed send and logs it, one warning per call, two in all.
        EXPECT_NO_THROW(AProtocolHandler::SendError(socket, CHeader(1, 1, 1, 100), 0, "x"));
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& record : records) {
        EXPECT_EQ(record.severity, SeverityWarning);
        EXPECT_EQ(record.source, "AProtocolHandler::SendError");
    }
}

}  // namespace

namespace {

TEST(PublicKeyProtocolHandler, SendsTheKeyFileAsAFileBody) {
    KorvaneTest::TempDir dir;
    // The explicit length keeps the four leading zero bytes in the string.
    const std::string key = std::string("\x00\x00\x00\x03", 4) + "DER";
    KorvaneTest::WriteFile(dir / "publickey", key);
    MemorySocket socket(BE32(0));
    CHeader request(0, 4, 2, 110);
    CPublicKeyProtocolHandler(dir / "publickey").HandleSession(socket, request);
    // The body length 17 counts the name field (4 + 9) and the content length field (4), not the 7
    // content bytes that follow.
    EXPECT_EQ(socket.output(), HeaderBytes(4, 0, 4, 2, 210) + BE32(8 + 9) + Str("publickey") + BE32(7) + key);
}

// The key of the installation the handlers' configuration names, not of the process's
// configuration; a server without one fails the request before sending anything.
TEST(PublicKeyProtocolHandler, ServesTheKeyOfTheContextsInstallation) {
    KorvaneTest::TempDir dir;
    KorvaneTest::WriteFile(dir / "publickey", "KEY");
    KorvaneTest::ScopedConfig store("InstallPath=" + dir.path() + "\n");
    CConfiguration configuration;
    HandlerContext context;
    context.configuration = &configuration;
    CHeader request(0, 4, 2, 110);
    MemorySocket socket(BE32(0));
    CPublicKeyProtocolHandler(context).HandleSession(socket, request);
    EXPECT_EQ(socket.output(),
              HeaderBytes(4, 0, 4, 2, 210) + BE32(8 + 9) + Str("publickey") + BE32(3) + "KEY");

    MemorySocket unconfigured(BE32(0));
    KorvaneTest::ExpectThrow<CException>(
        [&] { CPublicKeyProtocolHandler(HandlerContext{}).HandleSession(unconfigured, request); },
        "HandlerContext: this server has no configuration", 0);
    EXPECT_TRUE(unconfigured.output().empty());
}

TEST(PublicKeyProtocolHandler, FailsBeforeSendingAnything) {
    KorvaneTest::TempDir dir;
    KorvaneTest::WriteFile(dir / "publickey", "key");
    struct Case {
        std::string name;
        std::string request;
        std::string keyPath;
    };
    // A request with a one-byte body and a missing key file both fail before any reply byte is
    // written.
    const Case cases[] = {
        {"non-empty request", BE32(1) + "x", dir / "publickey"},
        {"missing key file", BE32(0), dir / "absent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySocket socket(c.request);
        CHeader request(0, 4, 2, 110);
        // Any other exception type escapes this try and fails the test through gtest.
        try {
            CPublicKeyProtocolHandler(c.keyPath).HandleSession(socket, request);
            ADD_FAILURE() << "expected a failure";
        } catch (const CSocketRecvException& e) {
            EXPECT_EQ(e.message(), "CPublicKeyRequest::CheckMessageSize: wrong message size");
            EXPECT_EQ(e.errorCode(), 1);
        } catch (const CFileOpenException& e) {
            EXPECT_NE(e.message().find(c.keyPath), std::string::npos);
        }
        EXPECT_TRUE(socket.output().empty());
    }
}

}  // namespace
