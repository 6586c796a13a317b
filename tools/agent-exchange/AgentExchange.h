// AgentExchange: the agent side of the request/reply exchanges that the agent tools share
// (korvane-agent and the fleet simulator): framing a request as one write, reading a reply
// header of an expected type, the rule download with its acknowledgement, the firewall
// mode exchange and a batch of security events.
//
// Thread-safety: free functions on a socket the calling thread owns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/CHeader.h"
#include "common/CSocket.h"
#include "common/CTclFilesResponse.h"

namespace KorvaneTools {

// Header, body length and payload in one write, as agents send a request: a server that
// refuses on the header alone then sees the whole request when it answers.
void SendRequest(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header, const void* payload,
                 uint32_t length);
inline void SendRequest(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
                        const std::vector<uint8_t>& payload) {
    SendRequest(socket, header, payload.data(), uint32_t(payload.size()));
}

// Reads a reply header. A closed connection throws CSocketRecvException, an error reply
// CProtocolErrorResponse (from CHeader::Recv), another body type CProtocolException.
KorvaneCommon::CHeader ExpectReply(KorvaneCommon::CSocket& socket, int32_t bodyType);

struct RuleSet {
    bool full = false;                // a complete set, not only the changes
    std::vector<std::string> names;  // in the order received
};
// Downloads the agent's rule files (111) into the files the factory makes (none: the
// contents are dropped), then acknowledges the rule set as rulesUid (113, kind 0).
RuleSet DownloadRules(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& agent, uint32_t rulesUid,
                      KorvaneCommon::CTclFilesResponse::FileFactory factory = nullptr);

// The firewall mode exchange (114): reports the given modes and reads the 213 reply.
void ExchangeFirewallModes(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& agent,
                           int32_t ipsOpMode, int32_t firewallOpMode, bool nipsStatus, bool firewallStatus);

// Reports count security events of the signature (101) and reads the acknowledgement.
void ReportSecurityEvents(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& agent, int32_t count,
                          int32_t signatureId);

}  // namespace KorvaneTools
