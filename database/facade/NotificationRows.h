// CNotificationRows: the facade's writes to the notification table (NotifyServer): the
// start-up reset, the two steps of delivering an agent's read notifications, and the
// deletion of all of an agent's rows when the agent is removed. The notification poller
// reads the table on its own sessions.
//
// Thread-safety: every operation opens its own session or uses the caller's; any thread.
#pragma once

#include <cstdint>

#include "database/facade/FacadeContext.h"

namespace KorvaneConsole {

class CNotificationRows {
public:
    explicit CNotificationRows(CFacadeContext& context) : m_context(context) {}

    // Every notification unread and uninformed again.
    void Reset();
    // The agent's read notifications are being delivered by the reply in preparation...
    void MarkInformed(int32_t agentId);
    // ...and are gone once that reply was sent.
    void DeleteInformed(int32_t agentId);
    // Every row of the agent, within the session's transaction; false when that failed.
    bool DeleteOfAgent(const CFacadeSession& session, int32_t agentId);

private:
    // Runs a statement with the AgentId as its one parameter and commits.
    void RunForAgent(const char* sql, int32_t agentId);

    CFacadeContext& m_context;
};

}  // namespace KorvaneConsole
