// What the request-body fuzz targets check: a body either refuses its frame with a
// CException (any other exception escapes and ends the run as a finding), or it consumed
// exactly the frame it was given and writes a payload of that very size which reads
// back to itself. Bodies that normalise fields as they read (booleans, reserved values,
// narrowed integers) write those fields canonically, so the written payload equals the
// input only once the input is put in that canonical form; targets that can state it
// pass it in.
//
// Thread-safety: stateless functions; a fuzz run is single-threaded.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/ABody.h"
#include "common/CException.h"
#include "tests/support/TestSockets.h"

namespace KorvaneFuzz {

inline void Require(bool condition) {
    if (!condition) std::abort();
}

inline std::string Written(const KorvaneCommon::ABody& body) {
    std::string out(body.PayloadSize(), '\0');
    uint8_t* cursor = reinterpret_cast<uint8_t*>(out.data());
    body.Serialize(cursor);
    Require(cursor == reinterpret_cast<uint8_t*>(out.data()) + out.size());
    return out;
}

// The input payload in the form the body writes it; empty function = not stated.
using Canonical = std::function<std::string(const std::string& payload)>;

// Receives `input` (length, then payload) into a fresh Body and checks the invariants
// above.
template <typename Body>
void RequireRoundTrip(const std::string& input, const Canonical& canonical = {}) {
    KorvaneTest::MemorySocket socket(input);
    Body body;
    int64_t read = 0;
    try {
        read = body.Recv(socket);
    } catch (const KorvaneCommon::CException&) {
        return;
    }
    Require(read == static_cast<int64_t>(socket.consumed()));
    const std::string written = Written(body);
    if (read == 4) {
        Require(written == Written(Body()));
        return;
    }
    Require(read == 4 + int64_t{body.PayloadSize()});
    if (canonical) Require(written == canonical(input.substr(4, written.size())));

    KorvaneTest::MemorySocket again(KorvaneTest::BE32(static_cast<uint32_t>(written.size())) + written);
    Body reread;
    Require(reread.Recv(again) == read);
    Require(Written(reread) == written);
}

}  // namespace KorvaneFuzz
