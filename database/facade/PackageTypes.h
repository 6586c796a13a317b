// CPackageTypes: the agent package types (each with the signature type of its rules) and
// the install types the database knows, read at start-up and again on request.
//
// Thread-safety: every operation may be called from any thread; the two sets are
// replaced together under one short-lived mutex.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "common/ThreadAnnotations.h"
#include "database/facade/FacadeContext.h"

namespace KorvaneConsole {

class CPackageTypes {
public:
    explicit CPackageTypes(CFacadeContext& context) : m_context(context) {}

    void Refresh();
    bool IsValid(int32_t agentPackageTypeId, int32_t installTypeId);
    // 0 when the type is unknown.
    int32_t SignatureTypeOf(int32_t agentPackageTypeId);

private:
    CFacadeContext& m_context;

    KorvaneCommon::Mutex m_typesLock;
    std::map<int32_t, int32_t> m_packageTypes GUARDED_BY(m_typesLock);
    std::set<int32_t> m_installTypes GUARDED_BY(m_typesLock);
};

}  // namespace KorvaneConsole
