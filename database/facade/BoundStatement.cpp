/*
 * Wraps one of two statement forms, chosen by the constructor. One is a plain SQL statement on the
 * session's connection; the other is a query cursor over a row type in the session's object store.
 * Each accessor checks which form it holds and throws CDatabaseException naming the operation if
 * it is the other form. Run and Next serve both forms. For the cursor form, the first row is
 * fetched by Run or Select and handed out by the first Next.
 */
#include "database/facade/BoundStatement.h"

#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

CBoundStatement::CBoundStatement(const CFacadeSession& session)
    : m_statement(std::make_unique<CSqlStatement>(session.plain().Connection())) {}

CBoundStatement::CBoundStatement(const CFacadeSession& session, const RowType& rowType)
    : m_cursor(std::make_unique<CQueryCursor>(session.objects(), rowType)) {}

CBoundStatement::~CBoundStatement() = default;

CSqlStatement& CBoundStatement::Plain(const char* operation) const {
    if (!m_statement)
        throw CDatabaseException(std::string("CBoundStatement::") + operation + ": not a plain statement", 0);
    return *m_statement;
}

CQueryCursor& CBoundStatement::Cursor(const char* operation) const {
    if (!m_cursor)
        throw CDatabaseException(
            std::string("CBoundStatement::") + operation + ": not a row type's statement", 0);
    return *m_cursor;
}

CBoundStatement& CBoundStatement::Bind(int32_t value) {
    CSqlStatement& statement = Plain("Bind");
    // Parameters are numbered from 1 in binding order, so the second Bind gets number 2.
    Parameter& parameter = m_parameters.emplace_back(Parameter{value, sizeof(SQLINTEGER)});
    Odbc().BindParameter(statement.Handle(), static_cast<SQLUSMALLINT>(m_parameters.size()), SQL_PARAM_INPUT,
                         SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter.value, sizeof parameter.value,
                         &parameter.length);
    return *this;
}

bool CBoundStatement::Run(const std::string& sql) {
    m_started = false;
    if (m_statement) {
        m_statement->Close(false, false);  // a second text on the same statement; the values stay bound
        return m_statement->ExecuteStatement(sql);
    }
    // The cursor form fetches its first row here and always reports success. Whether a row came
    // back waits for the first Next.
    m_firstFetched = m_cursor->Query(sql);
    return true;
}

void CBoundStatement::Select(const CPersistentKey* key) {
    CQueryCursor& cursor = Cursor("Select");
    m_started = false;
    m_firstFetched = cursor.Select(key);
}

// For the cursor form, the first call after Run or Select returns the row already fetched; later
// calls advance the cursor.
bool CBoundStatement::Next() {
    if (m_statement) return CDBResultSet(m_statement->Handle()).next();
    if (!m_started) {
        m_started = true;
        return m_firstFetched;
    }
    return m_cursor->Next();
}

int32_t CBoundStatement::Long(SQLUSMALLINT column) {
    return CDBResultSet(Plain("Long").Handle()).getLong(column);
}

std::string CBoundStatement::Text(SQLUSMALLINT column, SQLLEN size) {
    return CDBResultSet(Plain("Text").Handle()).getString(column, size);
}

const APersistentObject& CBoundStatement::Row() const {
    return Cursor("Row").Row();
}

APersistentObject* CBoundStatement::Current() {
    return Cursor("Current").Current();
}

}  // namespace KorvaneConsole
