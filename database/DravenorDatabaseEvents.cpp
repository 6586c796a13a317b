// Event storage of the facade: security events with their parameters and firewall
// events; the default route of the system events the facade reports about agents.
#include "common/DiagnosticRecord.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityError;

void CDravenorDatabase::WriteSecurityEvent(int32_t agentId, const SecurityEventData& event) {
    const std::string sql = EventStatements::SecurityEventBatch(agentId, event);
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    session.Statement()->ExecuteStatement(sql);
    session.objects().Commit();
}

void CDravenorDatabase::WriteFirewallEvent(int32_t agentId, const FirewallEventData& event) {
    try {
        const std::string sql = EventStatements::FirewallEventStatement(agentId, event);
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        session.Statement()->ExecuteStatement(sql);
        session.objects().Commit();
    } catch (const CDatabaseException& failure) {
        DiagnosticRecord record(SeverityError, failure, "CDravenorDatabase::WriteFirewallEvent");
    }
}

void CDefaultFacadeServices::WriteSystemEvent(int32_t eventType, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId, parameters);
}

}  // namespace KorvaneConsole
