/*
 * Turns what the server sends back on an agent's socket into test expectations. An error reply is
 * recognised by the header read throwing CProtocolErrorResponse, while a closed connection is
 * recognised by polling for readability and then reading a single byte.
 */
#include "tests/support/AgentReplies.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/CHeader.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"

namespace KorvaneTest {

void ExpectErrorReply(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message) {
    KorvaneCommon::CHeader reply;
    try {
        // An error reply surfaces as CProtocolErrorResponse thrown from this read. Returning
        // normally means some other body type arrived, which fails the test.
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
    pollfd readable{socket.descriptor(), POLLIN, 0};
    // Waits at most 60 seconds; a timeout makes poll return 0. The ASSERT then leaves the
    // function, so the recv below never blocks on an open connection.
    ASSERT_EQ(poll(&readable, 1, 60000), 1) << "the connection is still open";
    char byte = 0;
    const ssize_t n = recv(socket.descriptor(), &byte, 1, 0);
    // A reset arrives as an error with ECONNRESET, while an orderly close reads 0 bytes.
    if (n < 0)
        EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    else
        EXPECT_EQ(n, 0) << "the server sent more instead of closing";
}

}  // namespace KorvaneTest
