// The exceptions of the socket layer and the secured channel. Each carries the failed
// operation's message and, as its error code, the errno read at the point of failure.
//
// Thread-safety: value types, as CException.
#pragma once

#include "common/CException.h"

namespace KorvaneCommon {
KORVANE_EXCEPTION(CSocketException, CException, "Communication");
KORVANE_EXCEPTION(CSocketInitException, CSocketException, "Communication Init");
KORVANE_EXCEPTION(CSocketGetHostException, CSocketException, "Communication GetHost");
KORVANE_EXCEPTION(CSocketCloseException, CSocketException, "Communication Close");
KORVANE_EXCEPTION(CSocketListenException, CSocketException, "Communication Listen");
KORVANE_EXCEPTION(CSocketAcceptException, CSocketException, "Communication Accept");
KORVANE_EXCEPTION(CSocketConnectException, CSocketException, "Communication Connect");
KORVANE_EXCEPTION(CSocketSendException, CSocketException, "Communication Send");
KORVANE_EXCEPTION(CSocketRecvException, CSocketException, "Communication Recv");
KORVANE_EXCEPTION(CSocketTimeoutExpired, CSocketException, "Communication Timeout");
KORVANE_EXCEPTION(CSeccomException, CSocketException, "Secure Communication");
KORVANE_EXCEPTION(CSeccomAuthenticationFailed, CSeccomException, "Authentication");
}  // namespace KorvaneCommon
