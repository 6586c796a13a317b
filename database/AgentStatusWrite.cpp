// CDravenorDatabase::UpdateAgentStatus: the status query's row update in one round trip.
#include "database/CDravenorDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/SessionFactories.h"

namespace KorvaneConsole {

void CDravenorDatabase::UpdateAgentStatus(CAgentRecord& record) {
    try {
        CFacadeSession session = OpenSession(SessionTypeAutoCommit);
        CAgentRowObject row(record.rowType());
        record.WriteTo(row, false);
        row.AcceptChanges();  // the stored state; the UPDATE names the changed columns only
        const uint64_t stamp = record.WriteTo(row, true);
        const std::string sql = row.UpdateText();
        if (!sql.empty()) {
            CSqlStatement statement(session.plain().Connection());
            statement.ExecuteStatement(sql);
        }
        record.AcceptChanges(stamp);
    } catch (const CException&) {
        // One statement in autocommit either wrote everything or nothing: the record's marks
        // are still set, and UpdateAgent writes them with its own handling of failures.
        UpdateAgent(record);
    }
}

}  // namespace KorvaneConsole
