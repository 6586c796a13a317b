#include "database/facade/BoundStatement.h"

#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

CBoundStatement::CBoundStatement(const CFacadeSession& session)
    : m_statement(std::make_unique<CSqlStatement>(session.plain().Connection())) {}

CBoundStatement::CBoundStatement(const CFacadeSession& session, const RowType& rowType)
    : m_cursor(std::make_unique<CQueryCursor>(session.objects(), rowType)) {}

CBoundStatement::~CBoundStatement() = default;

CBoundStatement& CBoundStatement::Bind(int32_t value) {
    if (!m_statement) throw CDatabaseException("CBoundStatement::Bind: a row type's query binds no values", 0);
    Parameter& parameter = m_parameters.emplace_back(Parameter{value, sizeof(SQLINTEGER)});
    Odbc().BindParameter(m_statement->Handle(), static_cast<SQLUSMALLINT>(m_parameters.size()), SQL_PARAM_INPUT,
                         SQL_C_SLONG, SQL_INTEGER, 0, 0, &parameter.value, sizeof parameter.value,
                         &parameter.length);
    return *this;
}

bool CBoundStatement::Run(const std::string& sql) {
    m_started = false;
    if (m_statement) return m_statement->ExecuteStatement(sql);
    m_firstFetched = m_cursor->Query(sql);
    return true;
}

void CBoundStatement::Select(const CPersistentKey* key) {
    if (!m_cursor) throw CDatabaseException("CBoundStatement::Select: a plain statement has no row type", 0);
    m_started = false;
    m_firstFetched = m_cursor->Select(key);
}

bool CBoundStatement::Next() {
    if (m_statement) return CDBResultSet(m_statement->Handle()).next();
    if (!m_started) {
        m_started = true;
        return m_firstFetched;
    }
    return m_cursor->Next();
}

int32_t CBoundStatement::Long(SQLUSMALLINT column) {
    return CDBResultSet(m_statement->Handle()).getLong(column);
}

std::string CBoundStatement::Text(SQLUSMALLINT column, SQLLEN size) {
    return CDBResultSet(m_statement->Handle()).getString(column, size);
}

const APersistentObject& CBoundStatement::Row() const {
    return m_cursor->Row();
}

APersistentObject* CBoundStatement::Current() {
    return m_cursor->Current();
}

}  // namespace KorvaneConsole
