// FleetAgent: one simulated agent (its identity, what it holds and its session ticket) and
// CallIn, one visit of that agent to the server as a real agent makes it: connect and
// resume or negotiate, the status query (registering when it has no AgentId yet), the rule
// download with its acknowledgement when the reply announces new rules, the firewall mode
// exchange for versions from 1500 on, and the security events it owes.
//
// Thread-safety: an agent is visited by one thread at a time (the runner's scheduler hands
// it to one worker); CallIn touches nothing else but its own socket.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "tools/korvane-fleet/FleetSession.h"

namespace KorvaneFleet {

struct FleetAgent {
    std::string name;
    int32_t agentId = 0;     // 0: not registered yet
    int32_t versionId = 0;   // the version it runs
    uint32_t rulesUid = 0;   // the rule set it holds
    int32_t heartbeat = 0;   // seconds, from the last reply (0: none yet)
    uint16_t udpPort = 0;    // where it listens for triggers (shared with other agents)
    SessionTicket ticket;
};

// Where and as what the fleet calls in.
struct FleetTarget {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    EVP_PKEY* serverKey = nullptr;
    int32_t waitLimitSeconds = 30;
    int32_t packageType = 1;
    int32_t installType = 1;
    int32_t signatureId = 1;  // of the security events it reports
};

// Why a visit failed; None when it did not.
enum class FailureKind { None, Refused, TimedOut, Closed, ErrorReply, Protocol };
const char* FailureName(FailureKind kind);

struct CallResult {
    FailureKind failure = FailureKind::None;
    int32_t errorCode = 0;     // of an error reply
    std::string detail;        // the failure's message
    double latencyMs = 0;      // the status query: request sent to reply read
    bool registered = false;   // the agent got a new AgentId
    bool triggerAnswered = false;
    bool exceptionList = false;  // the reply carried the exception list
    bool rulesDownloaded = false;
    bool firewallExchanged = false;
    SessionOutcome session = SessionOutcome::Negotiated;
};

// One visit. triggered: a server trigger woke the agent; events: how many to report.
CallResult CallIn(FleetAgent& agent, const FleetTarget& target, int64_t now, bool triggered, int32_t events);

}  // namespace KorvaneFleet
