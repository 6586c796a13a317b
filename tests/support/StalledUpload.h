// An upload (body type 104) whose file never comes: the worker that streams its body waits
// for the agent until the connection closes or the minimum-rate rule cuts it. Tests use it
// to keep a worker truly busy.
//
// Thread-safety: none needed; it only writes to the socket it is given.
#pragma once

#include <string>

#include "common/CHeader.h"
#include "common/CSocket.h"
#include "tests/support/ProtocolTexts.h"
#include "tests/support/TestSockets.h"

namespace KorvaneTest {

// Sends the upload's header, its file header announcing 100000 bytes, and three of them.
inline void StartStalledUpload(KorvaneCommon::CSocket& socket) {
    const std::string fileHeader = Str("stalled") + BE32(100000);
    const std::string bytes =
        HeaderBytes(KorvaneCommon::CHeader(0, 2, 1, 104)) + BE32(uint32_t(fileHeader.size())) + fileHeader + "abc";
    socket.Send(bytes.data(), int32_t(bytes.size()));
}

}  // namespace KorvaneTest
