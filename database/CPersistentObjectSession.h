// CPersistentObjectSession: the session of type 3. It owns the persistent objects created
// on it and tracks the pending ones (inserted or changed in the current transaction):
// Commit sends their outstanding UPDATEs, commits and accepts their changes; RollBack
// reverts them; the destructor deletes the owned objects, rolls back whatever was not
// committed, reverts the borrowed objects' uncommitted changes and lets go of them.
//
// Thread-safety: a session belongs to one thread.
#pragma once

#include <set>

#include "database/CWinDatabaseSession.h"

namespace KorvaneConsole {

class APersistentObject;
class CSqlStatement;

class CPersistentObjectSession : public CWinDatabaseSession {
public:
    CPersistentObjectSession(CWinDatabase& database, const std::string& dsn, const std::string& user,
                             const std::string& password);
    ~CPersistentObjectSession() override;

    bool Commit() override;
    void RollBack() override;

    // A statement of this session as CSqlStatement (every statement of a type 3 session is
    // one), owned by the caller.
    CSqlStatement* CreateSqlStatement(int32_t cursorKind);

    void AddOwned(APersistentObject* object) { m_owned.insert(object); }
    void RemoveOwned(APersistentObject* object) { m_owned.erase(object); }
    // Objects that outlive the session (records kept elsewhere) and use it for a while.
    void AddBorrowed(APersistentObject* object) { m_borrowed.insert(object); }
    void RemoveBorrowed(APersistentObject* object) { m_borrowed.erase(object); }
    void AddPending(APersistentObject* object) { m_pending.insert(object); }
    void RemovePending(APersistentObject* object) { m_pending.erase(object); }
    bool InDestruction() const { return m_inDestruction; }
    bool IsPending(APersistentObject* object) const { return m_pending.count(object) != 0; }

private:
    std::set<APersistentObject*> m_owned;
    std::set<APersistentObject*> m_pending;
    std::set<APersistentObject*> m_borrowed;
    bool m_inDestruction = false;
};

}  // namespace KorvaneConsole
