#include "database/CWinDatabaseSession.h"

#include "common/DiagnosticRecord.h"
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
    static SQLCHAR empty[1] = {0};
    return text.empty() ? empty : reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.data()));
}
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

CWinDatabaseSession::CWinDatabaseSession(CWinDatabase& database, const std::string& dsn,
                                         const std::string& user, const std::string& password, int32_t type)
    : m_database(database), m_type(type), m_poolKey(dsn + '\0' + user + '\0' + password) {
    // A session being opened counts as alive: another thread's failed connect must not
    // rebuild the environment under this connect.
    m_database.SessionOpened();
    m_connection = database.TakeConnection(m_poolKey);
    if (m_connection != SQL_NULL_HDBC) return;
    SQLHANDLE connection = SQL_NULL_HANDLE;
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_DBC, database.Environment(), &connection))) {
        const std::string text = DiagnosticText(SQL_HANDLE_ENV, database.Environment());
        m_database.SessionClosed();
        throw CDatabaseException("CWinDatabaseSession::CWinDatabaseSession: SQLAllocHandle failed" + text, 0);
    }
    m_connection = static_cast<SQLHDBC>(connection);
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
}

CWinDatabaseSession::~CWinDatabaseSession() {
    // A connection goes back for reuse only clean: no open transaction, autocommit on.
    bool reusable = true;
    if (m_manualCommit) {
        reusable = Succeeded(Odbc().EndTran(SQL_HANDLE_DBC, m_connection, SQL_ROLLBACK)) &&
                   Succeeded(Odbc().SetConnectAttr(m_connection, SQL_ATTR_AUTOCOMMIT,
                                                   reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON),
                                                   SQL_IS_UINTEGER));
    }
    if (reusable && m_database.KeepConnection(m_poolKey, m_connection)) {
        m_database.SessionClosed();
        if (m_ownsMaker) delete m_maker;
        return;
    }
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

void CWinDatabaseSession::RoolBack() {
    if (!Succeeded(Odbc().EndTran(SQL_HANDLE_DBC, m_connection, SQL_ROLLBACK)))
        throw CDatabaseCommitException(
            "CWinDatabaseSession::RoolBack: SQLEndTran failed" + DiagnosticText(SQL_HANDLE_DBC, m_connection),
            0);
}

}  // namespace KorvaneConsole
