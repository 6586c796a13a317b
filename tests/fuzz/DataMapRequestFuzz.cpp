// Fuzzes the data-map requests of the firewall exchange (114 to 118, 121) and the
// capability request (120): the input is the payload of a framed CDataMapRequest, and
// what it holds is read as each handler reads it: the reported status (114), the firewall
// event batch (115) and the protection switch (121). A batch that reads has one event per
// element of the array.
#include <cstdint>
#include <string>

#include "common/CDataMapBody.h"
#include "common/CException.h"
#include "server/handlers/CFirewallExchangeProtocolHandler.h"
#include "tests/fuzz/BodyRoundTrip.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneFuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    KorvaneTest::MemorySocket socket(KorvaneTest::BE32(static_cast<uint32_t>(size)) +
                                     std::string(reinterpret_cast<const char*>(data), size));
    CDataMapRequest request(114);
    try {
        request.Recv(socket);
    } catch (const CException&) {
        return 0;
    }
    try {
        (void)CFirewallExchangeProtocolHandler::DecodeStatus(request);
    } catch (const CException&) {
    }
    try {
        const auto events = CFirewallExchangeProtocolHandler::DecodeFirewallEvents(request);
        const auto* array = dynamic_cast<const ArrayValue*>(request.value());
        Require(array != nullptr ? events.size() == array->size() : events.empty());
    } catch (const CException&) {
    }
    try {
        (void)CFirewallExchangeProtocolHandler::DecodeProtectionEnabled(request);
    } catch (const CException&) {
    }
    return 0;
}
