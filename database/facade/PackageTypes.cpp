/*
 * Caches two lookups read on one session: a map from agent package type to signature type, and the
 * set of install types. Refresh builds both in locals and swaps them in together under
 * m_typesLock. A reader therefore never sees one new and the other old, and IsValid and
 * SignatureTypeOf only read them under that lock.
 */
#include "database/facade/PackageTypes.h"

#include "database/facade/BoundStatement.h"

namespace KorvaneConsole {

using KorvaneCommon::MutexLock;

void CPackageTypes::Refresh() {
    CFacadeSession session = m_context.OpenSession(SessionTypePersistentObject);
    std::map<int32_t, int32_t> packageTypes;
    std::set<int32_t> installTypes;
    {
        // Each statement sits in its own block, so it is destroyed before the next is made on the
        // same session.
        CBoundStatement rows(session, m_context.Row("AgentPackageType"));
        rows.Select();
        while (rows.Next())
            packageTypes[rows.Row().GetLong("AgentPackageTypeId")] = rows.Row().GetLong("SignatureTypeId");
    }
    {
        CBoundStatement rows(session, m_context.Row("InstallType"));
        rows.Select();
        while (rows.Next()) installTypes.insert(rows.Row().GetLong("InstallTypeId"));
    }
    // If either select throws, this is never reached and the previous sets stay in use.
    MutexLock lock(m_typesLock);
    m_packageTypes.swap(packageTypes);
    m_installTypes.swap(installTypes);
}

bool CPackageTypes::IsValid(int32_t agentPackageTypeId, int32_t installTypeId) {
    MutexLock lock(m_typesLock);
    // Both ids must be known. Before any successful Refresh both sets are empty, so every pair is
    // invalid.
    if (m_installTypes.count(installTypeId) == 0) return false;
    return m_packageTypes.count(agentPackageTypeId) != 0;
}

int32_t CPackageTypes::SignatureTypeOf(int32_t agentPackageTypeId) {
    MutexLock lock(m_typesLock);
    auto found = m_packageTypes.find(agentPackageTypeId);
    return found == m_packageTypes.end() ? 0 : found->second;
}

}  // namespace KorvaneConsole
