// The exceptions of the agent protocol layer: a message that cannot be handled as a
// whole (unknown body type, unsupported protocol version) or a peer's error reply.
// Size and content failures inside a frame are CSocketRecvException/CSocketSendException.
//
// Thread-safety: value types, as CException.
#pragma once

#include "common/CException.h"

namespace KorvaneCommon {
KORVANE_EXCEPTION(CProtocolException, CException, "Communication Protocol");
KORVANE_EXCEPTION(CIllegalBodyType, CProtocolException, "Illegal Communication Protocol Body");
KORVANE_EXCEPTION(CProtocolVersionNotSupported, CProtocolException, "Communication Protocol Version");
KORVANE_EXCEPTION(CProtocolErrorResponse, CProtocolException, "Communication Protocol Error");
}  // namespace KorvaneCommon
