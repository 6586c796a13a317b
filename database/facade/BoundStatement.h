// CBoundStatement: the one way the facade's parts send SQL to the driver. A statement is
// either plain (its columns read by number) or bound to a row type of the catalog (the
// text's select list is the row type's, and each row arrives in a row object read by
// column name). Values go into a text either through `?` markers bound with Bind, or
// formatted into it beforehand (FormatText); whichever the text was written with, it is
// sent exactly as given, and failures raise the statement layer's exceptions quoting it.
//
// Usage: Run (or Select, for a row type) executes; Next steps to the first row and then
// to each further one, false at the end. Running again starts over with the new text.
//
// Thread-safety: belongs to the thread of the session it was made on, and is destroyed
// before that session.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "database/APersistentObject.h"
#include "database/CDBResultSet.h"
#include "database/CWinDatabaseStatement.h"
#include "database/FacadeSession.h"

namespace KorvaneConsole {

class CBoundStatement {
public:
    // A plain statement on the session's connection (any session type).
    explicit CBoundStatement(const CFacadeSession& session);
    // Rows of the row type (a type 3 session).
    CBoundStatement(const CFacadeSession& session, const RowType& rowType);
    ~CBoundStatement();
    CBoundStatement(const CBoundStatement&) = delete;
    CBoundStatement& operator=(const CBoundStatement&) = delete;

    // Binds an integer to the next `?` marker of the text Run will send (plain only).
    CBoundStatement& Bind(int32_t value);
    // Sends the text. False when the driver answered with information (the layer's
    // rule: a constraint violation throws).
    bool Run(const std::string& sql);
    // The row type's rows matching the key (every row without one).
    void Select(const CPersistentKey* key = nullptr);
    bool Next();

    // Plain: the column of the current row; 0 and "" for NULL. size is the longest text.
    int32_t Long(SQLUSMALLINT column);
    std::string Text(SQLUSMALLINT column, SQLLEN size);
    // Row type: the current row (valid until the next step), or a new object holding it,
    // owned by the session. Select, Row and Current need a row type's statement, Bind,
    // Long and Text a plain one; the other kind raises CDatabaseException.
    const APersistentObject& Row() const;
    APersistentObject* Current();

private:
    // The statement of the kind the operation needs; CDatabaseException naming it otherwise.
    CSqlStatement& Plain(const char* operation) const;
    CQueryCursor& Cursor(const char* operation) const;

    struct Parameter {
        SQLINTEGER value;
        SQLLEN length;
    };

    // Plain.
    std::unique_ptr<CSqlStatement> m_statement;
    std::deque<Parameter> m_parameters;  // bound by address: a deque never moves its elements
    // Row type.
    std::unique_ptr<CQueryCursor> m_cursor;
    bool m_firstFetched = false;  // the cursor fetched the first row when it ran
    bool m_started = false;       // Next has handed out that first row
};

}  // namespace KorvaneConsole
