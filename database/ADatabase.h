// ADatabase and ASessionFactory: the abstract database object and the factory that makes
// its sessions. A database owns its factory when told so; CWinDatabase is the ODBC one.
// Session types and cursor kinds are the numbers callers pass to CreateSession and
// CreateStatement.
//
// Thread-safety: CreateSession may be called from many threads at once (the concrete
// database guards its own state); a factory keeps no state of its own.
#pragma once

#include <cstdint>
#include <string>

namespace KorvaneConsole {

class CWinDatabaseSession;
class CWinDatabase;

enum SessionType : int32_t {
    SessionTypeAutoCommit = 1,
    SessionTypeManualCommit = 2,
    SessionTypePersistentObject = 3,
};

enum CursorKind : int32_t {
    CursorForwardOnly = 0,
    CursorKeyset = 1,
    CursorKeysetLocked = 2,
};

class ASessionFactory {
public:
    virtual ~ASessionFactory() = default;
    // A new, connected and initialised session owned by the caller.
    virtual CWinDatabaseSession* Create(int32_t type, CWinDatabase& database, const std::string& dsn,
                                        const std::string& user, const std::string& password) = 0;
};

class ADatabase {
public:
    ADatabase(ASessionFactory* factory, bool owned) : m_factory(factory), m_ownsFactory(owned) {}
    virtual ~ADatabase() {
        if (m_ownsFactory) delete m_factory;
    }
    ADatabase(const ADatabase&) = delete;
    ADatabase& operator=(const ADatabase&) = delete;

    // A new session owned by the caller, who deletes it (normally through a CountedPtr).
    virtual CWinDatabaseSession* CreateSession(int32_t type, const std::string& dsn, const std::string& user,
                                               const std::string& password) = 0;

protected:
    ASessionFactory* const m_factory;
    const bool m_ownsFactory;
};

}  // namespace KorvaneConsole
