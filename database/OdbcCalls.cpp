/*
 * Forwards each OdbcCalls method unchanged to the ODBC function of the same name, wrapping
 * EndTran, ExecDirect, Fetch and SetPos in a CDatabaseWatchdog::Call that lives exactly as long as
 * the driver call. Odbc() returns whatever g_current points at. It starts at a forwarding object
 * that is never destroyed, and ScopedOdbcCalls swaps in a wrapper for its lifetime and then puts
 * the previous pointer back. Connect alone also takes a process-wide mutex.
 */
#include "database/OdbcCalls.h"

#include <atomic>
#include <mutex>

#include "database/CDatabaseWatchdog.h"

namespace KorvaneConsole {

namespace {
// Never destroyed: the shared database object and the log's database writer may still
// free handles after this file's statics are gone at process exit.
union Forward {
    OdbcCalls calls;
    // The constructor builds calls in place. The empty destructor never runs ~OdbcCalls, and that
    // is what keeps the object usable after static destruction.
    Forward() : calls() {}
    ~Forward() {}
} g_forward;
// Atomic so that Odbc() on any thread reads a whole pointer, even while a test swaps it.
std::atomic<OdbcCalls*> g_current{&g_forward.calls};
}  // namespace

SQLRETURN OdbcCalls::AllocHandle(SQLSMALLINT type, SQLHANDLE input, SQLHANDLE* output) {
    return SQLAllocHandle(type, input, output);
}
SQLRETURN OdbcCalls::FreeHandle(SQLSMALLINT type, SQLHANDLE handle) {
    return SQLFreeHandle(type, handle);
}
SQLRETURN OdbcCalls::SetEnvAttr(SQLHENV env, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
    return SQLSetEnvAttr(env, attribute, value, length);
}
SQLRETURN OdbcCalls::GetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value,
                                    SQLINTEGER bufferLength, SQLINTEGER* length) {
    return SQLGetConnectAttr(dbc, attribute, value, bufferLength, length);
}
SQLRETURN OdbcCalls::SetConnectAttr(SQLHDBC dbc, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
    return SQLSetConnectAttr(dbc, attribute, value, length);
}
SQLRETURN OdbcCalls::SetStmtAttr(SQLHSTMT stmt, SQLINTEGER attribute, SQLPOINTER value, SQLINTEGER length) {
    return SQLSetStmtAttr(stmt, attribute, value, length);
}
SQLRETURN OdbcCalls::Connect(SQLHDBC dbc, SQLCHAR* dsn, SQLSMALLINT dsnLength, SQLCHAR* user,
                             SQLSMALLINT userLength, SQLCHAR* password, SQLSMALLINT passwordLength) {
    // The PostgreSQL driver changes the process locale while it connects, which frees the
    // locale name that another connecting thread may be reading: one connect at a time.
    // Connections are kept and reused, so connecting is rare.
    static std::mutex connecting;
    // The lock is held for the whole SQLConnect, so one slow connect delays every other thread
    // that is connecting. Connect is not under the watchdog.
    std::lock_guard<std::mutex> lock(connecting);
    return SQLConnect(dbc, dsn, dsnLength, user, userLength, password, passwordLength);
}
SQLRETURN OdbcCalls::Disconnect(SQLHDBC dbc) {
    return SQLDisconnect(dbc);
}
SQLRETURN OdbcCalls::EndTran(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT completion) {
    // Constructed before and destroyed after SQLEndTran, so the guarded span covers exactly the
    // driver call. ExecDirect, Fetch and SetPos follow the same pattern.
    CDatabaseWatchdog::Call call(type, handle);
    return SQLEndTran(type, handle, completion);
}
SQLRETURN OdbcCalls::ExecDirect(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length) {
    CDatabaseWatchdog::Call call(SQL_HANDLE_STMT, stmt);
    return SQLExecDirect(stmt, text, length);
}
SQLRETURN OdbcCalls::Fetch(SQLHSTMT stmt) {
    CDatabaseWatchdog::Call call(SQL_HANDLE_STMT, stmt);
    return SQLFetch(stmt);
}
SQLRETURN OdbcCalls::FreeStmt(SQLHSTMT stmt, SQLUSMALLINT option) {
    return SQLFreeStmt(stmt, option);
}
SQLRETURN OdbcCalls::GetDiagRec(SQLSMALLINT type, SQLHANDLE handle, SQLSMALLINT record, SQLCHAR* state,
                                SQLINTEGER* nativeError, SQLCHAR* message, SQLSMALLINT bufferLength,
                                SQLSMALLINT* textLength) {
    return SQLGetDiagRec(type, handle, record, state, nativeError, message, bufferLength, textLength);
}
SQLRETURN OdbcCalls::GetData(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                             SQLLEN bufferLength, SQLLEN* indicator) {
    return SQLGetData(stmt, column, targetType, target, bufferLength, indicator);
}
SQLRETURN OdbcCalls::BindParameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT ioType, SQLSMALLINT cType,
                                   SQLSMALLINT sqlType, SQLULEN columnSize, SQLSMALLINT digits,
                                   SQLPOINTER value, SQLLEN bufferLength, SQLLEN* indicator) {
    return SQLBindParameter(stmt, number, ioType, cType, sqlType, columnSize, digits, value, bufferLength,
                            indicator);
}
SQLRETURN OdbcCalls::BindCol(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, SQLPOINTER target,
                             SQLLEN bufferLength, SQLLEN* indicator) {
    return SQLBindCol(stmt, column, targetType, target, bufferLength, indicator);
}
SQLRETURN OdbcCalls::SetPos(SQLHSTMT stmt, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lockType) {
    CDatabaseWatchdog::Call call(SQL_HANDLE_STMT, stmt);
    return SQLSetPos(stmt, row, operation, lockType);
}

OdbcCalls& Odbc() {
    // The pointer is loaded on each call. A caller that holds on to the returned reference keeps
    // using the object that was installed at that moment.
    return *g_current.load();
}

// Installing and remembering the old pointer happen in one exchange. Nested scopes must end in the
// reverse order of their creation, as locals do, for each one to restore what it replaced.
ScopedOdbcCalls::ScopedOdbcCalls(OdbcCalls& calls) : m_previous(g_current.exchange(&calls)) {}
ScopedOdbcCalls::~ScopedOdbcCalls() {
    g_current.store(m_previous);
}

}  // namespace KorvaneConsole
