/*
 * Logs socket failures of the handshake and of requests. Failures outside a stop pass through the
 * record limiter when one is given. Failures during a stop are always logged, at debug severity.
 */
#include "server/session/ConnectionRecords.h"

#include <string>

#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/SocketExceptions.h"
#include "server/session/CNetworkRecordLimiter.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
bool AdmitRecord(CNetworkRecordLimiter* limiter, const char* source, const CException& e, uint32_t peerAddress) {
    // The kind joins the source and the exception category, so each source-category pair has its
    // own window. Without a limiter, every record is admitted.
    return limiter == nullptr || limiter->Admit(std::string(source) + " " + e.category(), peerAddress);
}

void LogHandshakeFailure(const CSocketException& e, uint32_t peerAddress, CNetworkRecordLimiter* limiter,
                         bool stopping) {
    constexpr const char* kSource = "ASession::Run";
    // During a stop the failure bypasses the limiter and is not counted against any window.
    if (stopping) {
        DiagnosticRecord record(SeverityDebug, e, kSource);
        record.AddDetail("Resolution", kSocketClosedResolution);
    } else if (AdmitRecord(limiter, kSource, e, peerAddress)) {
        DiagnosticRecord record(SeverityWarning, e, kSource);
        record.AddDetail("Public Key",
                         "Agent machine with corresponding IP (see 'Details') must have the correct public key.");
        record.AddDetail("Resolution", kSocketClosedResolution);
    }
}

void LogRequestFailure(const CSocketException& e, const CHeader& header, uint32_t peerAddress,
                       CNetworkRecordLimiter* limiter, bool stopping) {
    constexpr const char* kSource = "CAgentSession::RunLoop";
    if (stopping || AdmitRecord(limiter, kSource, e, peerAddress)) {
        DiagnosticRecord record(stopping ? SeverityDebug : SeverityWarning, e, kSource);
        record.AddDetail("Header info", header.Text());
    }
}

}  // namespace KorvaneConsole
