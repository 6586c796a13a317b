// Checks of what an agent reads after a request: an error reply with its code and text,
// or the end of the connection.
//
// Thread-safety: one test thread per socket.
#pragma once

#include <cstdint>
#include <string>

#include "common/CSocket.h"

namespace KorvaneTest {

// The next reply is an error reply (body type 301) with this code and message.
void ExpectErrorReply(KorvaneCommon::CSocket& socket, int32_t code, const std::string& message);
// The server closed the connection: an orderly end, or a reset when it left part of the
// request unread. A byte, another failure or a connection still open after a minute
// fails the test.
void ExpectClosed(KorvaneCommon::CSocket& socket);

}  // namespace KorvaneTest
