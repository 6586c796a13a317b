// The session factories: CWinSessionFactory makes sessions of type 1 (autocommit) and 2
// (manual commit) with plain statements; CPersistentSessionFactory adds type 3, the
// persistent-object session with CSqlStatement statements, and is the factory the
// server installs. Any other type is refused with CDatabaseSessionTypeException.
//
// Thread-safety: the factories keep no state; Create may run on many threads at once.
#pragma once

#include "database/ADatabase.h"

namespace KorvaneConsole {

class CWinSessionFactory : public ASessionFactory {
public:
    CWinDatabaseSession* Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                const std::string& user, const std::string& password) override;

protected:
    // Runs the session's Init and deletes the session when Init fails.
    static CWinDatabaseSession* Initialise(CWinDatabaseSession* session);
};

class CPersistentSessionFactory : public CWinSessionFactory {
public:
    CWinDatabaseSession* Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                const std::string& user, const std::string& password) override;
};

}  // namespace KorvaneConsole
