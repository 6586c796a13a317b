// OdbcCalls: the one seam through which the database layer reaches the ODBC driver
// manager. The default forwards every call unchanged, the ones that wait for the server's
// answer (execute, fetch, positioned update, commit and rollback) under the time limit of
// CDatabaseWatchdog; a test installs a wrapper with
// ScopedOdbcCalls to make chosen calls fail (the Nth statement, a commit, an environment
// allocation) where the real database cannot be made to fail on demand.
//
// Thread-safety: Odbc() may be called from any thread. Installing a wrapper is meant for
// a test's main thread while no other thread uses the layer; the installed pointer itself
// is atomic. The forwarding object has no state; it lets one Connect through at a time.
#pragma once

#include <sql.h>
#include <sqlext.h>

namespace KorvaneConsole {

class OdbcCalls {
public:
    virtual ~OdbcCalls() = default;

    virtual SQLRETURN AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output);
    virtual SQLRETURN FreeHandle(SQLSMALLINT type, SQLHANDLE handle);
    virtual SQLRETURN SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
    virtual SQLRETURN GetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                     SQLINTEGER bufferLength, SQLINTEGER* length);
    virtual SQLRETURN SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
    virtual SQLRETURN SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length);
    virtual SQLRETURN Connect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* user,
                              SQLSMALLINT userLength, SQLCHAR* password, SQLSMALLINT passwordLength);
    virtual SQLRETURN Disconnect(SQLHDBC dbc);
    virtual SQLRETURN EndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion);
    virtual SQLRETURN ExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length);
    virtual SQLRETURN Fetch(SQLHSTMT stmt);
    virtual SQLRETURN FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option);
    virtual SQLRETURN GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                 SQLINTEGER* nativeError, SQLCHAR* message, SQLSMALLINT bufferLength,
                                 SQLSMALLINT* textLength);
    virtual SQLRETURN GetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                              SQLLEN bufferLength, SQLLEN* indicator);
    virtual SQLRETURN BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                                    SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT digits,
                                    SQLPOINTER value, SQLLEN bufferLength, SQLLEN* indicator);
    virtual SQLRETURN BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                              SQLLEN bufferLength, SQLLEN* indicator);
    virtual SQLRETURN SetPos(SQLHSTMT stmt, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType);
};

// The calls in force: the installed wrapper, or the forwarding default.
OdbcCalls& Odbc();

// Installs a wrapper for its lifetime and restores the previous one afterwards. The
// wrapper usually derives from OdbcCalls and forwards what it does not change to the
// object that was in force before (previous()).
class ScopedOdbcCalls {
public:
    explicit ScopedOdbcCalls(OdbcCalls& calls);
    ~ScopedOdbcCalls();
    ScopedOdbcCalls(const ScopedOdbcCalls&) = delete;
    ScopedOdbcCalls& operator=(const ScopedOdbcCalls&) = delete;

    OdbcCalls& previous() const { return *m_previous; }

private:
    OdbcCalls* m_previous;
};

}  // namespace KorvaneConsole
