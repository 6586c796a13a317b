// CMarkDisconnectedAgents: the periodic task (every DisconnectMarkerPeriod seconds) that
// marks agents silent for two heartbeats as disconnected and then removes the agents
// queued for uninstallation whose wait is over (system event 50003 for each removed).
//
// Thread-safety: run by the scheduler's thread only.
#pragma once

#include "server/Runnable.h"

namespace KorvaneConsole {

class CDravenorDatabase;

class CMarkDisconnectedAgents : public Runnable {
public:
    explicit CMarkDisconnectedAgents(CDravenorDatabase& facade) : m_facade(facade) {}
    int32_t Run(int64_t now) override;
    const char* Name() const override { return "CMarkDisconnectedAgents"; }

private:
    CDravenorDatabase& m_facade;
};

}  // namespace KorvaneConsole
