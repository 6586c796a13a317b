/*
 * Each notification action forwards to exactly one collaborator; only rescheduling adds the
 * scheduler, and nothing here keeps state.
 */
#include "server/tasks/CServerNotificationActions.h"

#include "server/tasks/CDirectoryGatewayLauncher.h"
#include "server/tasks/CInstantUpdateLauncher.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"

namespace KorvaneConsole {

void CServerNotificationActions::Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind) {
    m_triggers.Trigger(entry, deadline, kind);
}

void CServerNotificationActions::ReloadVersions() { m_versions.Reload(); }

void CServerNotificationActions::AgentUpdateNow(bool useStoredPath) { m_instantUpdate.AgentUpdateNow(useStoredPath); }

// Reschedule reads the new schedule from the database and replaces the task's scheduler entry.
void CServerNotificationActions::RescheduleInstantUpdate(int64_t now) { m_instantUpdate.Reschedule(m_scheduler, now); }

void CServerNotificationActions::StartDirectoryGateway() { m_directoryGateway.Launch(); }

void CServerNotificationActions::AgentReleased(int32_t agentId, int64_t now) { m_versions.AgentReleased(agentId, now); }

}  // namespace KorvaneConsole
