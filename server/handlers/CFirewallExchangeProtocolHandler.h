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

#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneCommon {
class DataValue;
class KorDataMap;
}  // namespace KorvaneCommon

namespace KorvaneConsole {

class CAgentHandle;

class CFirewallExchangeProtocolHandler : public AProtocolHandler {
public:
    CFirewallExchangeProtocolHandler(const HandlerContext& context, int32_t bodyType)
        : m_context(context), m_bodyType(bodyType) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;
    int32_t bodyType() const { return m_bodyType; }

private:
    void ExchangeStatus(KorvaneCommon::CSocket& socket, const KorvaneCommon::CHeader& header,
                        const KorvaneCommon::KorDataMap& reported, CAgentHandle& agent);
    void StoreFirewallEvents(const KorvaneCommon::DataValue* events, int32_t agentId);
    void SetProtectionEnabled(const KorvaneCommon::KorDataMap& request, CAgentHandle& agent);

    const HandlerContext& m_context;
    const int32_t m_bodyType;
};

}  // namespace KorvaneConsole
