/*
 * Each run marks silent agents disconnected, then removes uninstalled agents whose wait is over.
 */
#include "server/tasks/CMarkDisconnectedAgents.h"

#include "database/CDravenorDatabase.h"

namespace KorvaneConsole {

int32_t CMarkDisconnectedAgents::Run(int64_t now) {
    m_facade.MarkDisconnectedAgents(now);
    m_facade.RemoveUninstalledAgents(now);
    return 0;
}

}  // namespace KorvaneConsole
