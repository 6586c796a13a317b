/*
 * Runs one agent visit. CallIn opens a secured connection from the agent's session ticket and
 * hands the socket to Exchange for the status query and the follow-up steps that the reply and the
 * agent's version call for. It then settles the ticket and sorts any exception into a FailureKind.
 * Exchange writes the server's answers back into the FleetAgent (AgentId, heartbeat, rule set) and
 * fills the CallResult step by step, so a failed visit keeps whatever fields were set before the
 * throw.
 */
#include "tools/korvane-fleet/FleetAgent.h"

#include <arpa/inet.h>

#include <chrono>

#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "tools/agent-exchange/AgentExchange.h"

using namespace KorvaneCommon;
using KorvaneConsole::CAgentQueryRequest;
using KorvaneConsole::CAgentQueryResponse;

namespace KorvaneFleet {

namespace {

constexpr int32_t kFirewallVersion = 1500;

// The steps run one after another on the same socket and header: the status query, the rule
// download when announced, the firewall exchange for versions from kFirewallVersion on, then the
// events. A throw at any step leaves the agent and result changed only by the steps before it.
void Exchange(FleetAgent& agent, const FleetTarget& target, CSocket& socket, int64_t now, bool triggered,
              int32_t events, CallResult& result) {
    CAgentQueryRequest request;
    request.HIPSStatus = 1;
    request.IPSOpMode = 1;
    request.VersionId = agent.versionId;
    // now is masked to its low 31 bits so the int32_t field is never negative.
    request.UpTime = int32_t(now & 0x7fffffff);
    request.IP = htonl(INADDR_LOOPBACK);
    request.TriggeredQuery = triggered ? 1 : 0;
    request.UdpPort = int16_t(agent.udpPort);
    request.LastRulesUID = agent.rulesUid;
    request.ComputerName = agent.name;

    // The timer starts before the send and stops after reply.Recv, so latencyMs covers only the
    // query round trip, not the rule download or later steps.
    const auto sent = std::chrono::steady_clock::now();
    KorvaneTools::SendRequest(
        socket, CHeader(agent.agentId, target.packageType, target.installType, request.bodyType()),
        request.BuildPayload());
    const CHeader header = KorvaneTools::ExpectReply(socket, CAgentQueryResponse::kBodyType);
    CAgentQueryResponse reply;
    reply.Recv(socket);
    result.latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    // An agent with no id sends 0, and the header comes back with the id the server gives it, so a
    // changed id marks a registration; from here on the header's id is the agent's.
    result.registered = header.agentId() != agent.agentId;
    agent.agentId = header.agentId();
    agent.heartbeat = reply.HeartbeatFrequency;
    result.triggerAnswered = reply.TriggerAnswered != 0;
    result.exceptionList = (reply.UpdateFlags & CAgentQueryResponse::kExceptionsIncluded) != 0;

    if (reply.UpdateFlags & CAgentQueryResponse::kNewRulesAvailable) {
        // The next rule set id skips 0 on wraparound: 0xffffffff + 1 is 0, which becomes 1.
        const uint32_t next = agent.rulesUid + 1 == 0 ? 1 : agent.rulesUid + 1;
        KorvaneTools::DownloadRules(socket, header, next);
        // rulesUid moves on only after DownloadRules returns, so a throw during the download
        // leaves the old id for the next visit to send.
        agent.rulesUid = next;
        result.rulesDownloaded = true;
    }
    if (agent.versionId >= kFirewallVersion) {
        KorvaneTools::ExchangeFirewallModes(socket, header, 1, 1, false, false);
        result.firewallExchanged = true;
    }
    if (events > 0) KorvaneTools::ReportSecurityEvents(socket, header, events, target.signatureId);
}

}  // namespace

// Returns "?" for a value outside the enum.
const char* FailureName(FailureKind kind) {
    switch (kind) {
        case FailureKind::None: return "none";
        case FailureKind::Refused: return "refused";
        case FailureKind::TimedOut: return "timed out";
        case FailureKind::Closed: return "closed";
        case FailureKind::ErrorReply: return "error reply";
        case FailureKind::Protocol: return "protocol";
    }
    return "?";
}

// Catch clauses are tried in order, so a CSocketTimeoutExpired or CSocketConnectException gets its
// own kind before the broader CSocketException and CException clauses. Only a clean exchange or an
// error reply keeps the ticket.
CallResult CallIn(FleetAgent& agent, const FleetTarget& target, int64_t now, bool triggered, int32_t events) {
    CallResult result;
    std::unique_ptr<CCountingSocket> socket;
    try {
        socket = OpenAgentConnection(target.host, target.port, target.serverKey, target.waitLimitSeconds, now,
                                     agent.ticket, result.session);
        Exchange(agent, target, *socket, now, triggered, events, result);
        // A clean visit advances the ticket by the bytes this socket carried, so the next
        // connection can resume the cipher at that point.
        SettleTicket(agent.ticket, *socket, true);
        return result;
    } catch (const CProtocolErrorResponse& e) {
        // The error reply was read whole: the session is still in step.
        result.failure = FailureKind::ErrorReply;
        result.errorCode = e.errorCode();
        result.detail = e.message();
        SettleTicket(agent.ticket, *socket, true);
        return result;
    } catch (const CSocketConnectException& e) {
        result.failure = FailureKind::Refused;
        result.detail = e.message();
    } catch (const CSocketTimeoutExpired& e) {
        result.failure = FailureKind::TimedOut;
        result.detail = e.message();
    } catch (const CSocketException& e) {
        result.failure = FailureKind::Closed;
        result.detail = e.message();
    } catch (const CException& e) {
        result.failure = FailureKind::Protocol;
        result.detail = e.message();
    }
    // After any other failure the two ends may disagree on the cipher position, so the ticket is
    // dropped and the next visit negotiates a new session.
    agent.ticket.Drop();
    return result;
}

}  // namespace KorvaneFleet
