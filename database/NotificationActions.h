// ANotificationActions: what the notification poll (CDravenorDatabase::PollNotifyServer)
// asks of the server around the database layer: waking an agent, the version manager's
// reload and release, the instant updater, the directory gateway and the instant-update
// schedule. The server implements it over its trigger and version managers and its
// launchers; a test implements it to record what a poll asked for.
//
// Thread-safety: the poll calls it from the scheduler's thread only; implementations
// synchronise with the other threads of the objects they drive.
#pragma once

#include <cstdint>

namespace KorvaneConsole {

class CAgentCacheEntry;

class ANotificationActions {
public:
    virtual ~ANotificationActions() = default;
    // Wakes the agent (the entry's record is held in kind 2 by the poll).
    virtual void Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind) = 0;
    // Type 8: the deployment versions changed.
    virtual void ReloadVersions() = 0;
    // Types 10 and 11: start the instant updater now.
    virtual void AgentUpdateNow(bool useStoredPath) = 0;
    // Type 15: the instant-update schedule changed.
    virtual void RescheduleInstantUpdate(int64_t now) = 0;
    // Type 17: start the directory gateway (where the installation uses one).
    virtual void StartDirectoryGateway() = 0;
    // Type 18: the agent may download a version again.
    virtual void AgentReleased(int32_t agentId, int64_t now) = 0;
};

}  // namespace KorvaneConsole
