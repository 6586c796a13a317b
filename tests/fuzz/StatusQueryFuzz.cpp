// Fuzzes the status query (100): the input is a framed body (length, then payload) as the
// session reads it. An accepted query writes back its payload with the fields it
// normalises in canonical form: the reserved values as 0, the trigger port as its low 16
// bits sign-extended, ResendAll as 0 or 1.
#include <cstdint>
#include <string>

#include "common/CAgentQueryRequest.h"
#include "tests/fuzz/BodyRoundTrip.h"

using namespace KorvaneConsole;

namespace {

constexpr size_t kReservedAt = 12;
constexpr size_t kReservedSize = 8;
constexpr size_t kUdpPortAt = 32;

std::string Canonical(std::string payload) {
    payload.replace(kReservedAt, kReservedSize, kReservedSize, '\0');
    const char extension = (static_cast<uint8_t>(payload[kUdpPortAt + 2]) & 0x80) ? '\xff' : '\0';
    payload[kUdpPortAt] = payload[kUdpPortAt + 1] = extension;
    const size_t resendAt = payload.size() - 4;
    const bool resend = payload.find_first_not_of('\0', resendAt) != std::string::npos;
    payload.replace(resendAt, 4, std::string("\0\0\0", 3) + (resend ? '\1' : '\0'));
    return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KorvaneFuzz::RequireRoundTrip<CAgentQueryRequest>(std::string(reinterpret_cast<const char*>(data), size),
                                                      Canonical);
    return 0;
}
