#include "server/DravenorComponents.h"

#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

void DravenorComponents::WriteSystemEvent(int32_t eventType) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", 0, {});
}

}  // namespace KorvaneConsole
