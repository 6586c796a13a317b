// The firewall and network-protection exchange: body types 114 to 118 and 121, served by
// one handler class that is created with the body type of its request. Every request is
// a data-map body; replies are data maps (213 to 216) or the empty COKResponse.
//
//   114  the agent's current modes (keys 61, 63, 65, 67) -> 213: the change indicators
//        under 91 (81 firewall rules, 82 firewall mode, 83 IPS mode, 84 network
//        severities), the modes the console asks for under 92, the firewall rules under
//        93 when 81 or 82 is set, the network-signature settings under 94 when 83 or 84
//        is set. The reported state is stored after the reply.
//   115  an array of firewall event maps -> each event stored, then COKResponse
//   116  -> 214: the modes;  117 -> 215: the firewall rules;  118 -> 216: the settings
//   121  key 104 IsFWNIPSEnabled -> stored (false also clears the reported protection
//        state), the cache entry re-read, COKResponse
//
// The change indicators are taken (set to false) as the 213 reply is built, so a change
// the poller flags meanwhile is kept for the next exchange; if the reply cannot be built
// or sent, what was taken is given back.
//
// Thread-safety: used by one worker thread for one request; the cache entry's indicators
// are atomics shared with the notification poller.
#pragma once

#include <cstdint>
#include <vector>

#include "database/EventStatements.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneCommon {
class CDataMapRequest;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class CAgentHandle;

class CFirewallExchangeProtocolHandler : public AProtocolHandler {
public:
    CFirewallExchangeProtocolHandler(const HandlerContext& context, int32_t bodyType)
        : m_context(context), m_bodyType(bodyType) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;
    int32_t bodyType() const { return m_bodyType; }

    // What a received request carries, read before anything changes: a missing field
    // throws CMissingFieldException, a batch that is not an array of maps (115) a
    // CProtocolException, so a malformed batch stores nothing and can be sent again whole.
    struct ReportedStatus {
        int32_t ipsOpMode;
        int32_t firewallOpMode;
        bool nipsStatus;
        bool firewallStatus;
    };
    static ReportedStatus DecodeStatus(const KorvaneCommon::CDataMapRequest& request);  // 114
    // 115; no events for a request without a value.
    static std::vector<FirewallEventData> DecodeFirewallEvents(const KorvaneCommon::CDataMapRequest& request);
    static bool DecodeProtectionEnabled(const KorvaneCommon::CDataMapRequest& request);  // 121

private:
    void ExchangeStatus(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
                        const ReportedStatus& reported, CAgentHandle& agent);
    void StoreFirewallEvents(const std::vector<FirewallEventData>& batch, int32_t agentId);
    void SetProtectionEnabled(bool enabled, CAgentHandle& agent);

    const HandlerContext& m_context;
    const int32_t m_bodyType;
};

}  // namespace KorvaneConsole
