// CEventWriters: the facade's event storage: a security event with its parameters (one
// batch) and a firewall event, each in a transaction of its own. The texts come from
// EventStatements.
//
// Thread-safety: every operation opens its own session; any thread.
#pragma once

#include <cstdint>

#include "common/KorDataMap.h"
#include "database/EventStatements.h"
#include "database/facade/FacadeContext.h"

namespace KorvaneConsole {

class CEventWriters {
public:
    explicit CEventWriters(CFacadeContext& context) : m_context(context) {}

    // Failures propagate.
    void WriteSecurityEvent(int32_t agentId, const SecurityEventData& event);
    // Database failures are logged, not raised: a lost firewall event must not end the
    // agent's session.
    void WriteFirewallEvent(int32_t agentId, const FirewallEventData& event);
    // The event as the agent sends it (keys 1 to 9, 12, 14, 15); a missing key raises
    // CMissingFieldException.
    static FirewallEventData FirewallEventFromMap(const KorvaneCommon::KorDataMap& eventMap);

private:
    void Write(const std::string& sql);

    CFacadeContext& m_context;
};

}  // namespace KorvaneConsole
