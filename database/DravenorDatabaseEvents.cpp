// Event storage of the facade: security events with their parameters and firewall
// events; the default route of the system events the facade reports about agents.
#include "common/DiagnosticRecord.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;
using KorvaneCommon::SeverityError;

// Builds the whole batch text before opening the session, then runs it as one statement and
// commits it. Nothing here catches errors, so a database failure reaches the caller and the batch
// is not committed.
void CDravenorDatabase::WriteSecurityEvent(int32_t agentId, const SecurityEventData& event) {
    const std::string sql = EventStatements::SecurityEventBatch(agentId, event);
    CFacadeSession session = OpenSession(SessionTypePersistentObject);
    session.Statement()->ExecuteStatement(sql);
    session.objects().Commit();
}

void CDravenorDatabase::WriteFirewallEvent(int32_t agentId, const FirewallEventData& event) {
    // Unlike WriteSecurityEvent, this overload turns a CDatabaseException into an error
    // DiagnosticRecord and does not rethrow it, so a lost firewall event never reaches the caller.
    // Exceptions of other types still propagate.
    try {
        const std::string sql = EventStatements::FirewallEventStatement(agentId, event);
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        session.Statement()->ExecuteStatement(sql);
        session.objects().Commit();
    } catch (const CDatabaseException& failure) {
        DiagnosticRecord record(SeverityError, failure, "CDravenorDatabase::WriteFirewallEvent");
    }
}

// Maps the event's fixed numeric keys to fields; keys 10, 11 and 13 are not read. A string key
// missing from the map becomes an empty string through value_or.
FirewallEventData CDravenorDatabase::FirewallEventFromMap(const KorvaneCommon::KorDataMap& eventMap) {
    FirewallEventData event;
    event.operatingMode = eventMap.getInt32(1);
    event.reaction = eventMap.getInt32(2);
    event.ipProtocol = eventMap.getInt32(3);
    event.nonIpProtocol = eventMap.getInt32(4);
    event.localIpAddr = eventMap.getString(5).value_or("");
    event.remoteIpAddr = eventMap.getString(6).value_or("");
    event.localService = eventMap.getInt32(7);
    event.remoteService = eventMap.getInt32(8);
    event.direction = eventMap.getByte(9);
    event.processFullPath = eventMap.getString(12).value_or("");
    event.incidentTime = eventMap.getString(14).value_or("");
    event.firewallRuleId = eventMap.getInt32(15);
    return event;
}

void CDravenorDatabase::WriteFirewallEvent(int32_t agentId, const KorvaneCommon::KorDataMap& eventMap) {
    WriteFirewallEvent(agentId, FirewallEventFromMap(eventMap));
}

// Every agent system event on this default route goes through the no-exceptions writer, with
// "Agent Server" as its source.
void CDefaultFacadeServices::WriteSystemEvent(int32_t eventType, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId, parameters);
}

}  // namespace KorvaneConsole
