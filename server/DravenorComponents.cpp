#include "server/DravenorComponents.h"

#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

void DravenorComponents::CreateSingletons() {
    // An unreachable database fails here with CDatabaseConnectException (status 1065).
    CDravenorDatabase::Instance().ResetNotifications();
}

void DravenorComponents::InitializeDatabase() { CDravenorDatabase::Instance().Init(); }

void DravenorComponents::WriteSystemEvent(int32_t eventType) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", 0, {});
}

}  // namespace KorvaneConsole
