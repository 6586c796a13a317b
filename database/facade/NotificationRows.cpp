/*
 * Writes the NotifyServer table. RunForAgent binds the AgentId to the single `?` of a fixed text,
 * runs it on a new persistent-object session and commits. Reset does the same without a parameter.
 * DeleteOfAgent deletes by key inside the caller's session and leaves committing to the caller.
 */
#include "database/facade/NotificationRows.h"

#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

void CNotificationRows::RunForAgent(const char* sql, int32_t agentId) {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    // Bind returns the statement itself, so the chain binds and runs the same temporary, which is
    // gone before Commit.
    CBoundStatement(session).Bind(agentId).Run(sql);
    session.objects().Commit();
}

void CNotificationRows::MarkInformed(int32_t agentId) {
    RunForAgent("UPDATE NotifyServer SET isInformed=1 Where AgentId=? and isRead=1", agentId);
}

void CNotificationRows::DeleteInformed(int32_t agentId) {
    // Only rows that are read and were marked informed are deleted, so a notification read after
    // MarkInformed ran stays.
    RunForAgent("DELETE FROM NotifyServer WHERE AgentId=? and isRead=1 and isInformed=1", agentId);
}

void CNotificationRows::Reset() {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    CBoundStatement(session).Run("UPDATE NotifyServer SET isRead=0, isInformed=0");
    session.objects().Commit();
}

bool CNotificationRows::DeleteOfAgent(const CFacadeSession& session, int32_t agentId) {
    CPersistentKey notifications(m_context.Row("NotifyServer"));
    notifications.AddLong("AgentId", agentId);
    // The result is Delete's, and nothing is committed here.
    return notifications.Delete(session.objects());
}

}  // namespace KorvaneConsole
