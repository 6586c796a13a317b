// The session factories: CWinSessionFactory makes sessions of type 1 (autocommit) and 2
// (manual commit) with plain statements; CPersistentSessionFactory adds type 3, the
// persistent-object session with CSqlStatement statements, and is the factory the
// server installs. Any other type is refused with CDatabaseSessionTypeException.
//
// Thread-safety: the factories keep no state; Create may run on many threads at once.
#pragma once

#include <memory>

#include "database/ADatabase.h"

namespace KorvaneConsole {

class AStatementMaker;

class CWinSessionFactory : public ASessionFactory {
public:
    CWinDatabaseSession* Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                const std::string& user, const std::string& password) override;

protected:
    // Gives the session its statement maker (owned) and runs its Init; the session is
    // deleted when either fails.
    static CWinDatabaseSession* Initialise(std::unique_ptr<CWinDatabaseSession> session,
                                           AStatementMaker* maker);
};

class CPersistentSessionFactory : public CWinSessionFactory {
public:
    CWinDatabaseSession* Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                const std::string& user, const std::string& password) override;
};

}  // namespace KorvaneConsole
