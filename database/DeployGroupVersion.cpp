// The version deploy groups' versions, as the version manager reads them.
#include "database/CDBResultSet.h"
#include "database/CDravenorDatabase.h"
#include "database/FormatText.h"

namespace KorvaneConsole {

int32_t CDravenorDatabase::GetDeployGroupVersion(int32_t versionDeployGroupId) {
    CFacadeSession session = OpenSession(SessionTypeAutoCommit);
    CSqlStatement statement(session.plain().Connection());
    statement.ExecuteStatement(
        FormatText("SELECT VersionId FROM VersionDeployGroup WHERE VersionDeployGroupId=%d", versionDeployGroupId));
    CDBResultSet rows(statement.Handle());
    return rows.next() ? rows.getLong(1) : 0;
}

}  // namespace KorvaneConsole
