/*
 * Reads and maintains the version tables through short-lived sessions. Lookups return the default
 * group's VersionId and the file name for a version and package type. The purge unlinks the files
 * of versions no longer in Version, then deletes their AgentVersion rows and commits. Database
 * failures in the purge are logged rather than thrown.
 */
#include "database/facade/AgentVersions.h"

#include <vector>

#include "common/DiagnosticRecord.h"
#include "common/SystemCalls.h"
#include "database/DatabaseExceptions.h"
#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

int32_t CAgentVersions::DefaultVersion() {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    CPersistentKey key(m_context.Row("VersionDeployGroup"));
    key.AddLong("VersionDeployGroupId", 1);
    CBoundStatement group(session, m_context.Row("VersionDeployGroup"));
    group.Select(&key);
    if (!group.Next()) {
        throw CDatabaseFetchDataException(
            "CDravenorDatabase::InitVersionInfo: Default VersionDeployGroup missing", 0);
    }
    return group.Row().GetLong("VersionId");
}

std::string CAgentVersions::FileName(int32_t versionId, int32_t agentPackageTypeId) {
    CFacadeSession session = m_context.OpenSession(SessionTypeAutoCommit);
    CBoundStatement statement(session);
    // Values are bound in the order of the placeholders: VersionId first, then AgentPackageTypeID.
    statement.Bind(versionId).Bind(agentPackageTypeId);
    statement.Run("SELECT FileName FROM AgentVersion WHERE VersionId=? AND AgentPackageTypeID=?");
    return statement.Next() ? statement.Text(1, 1025) : "";
}

void CAgentVersions::PurgeDeletedFiles() {
    try {
        CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
        std::vector<std::string> files;
        {
            CBoundStatement statement(session);
            statement.Run(
                "select FileName from AgentVersion where versionid not in (select versionID from Version) ");
            while (statement.Next()) files.push_back(statement.Text(1, 260));
        }
        for (const std::string& file : files) {
            if (!file.empty()) KorvaneCommon::Sys().unlink(file.c_str());  // failures ignored
        }
        // Files are unlinked before their rows are deleted. If the delete or commit fails, rows
        // remain whose files may already be gone; the same query finds them again on the next
        // purge.
        CBoundStatement(session).Run(
            "delete from AgentVersion where versionid not in (select versionID from Version) ");
        session.objects().Commit();
    } catch (const CDatabaseException& failure) {
        KorvaneCommon::DiagnosticRecord error(KorvaneCommon::SeverityError, failure,
                                              "CDravenorDatabase::PurgeDeletedVersionFiles");
    }
}

}  // namespace KorvaneConsole
