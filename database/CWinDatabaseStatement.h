// CWinDatabaseStatement and CSqlStatement: one ODBC statement handle on a session's
// connection. CSqlStatement adds SQL text execution with the layer's result rules, the
// parameter and column binding of the persistence layer, and positioned updates.
//
// ExecuteStatement: true for SQL_SUCCESS and SQL_NO_DATA; false for SQL_SUCCESS_WITH_INFO
// unless the information is an integrity violation (then it throws); every other result
// throws CDatabaseQueryExecuteException quoting at most 2048 characters of the SQL text.
//
// Thread-safety: a statement belongs to the thread of its session and is destroyed before
// the session.
#pragma once

#include <cstdint>
#include <string>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

class FieldType;
class AbstractFieldValue;

class CWinDatabaseStatement {
public:
    explicit CWinDatabaseStatement(SQLHDBC connection);
    virtual ~CWinDatabaseStatement();
    CWinDatabaseStatement(const CWinDatabaseStatement&) = delete;
    CWinDatabaseStatement& operator=(const CWinDatabaseStatement&) = delete;

    // True for a row, false after the last one.
    virtual bool Fetch();
    // Closes the cursor; optionally unbinds the columns and resets the parameters.
    virtual void Close(bool unbind, bool resetParams);
    virtual void SetCursorKind(int32_t kind);

    SQLHSTMT Handle() const { return m_statement; }

protected:
    SQLHSTMT m_statement = SQL_NULL_HSTMT;
};

class CSqlStatement : public CWinDatabaseStatement {
public:
    static constexpr size_t kQuotedSqlLimit = 2048;

    using CWinDatabaseStatement::CWinDatabaseStatement;

    bool ExecuteStatement(const std::string& sql);
    void BindParameter(SQLUSMALLINT number, const FieldType& fieldType, AbstractFieldValue& value);
    void BindColumn(const FieldType& fieldType, AbstractFieldValue& value);
    void UpdateUsingCursor();

    const std::string& LastSql() const { return m_lastSql; }

private:
    std::string m_lastSql;
};

}  // namespace KorvaneConsole
