// DravenorComponents: the complete server's components: the agent protocol service of
// AgentServiceComponents plus the database facade (created with the server object, its
// notifications reset, its agent cache loaded at start) and the server's own system
// events (50000 at start, 50001 at stop) through the shared system-event writer.
//
// Thread-safety: as ServerComponents.
#pragma once

#include "server/session/AgentServiceComponents.h"

namespace KorvaneConsole {

class DravenorComponents : public AgentServiceComponents {
public:
    void CreateSingletons() override;
    void InitializeDatabase() override;
    void WriteSystemEvent(int32_t eventType) override;
};

}  // namespace KorvaneConsole
