#include "tests/support/AgentReplies.h"

#include <gtest/gtest.h>

#include "common/CHeader.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"

namespace KorvaneTest {

void ExpectErrorReply(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message) {
    KorvaneCommon::CHeader reply;
    try {
        reply.Recv(socket);
        ADD_FAILURE() << "expected an error reply, got body type " << reply.bodyType();
    } catch (const KorvaneCommon::CProtocolErrorResponse& e) {
        EXPECT_EQ(e.errorCode(), code);
        EXPECT_EQ(e.message(), message);
    } catch (const KorvaneCommon::CException& e) {
        ADD_FAILURE() << "expected an error reply: " << e.category() << ": " << e.message();
    }
}

void ExpectClosed(KorvaneCommon::CSocket& socket) {
    KorvaneCommon::CHeader next;
    try {
        EXPECT_EQ(next.Recv(socket), 0);
    } catch (const KorvaneCommon::CSocketException&) {
    }
}

}  // namespace KorvaneTest
