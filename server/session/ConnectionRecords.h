// ConnectionRecords: the log records of connections that end in a socket failure, written
// alike whether a worker met the failure while handling a message or the front end closed
// a connection that overran a deadline. Both go through the record limiter when there is
// one, since any peer can cause them.
//
// Thread-safety: the functions may be called from any thread (the limiter and the log
// synchronise themselves).
#pragma once

#include <cstdint>

namespace KorvaneCommon {
class CException;
class CHeader;
class CSocketException;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class CNetworkRecordLimiter;

// The resolution of a record whose connection is closed.
inline constexpr const char* kSocketClosedResolution = "Socket is closed and any partial message is ignored.";

// Whether a record of the source about a failure the peer caused may be written now: always
// without a limiter.
bool AdmitRecord(CNetworkRecordLimiter* limiter, const char* source, const KorvaneCommon::CException& e,
                 uint32_t peerAddress);

// A connection that failed its secured handshake ("ASession::Run"): a Warning with the
// public key hint, or a Debug record when the server is stopping.
void LogHandshakeFailure(const KorvaneCommon::CSocketException& e, uint32_t peerAddress,
                         CNetworkRecordLimiter* limiter, bool stopping);
// A connection that failed between or within requests ("CAgentSession::RunLoop"): a Warning
// with the text of the last header, or a Debug record when the server is stopping.
void LogRequestFailure(const KorvaneCommon::CSocketException& e, const KorvaneCommon::CHeader& header,
                       uint32_t peerAddress, CNetworkRecordLimiter* limiter, bool stopping);

}  // namespace KorvaneConsole
