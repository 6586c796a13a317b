/*
 * Wraps one ODBC statement handle on a connection. The constructor allocates the handle, registers
 * it with the watchdog under its connection and gives it the watchdog's limit as query timeout.
 * The destructor closes the cursor, drops all bindings, unregisters the handle and frees it.
 * CSqlStatement runs SQL text, binds the persistence layer's field buffers and updates the current
 * row through the cursor.
 */
#include "database/CWinDatabaseStatement.h"

#include "common/DiagnosticRecord.h"
#include "database/CDatabaseWatchdog.h"
#include "database/DatabaseExceptions.h"
#include "database/DiagnosticText.h"
#include "database/FieldValues.h"
#include "database/RowType.h"

namespace KorvaneConsole {

namespace {
bool Succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}
}  // namespace

CWinDatabaseStatement::CWinDatabaseStatement(SQLHDBC connection) {
    SQLHANDLE statement = SQL_NULL_HANDLE;
    // On failure no handle exists, so the watchdog is not told, and the exception carries the
    // connection's diagnostics.
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        throw CDatabaseException("CWinDatabaseStatement::CWinDatabaseStatement: SQLAllocHandle failed" +
                                     DiagnosticText(SQL_HANDLE_DBC, connection),
                                 0);
    m_statement = static_cast<SQLHSTMT>(statement);
    CDatabaseWatchdog& watchdog = CDatabaseWatchdog::Instance();
    watchdog.AddStatement(m_statement, connection);
    // The server cancels a statement that runs longer (the driver honours it as the
    // server's statement limit); a server that does not answer at all is the watchdog's.
    if (const int32_t limit = watchdog.Limit(); limit != 0)
        Odbc().SetStmtAttr(m_statement, SQL_ATTR_QUERY_TIMEOUT,
                           reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(limit)), SQL_IS_UINTEGER);
}

CWinDatabaseStatement::~CWinDatabaseStatement() {
    try {
        // Closing with unbind and reset drops every binding to field-value buffers before the
        // handle goes. A CException from this becomes a warning, so the handle is still
        // unregistered and freed.
        Close(true, true);
    } catch (const KorvaneCommon::CException& e) {
        try {
            KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, e,
                                            "CWinDatabaseStatement::~CWinDatabaseStatement");
        } catch (...) {
        }
    }
    // The handle is unregistered before it is freed, so the watchdog never holds a freed handle.
    CDatabaseWatchdog::Instance().RemoveStatement(m_statement);
    Odbc().FreeHandle(SQL_HANDLE_STMT, m_statement);
}

bool CWinDatabaseStatement::Fetch() {
    const SQLRETURN rc = Odbc().Fetch(m_statement);
    // SQL_SUCCESS_WITH_INFO still counts as a row, SQL_NO_DATA is the normal end, and any other
    // result throws.
    if (Succeeded(rc)) return true;
    if (rc == SQL_NO_DATA) return false;
    throw CDatabaseFetchDataException(
        "CWinDatabaseStatement::Fetch: SQLFetch failed" + DiagnosticText(SQL_HANDLE_STMT, m_statement), 0);
}

void CWinDatabaseStatement::Close(bool unbind, bool resetParams) {
    Odbc().FreeStmt(m_statement, SQL_CLOSE);
    if (unbind) Odbc().FreeStmt(m_statement, SQL_UNBIND);
    if (resetParams) Odbc().FreeStmt(m_statement, SQL_RESET_PARAMS);
}

void CWinDatabaseStatement::SetCursorKind(int32_t kind) {
    // Kind 1 asks for a keyset-driven cursor and kind 2 for the same with lock concurrency; any
    // other kind leaves the statement's defaults.
    switch (kind) {
        case 1:
            Odbc().SetStmtAttr(m_statement, SQL_ATTR_CURSOR_TYPE,
                               reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), SQL_IS_INTEGER);
            break;
        case 2:
            Odbc().SetStmtAttr(m_statement, SQL_ATTR_CONCURRENCY,
                               reinterpret_cast<SQLPOINTER>(SQL_CONCUR_LOCK), SQL_IS_INTEGER);
            Odbc().SetStmtAttr(m_statement, SQL_ATTR_CURSOR_TYPE,
                               reinterpret_cast<SQLPOINTER>(SQL_CURSOR_KEYSET_DRIVEN), SQL_IS_INTEGER);
            break;
        default:
            break;
    }
}

bool CSqlStatement::ExecuteStatement(const std::string& sql) {
    m_lastSql = sql;
    // An empty text still goes to the driver as "" with length 0, never as a null pointer.
    static SQLCHAR empty[1] = {0};
    // The pointer points into m_lastSql, the copy kept on the object, because the driver takes a
    // non-const buffer.
    SQLCHAR* text = sql.empty() ? empty : reinterpret_cast<SQLCHAR*>(m_lastSql.data());
    const SQLRETURN rc = Odbc().ExecDirect(m_statement, text, static_cast<SQLINTEGER>(sql.size()));
    // SQL_NO_DATA counts as success: in ODBC 3, a searched update or delete that touched no rows
    // returns it.
    if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return true;
    if (rc == SQL_SUCCESS_WITH_INFO) {
        const std::string diagnostic = DiagnosticText(SQL_HANDLE_STMT, m_statement);
        // Only SQLSTATE 23000, an integrity constraint violation as found in the formatted
        // diagnostics, turns a with-info result into an exception; other warnings return false.
        if (diagnostic.find(" state code: 23000") == std::string::npos) return false;
        throw CDatabaseQueryExecuteException(
            "CSqlStatement::ExecuteStatement: SQLExecDirect had a constraint violation\n" +
                sql.substr(0, kQuotedSqlLimit) + diagnostic,
            0);
    }
    // At most kQuotedSqlLimit characters are quoted, so a 5000-character statement shows only its
    // first 2048.
    throw CDatabaseQueryExecuteException("CSqlStatement::ExecuteStatement: SQLExecDirect had failed\n" +
                                             sql.substr(0, kQuotedSqlLimit) +
                                             DiagnosticText(SQL_HANDLE_STMT, m_statement),
                                         0);
}

void CSqlStatement::BindParameter(SQLUSMALLINT number, const FieldType& fieldType,
                                  AbstractFieldValue& value) {
    // The buffer length doubles as column size, and decimal digits are 0. The driver reads the
    // buffer and indicator at execution, so both must stay alive until then.
    Odbc().BindParameter(m_statement, number, SQL_PARAM_INPUT, static_cast<SQLSMALLINT>(fieldType.targetType),
                         static_cast<SQLSMALLINT>(fieldType.dataType), value.BufferLength(), 0,
                         value.Buffer(), value.BufferLength(), value.Indicator());
}

void CSqlStatement::BindColumn(const FieldType& fieldType, AbstractFieldValue& value) {
    // The driver writes each fetched row into the value's buffer and indicator, so both must
    // outlive the fetches.
    Odbc().BindCol(m_statement, static_cast<SQLUSMALLINT>(fieldType.number),
                   static_cast<SQLSMALLINT>(fieldType.targetType), value.Buffer(), value.BufferLength(),
                   value.Indicator());
}

void CSqlStatement::UpdateUsingCursor() {
    // Row 1 of the current rowset is updated from the bound column buffers, and its lock state is
    // left unchanged.
    const SQLRETURN rc = Odbc().SetPos(m_statement, 1, SQL_UPDATE, SQL_LOCK_NO_CHANGE);
    if (!Succeeded(rc))
        throw CDatabaseUpdateException("CSqlStatement::UpdateUsingCursor: SQLSetPos failed" +
                                           DiagnosticText(SQL_HANDLE_STMT, m_statement),
                                       0);
}

}  // namespace KorvaneConsole
