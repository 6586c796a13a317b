// DravenorComponents: the complete server's components: the agent protocol service of
// AgentServiceComponents plus the database: the server's own system events (50000 at
// start, 50001 at stop) go through the shared system-event writer.
//
// Thread-safety: as ServerComponents.
#pragma once

#include "server/AgentServiceComponents.h"

namespace KorvaneConsole {

class DravenorComponents : public AgentServiceComponents {
public:
    void WriteSystemEvent(int32_t eventType) override;
};

}  // namespace KorvaneConsole
