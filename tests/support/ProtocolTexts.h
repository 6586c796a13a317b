// What the tests of the framing, the handler factories and the agent service build by hand
// or expect byte for byte: the wire form of a request header and the texts with which the
// two handler factories refuse a body type.
//
// Thread-safety: plain functions of their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "common/CHeader.h"
#include "tests/support/TestSockets.h"

namespace KorvaneTest {

// The 20 header bytes: five big-endian 32-bit fields.
inline std::string HeaderBytes(int32_t version, int32_t agentId, int32_t packageType, int32_t installType,
                               int32_t bodyType) {
    return BE32(uint32_t(version)) + BE32(uint32_t(agentId)) + BE32(uint32_t(packageType)) +
           BE32(uint32_t(installType)) + BE32(uint32_t(bodyType));
}
inline std::string HeaderBytes(const KorvaneCommon::CHeader& header) {
    return HeaderBytes(header.version(), header.agentId(), header.agentPackageType(), header.installTypeId(),
                       header.bodyType());
}

// The message of the error reply to a body type the channel's factory does not serve.
inline std::string SecuredRefusal(int32_t bodyType) {
    return "CSecuredHandlerFactory::CreateProtocolHandler(): illegal request to create a secured handler for "
           "message type: " +
           std::to_string(bodyType) + ".";
}
inline std::string NonSecuredRefusal(int32_t bodyType) {
    return "CNonSecuredHandlerFactory::CreateProtocolHandler(): illegal request to create a non-secured "
           "handler for message type: " +
           std::to_string(bodyType) + ".";
}

}  // namespace KorvaneTest
