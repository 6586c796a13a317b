/*
 * Default facade services send system events to the shared writer under the source "Agent Server".
 */
#include "database/FacadeServices.h"

#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

void CDefaultFacadeServices::WriteSystemEvent(int32_t eventType, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId, parameters);
}

}  // namespace KorvaneConsole
