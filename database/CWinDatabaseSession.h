// CWinDatabaseSession: one ODBC connection for one database operation, and the statement
// makers that decide which statement class its CreateStatement hands out. A session
// connects with the data source's own authentication (empty user and password), commits
// or rolls back its work, and when destroyed hands its connection back to the database
// object for reuse (or disconnects it).
//
// Session types: 1 autocommit (the driver's default), 2 manual commit, 3 manual commit
// with persistent objects (CPersistentObjectSession). A manual-commit session rolls back
// whatever it did not commit before it disconnects, so a pooled connection never carries
// an open or aborted transaction to its next user.
//
// Thread-safety: a session belongs to the thread that created it; its statements too.
#pragma once

#include <cstdint>
#include <string>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

class CWinDatabase;
class CWinDatabaseStatement;

class AStatementMaker {
public:
    virtual ~AStatementMaker() = default;
    virtual CWinDatabaseStatement* Make(SQLHDBC connection, int32_t cursorKind) = 0;
};

// Plain statements; the cursor kind is set only when it is not forward-only.
class CWinStatementMaker : public AStatementMaker {
public:
    CWinDatabaseStatement* Make(SQLHDBC connection, int32_t cursorKind) override;
};

// CSqlStatement objects; the cursor kind is always set.
class CSqlStatementMaker : public AStatementMaker {
public:
    CWinDatabaseStatement* Make(SQLHDBC connection, int32_t cursorKind) override;
};

class CWinDatabaseSession {
public:
    CWinDatabaseSession(CWinDatabase& database, const std::string& dsn, const std::string& user,
                        const std::string& password, int32_t type = 1);
    virtual ~CWinDatabaseSession();
    CWinDatabaseSession(const CWinDatabaseSession&) = delete;
    CWinDatabaseSession& operator=(const CWinDatabaseSession&) = delete;

    // A new statement on this connection, owned by the caller.
    virtual CWinDatabaseStatement* CreateStatement(int32_t cursorKind);
    virtual bool Commit();
    virtual void RollBack();
    // Called once by the factory right after construction; type 2 and 3 switch
    // autocommit off.
    virtual void Init();

    // True when the commit succeeded; otherwise throws CDatabaseCommitException, or
    // returns false when throwOnFailure is clear.
    bool Commit(bool throwOnFailure);
    void RoolBack();

    // Hands the statement maker to the session (owned: deleted with the session).
    void SetStatementMaker(AStatementMaker* maker, bool owned);
    void SetManualCommit();

    SQLHDBC Connection() const { return m_connection; }
    int32_t Type() const { return m_type; }
    CWinDatabase& Database() const { return m_database; }

private:
    AStatementMaker* m_maker = nullptr;
    bool m_ownsMaker = false;
    SQLHDBC m_connection = SQL_NULL_HDBC;
    CWinDatabase& m_database;
    const int32_t m_type;
    const std::string m_poolKey;  // data source, user and password: connections are reused per key
    bool m_manualCommit = false;
};

}  // namespace KorvaneConsole
