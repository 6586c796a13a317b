#include "server/DravenorComponents.h"

#include "common/CConfiguration.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

void DravenorComponents::CreateSingletons() {
    // An unreachable database fails here with CDatabaseConnectException (status 1065).
    CDravenorDatabase& facade = CDravenorDatabase::Instance();
    facade.ResetNotifications();
    m_context.facade = &facade;
    m_context.configuration = &CConfiguration::Instance();
}

void DravenorComponents::InitializeDatabase() { CDravenorDatabase::Instance().Init(); }

void DravenorComponents::WriteSystemEvent(int32_t eventType) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", 0, {});
}

}  // namespace KorvaneConsole
