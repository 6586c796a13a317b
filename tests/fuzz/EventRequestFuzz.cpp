// Fuzzes the event requests: the first input byte picks the security events (101), the
// system event (102) or the application list (103); the rest is the framed body (length,
// then payload) read by that request. The system event holds only integers and texts, so
// an accepted one writes back exactly its payload; the other two normalise booleans and
// the active flag as they read, and must read back what they write.
#include <cstdint>
#include <string>

#include "server/handlers/CApplicationListProtocolHandler.h"
#include "server/handlers/CSecurityEventProtocolHandler.h"
#include "server/handlers/CSystemEventProtocolHandler.h"
#include "tests/fuzz/BodyRoundTrip.h"

using namespace KorvaneConsole;
using KorvaneFuzz::RequireRoundTrip;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string frame(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        RequireRoundTrip<CSecurityEventRequest>(frame);
        break;
    case 1:
        RequireRoundTrip<CSystemEventRequest>(frame, [](const std::string& payload) { return payload; });
        break;
    default:
        RequireRoundTrip<CApplicationListRequest>(frame);
        break;
    }
    return 0;
}
