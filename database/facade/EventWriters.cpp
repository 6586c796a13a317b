/*
 * Stores agent events by turning each into an SQL text built by EventStatements and sending it
 * through Write. Write opens a persistent-object session, runs the text on a plain CBoundStatement
 * and commits. A security event's failure reaches the caller, while a firewall event's database
 * failure is caught and recorded as an error diagnostic. FirewallEventFromMap builds the firewall
 * event from the numbered keys of the agent's map.
 */
#include "database/facade/EventWriters.h"

#include "common/DiagnosticRecord.h"
#include "database/DatabaseExceptions.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

void CEventWriters::Write(const std::string& sql) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    // The statement is a temporary, so it is destroyed at the end of this line, before the commit
    // and before the session it was made on.
    CBoundStatement(session).Run(sql);
    session.objects().Commit();
}

void CEventWriters::WriteSecurityEvent(int32_t agentId, const SecurityEventData& event) {
    Write(EventStatements::SecurityEventBatch(agentId, event));
}

void CEventWriters::WriteFirewallEvent(int32_t agentId, const FirewallEventData& event) {
    // Only CDatabaseException is caught; an exception of any other type still reaches the caller.
    try {
        Write(EventStatements::FirewallEventStatement(agentId, event));
    } catch (const CDatabaseException& failure) {
        KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityError, failure,
                                               "CDravenorDatabase::WriteFirewallEvent");
    }
}

FirewallEventData CEventWriters::FirewallEventFromMap(const KorvaneCommon::KorDataMap& eventMap) {
    FirewallEventData event;
    event.operatingMode = eventMap.getInt32(1);
    event.reaction = eventMap.getInt32(2);
    event.ipProtocol = eventMap.getInt32(3);
    event.nonIpProtocol = eventMap.getInt32(4);
    // A missing string key becomes an empty text instead of an error. The integer and byte reads
    // here have no such default.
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

}  // namespace KorvaneConsole
