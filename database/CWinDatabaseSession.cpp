/*
 * Opens, uses and ends one ODBC connection for a session. The constructor first counts the session
 * as alive on the database object. It then either reuses a kept connection with the same pool key
 * or allocates and connects a new one, one connect at a time across the process, and tells the
 * watchdog which socket that connect opened. Commit and rollback end the connection's transaction,
 * and statements come from the installed maker. The destructor rolls back manual-commit work,
 * restores autocommit and offers the connection back for reuse, otherwise disconnecting it; every
 * path ends with SessionClosed.
 */
#include "database/CWinDatabaseSession.h"

#include <chrono>
#include <mutex>
#include <set>

#include "common/DiagnosticRecord.h"
#include "database/CDatabaseWatchdog.h"
#include "database/CWinDatabase.h"
#include "database/CWinDatabaseStatement.h"
#include "database/DatabaseExceptions.h"
#include "database/DiagnosticText.h"

namespace KorvaneConsole {

namespace {
bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

// SQLConnect takes the characters and the length; an empty string is passed as "" so that
// the data source's own authentication applies.
SQLCHAR* Chars(const std::string& text) {
    // A static buffer keeps the pointer valid for the call whatever the caller's string; the
    // driver gets length 0 with it.
    static SQLCHAR empty[1] = {0};
    return text.empty() ? empty : reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data()));
}

// Connects are serialised (the driver's connect is not safe to run twice at once, and the
// watchdog tells a connection's socket by what one connect added). A connect waiting for
// a silent server holds this for up to the login limit, so the wait for it is bounded too.
std::timed_mutex g_connecting;

// Holds the connect mutex for its scope. A limit of 0 waits without bound; otherwise it waits at
// most the limit, e.g. 30 seconds, and held() is false when that time ran out, in which case the
// destructor leaves the mutex alone.
class ConnectTurn {
public:
    explicit ConnectTurn(int32_t limitSeconds) {
        if (limitSeconds == 0) {
            g_connecting.lock();
            m_held = true;
        } else {
            m_held = g_connecting.try_lock_for(std::chrono::seconds(limitSeconds));
        }
    }
    ~ConnectTurn() {
        if (m_held) g_connecting.unlock();
    }
    ConnectTurn(const ConnectTurn&) = delete;
    ConnectTurn& operator=(const ConnectTurn&) = delete;
    bool held() const { return m_held; }

private:
    bool m_held = false;
};
}  // namespace

CWinDatabaseStatement* CWinStatementMaker::Make(SQLHDBC connection, int32_t cursorKind) {
    auto* statement = new CWinDatabaseStatement(connection);
    if (cursorKind != 0) statement->SetCursorKind(cursorKind);
    return statement;
}

CWinDatabaseStatement* CSqlStatementMaker::Make(SQLHDBC connection, int32_t cursorKind) {
    auto* statement = new CSqlStatement(connection);
    statement->SetCursorKind(cursorKind);
    return statement;
}

// The pool key joins data source, user and password with NUL separators, so "ab","c" and "a","bc"
// give different keys and never share a connection.
CWinDatabaseSession::CWinDatabaseSession(CWinDatabase& database, const std::string& dsn,
                                         const std::string& user, const std::string& password, int32_t type)
    : m_database(database), m_type(type), m_poolKey(dsn + '\0' + user + '\0' + password) {
    // A session being opened counts as alive: another thread's failed connect must not
    // rebuild the environment under this connect.
    m_database.SessionOpened();
    // A reused connection keeps the timeouts and watchdog entry from its first connect, and
    // autocommit is on because the destructor restored it before keeping the connection.
    m_connection = database.TakeConnection(m_poolKey);
    if (m_connection != SQL_NULL_HDBC) return;
    SQLHANDLE connection = SQL_NULL_HANDLE;
    // The environment's diagnostics are read before SessionClosed: while the count is above zero,
    // no other thread's failed connect can free and rebuild this environment.
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_DBC, database.Environment(), &connection))) {
        const std::string text = DiagnosticText(SQL_HANDLE_ENV, database.Environment());
        m_database.SessionClosed();
        throw CDatabaseException("CWinDatabaseSession::CWinDatabaseSession: SQLAllocHandle failed" + text, 0);
    }
    m_connection = static_cast<SQLHDBC>(connection);
    CDatabaseWatchdog& watchdog = CDatabaseWatchdog::Instance();
    const int32_t limit = watchdog.Limit();
    // Both timeouts are set before the connect, since the login limit bounds the connect itself;
    // with limit 0 the driver's defaults stay.
    if (limit != 0) {
        // The driver honours the login limit; the connection limit is set for drivers that
        // honour it as well (this one ignores it: the watchdog bounds the calls instead).
        const auto seconds = reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limit));
        Odbc().SetConnectAttr(m_connection, SQL_ATTR_LOGIN_TIMEOUT, seconds, SQL_IS_UINTEGER);
        Odbc().SetConnectAttr(m_connection, SQL_ATTR_CONNECTION_TIMEOUT, seconds, SQL_IS_UINTEGER);
    }
    // The turn is held until the constructor returns, so the socket snapshot below and the Watch
    // call see no other connect's socket.
    ConnectTurn turn(limit);
    // With no turn within the limit, the unconnected handle is freed and the count undone, as in
    // every failure path here.
    if (!turn.held()) {
        Odbc().FreeHandle(SQL_HANDLE_DBC, m_connection);
        m_database.SessionClosed();
        throw CDatabaseConnectException("CWinDatabaseSession::CWinDatabaseSession: SQLConnect failed\n"
                                        "no turn to connect within " +
                                            std::to_string(limit) + " seconds: the database does not answer",
                                        0);
    }
    // Both are taken before the connect, so the new connection's socket is the one to the data
    // source's peers that was not connected before.
    const std::set<std::string> peers = CDatabaseWatchdog::DataSourcePeers(dsn);
    const std::set<uint64_t> before = CDatabaseWatchdog::ConnectedSockets();
    const SQLRETURN rc = Odbc().Connect(m_connection, Chars(dsn), static_cast<SQLSMALLINT>(dsn.size()),
                                        Chars(user), static_cast<SQLSMALLINT>(user.size()), Chars(password),
                                        static_cast<SQLSMALLINT>(password.size()));
    if (!Succeeded(rc)) {
        const std::string text = DiagnosticText(SQL_HANDLE_DBC, m_connection);
        Odbc().FreeHandle(SQL_HANDLE_DBC, m_connection);
        m_database.SessionClosed();
        throw CDatabaseConnectException("CWinDatabaseSession::CWinDatabaseSession: SQLConnect failed" + text,
                                        0);
    }
    watchdog.Watch(m_connection, CDatabaseWatchdog::NewSocket(before, peers));
}

CWinDatabaseSession::~CWinDatabaseSession() {
    // A connection goes back for reuse only clean: no open transaction, autocommit on.
    bool reusable = true;
    // Only a session that really switched autocommit off rolls back. The && skips restoring
    // autocommit when the rollback failed, and either failure keeps the connection out of the
    // pool.
    if (m_manualCommit) {
        reusable = Succeeded(Odbc().EndTran(SQL_HANDLE_DBC, m_connection, SQL_ROLLBACK)) &&
                   Succeeded(Odbc().SetConnectAttr(m_connection, SQL_ATTR_AUTOCOMMIT,
                                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                                   SQL_IS_UINTEGER));
    }
    // KeepConnection refuses a dead connection or a full pool of kMaxIdle entries, and the
    // connection then falls through to be disconnected here. A kept connection stays registered
    // with the watchdog.
    if (reusable && m_database.KeepConnection(m_poolKey, m_connection)) {
        m_database.SessionClosed();
        if (m_ownsMaker) delete m_maker;
        return;
    }
    // A failed disconnect is only logged as a warning; the handle is still freed and the count
    // lowered, so the destructor never throws.
    CDatabaseWatchdog::Instance().Forget(m_connection);
    if (!Succeeded(Odbc().Disconnect(m_connection))) {
        try {
            KorvaneCommon::DiagnosticRecord(
                KorvaneCommon::SeverityWarning,
                "CWinDatabaseSession::~CWinDatabaseSession: SQLDisconnect failed" +
                    DiagnosticText(SQL_HANDLE_DBC, m_connection),
                "CWinDatabaseSession::~CWinDatabaseSession");
        } catch (...) {
        }
    }
    Odbc().FreeHandle(SQL_HANDLE_DBC, m_connection);
    m_database.SessionClosed();
    if (m_ownsMaker) delete m_maker;
}

void CWinDatabaseSession::SetStatementMaker(AStatementMaker* maker, bool owned) {
    if (m_ownsMaker) delete m_maker;
    m_maker = maker;
    m_ownsMaker = owned;
}

CWinDatabaseStatement* CWinDatabaseSession::CreateStatement(int32_t cursorKind) {
    return m_maker->Make(m_connection, cursorKind);
}

void CWinDatabaseSession::Init() {
    if (m_type != 1) SetManualCommit();
}

void CWinDatabaseSession::SetManualCommit() {
    if (!Succeeded(Odbc().SetConnectAttr(m_connection, SQL_ATTR_AUTOCOMMIT,
                                         reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), SQL_IS_UINTEGER)))
        throw CDatabaseException("CWinDatabaseSession::Init: SQLSetConnectAttr failed" +
                                     DiagnosticText(SQL_HANDLE_DBC, m_connection),
                                 0);
    // This is set only after the driver accepted the change, so the destructor rolls back only
    // connections that are really in manual commit.
    m_manualCommit = true;
}

bool CWinDatabaseSession::Commit() {
    return Commit(true);
}

bool CWinDatabaseSession::Commit(bool throwOnFailure) {
    if (Succeeded(Odbc().EndTran(SQL_HANDLE_DBC, m_connection, SQL_COMMIT))) return true;
    if (throwOnFailure)
        throw CDatabaseCommitException(
            "CWinDatabaseSession::Commit: commit failed" + DiagnosticText(SQL_HANDLE_DBC, m_connection), 0);
    return false;
}

void CWinDatabaseSession::RollBack() {
    RoolBack();
}

// Throws CDatabaseCommitException, the same class as a failed commit, with the connection's
// diagnostics.
void CWinDatabaseSession::RoolBack() {
    if (!Succeeded(Odbc().EndTran(SQL_HANDLE_DBC, m_connection, SQL_ROLLBACK)))
        throw CDatabaseCommitException(
            "CWinDatabaseSession::RoolBack: SQLEndTran failed" + DiagnosticText(SQL_HANDLE_DBC, m_connection),
            0);
}

}  // namespace KorvaneConsole
