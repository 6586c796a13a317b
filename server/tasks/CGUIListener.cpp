/*
 * Each run forwards its time and the actions to the facade's poll.
 */
#include "server/tasks/CGUIListener.h"

#include "database/CDravenorDatabase.h"

namespace KorvaneConsole {

int32_t CGUIListener::Run(int64_t now) {
    m_facade.PollNotifyServer(now, m_actions);
    return 0;
}

}  // namespace KorvaneConsole
