// CSchemaCatalog: the catalog of the mapped tables of the management database, with every
// column's ODBC binding, position and key role, and the relationships between exceptions
// and trusted applications and their parts. It also keeps the second registry: for the
// row types the facade handles as objects of their own (Agent, AgentPreference, Policy,
// Signature, AgentPackageType, FirewallRule) one object of a class of its own.
//
// Thread-safety: filled by the constructor before other threads use it; read-only after.
#pragma once

#include <map>
#include <memory>

#include "database/APersistentObject.h"
#include "database/RowType.h"

namespace KorvaneConsole {

// The persistent classes of the second registry.
#define KORVANE_ROW_CLASS(Name)                                         \
    class Name : public APersistentObject {                             \
    public:                                                             \
        Name(CPersistentObjectSession* session, const RowType& rowType) \
            : APersistentObject(session, rowType) {}                    \
    }
KORVANE_ROW_CLASS(CAgentRow);
KORVANE_ROW_CLASS(CAgentPreferenceRow);
KORVANE_ROW_CLASS(CPolicyRow);
KORVANE_ROW_CLASS(CSignatureRow);
KORVANE_ROW_CLASS(CAgentPackageTypeRow);
KORVANE_ROW_CLASS(CFirewallRuleRow);
#undef KORVANE_ROW_CLASS

class CSchemaCatalog : public ACatalog {
public:
    CSchemaCatalog();
    // Deletes the registry's objects, then empties the catalog.
    ~CSchemaCatalog() override;

    const std::map<const RowType*, std::unique_ptr<APersistentObject>>& registry() const {
        return m_registry;
    }

private:
    std::map<const RowType*, std::unique_ptr<APersistentObject>> m_registry;
};

}  // namespace KorvaneConsole
