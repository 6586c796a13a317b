// Event storage of the facade: security events with their parameters, firewall events,
// and the system events the facade itself reports about agents.
#include <cstdio>

#include "common/DiagnosticRecord.h"
#include "database/CDravenorDatabase.h"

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

void CDravenorDatabase::WriteAgentSystemEvent(int32_t eventType, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    try {
        char text[200];
        if (agentId == 0) {
            std::snprintf(text, sizeof text,
                          "Insert Into SystemEvent (SystemEventTypeID,EventSource) Values (%d,'%s');",
                          eventType, "Agent Server");
        } else {
            std::snprintf(
                text, sizeof text,
                "Insert Into SystemEvent (SystemEventTypeID,EventSource,AgentId) Select %d,AgentName,AgentId "
                "From Agent Where AgentId=%d;",
                eventType, agentId);
        }
        std::string sql = text;
        bool first = true;
        for (const auto& [name, value] : parameters) {
            sql += "Insert Into SystemEventParameter (EventId,EventParameterName,EventParameterValue) ";
            if (first) {
                sql += "Values (Scope_Identity(),'" + SqlEscape(name) + "','" + SqlEscape(value) + "');";
                first = false;
            } else {
                sql += "Select EventId,'" + SqlEscape(name) + "','" + SqlEscape(value) +
                       "' From SystemEventParameter Where EventParameterId=Scope_Identity();";
            }
        }
        CFacadeSession session = OpenSession(SessionTypePersistentObject);
        session.Statement()->ExecuteStatement(sql);
        session.objects().Commit();
    } catch (const CDatabaseException& failure) {
        DiagnosticRecord record(SeverityError, failure, "CDravenorDatabase::WriteAgentSystemEvent");
    }
}

void CDefaultFacadeServices::WriteSystemEvent(int32_t eventType, int32_t agentId,
                                              const KorvaneCommon::Details& parameters) {
    m_facade.WriteAgentSystemEvent(eventType, agentId, parameters);
}

}  // namespace KorvaneConsole
