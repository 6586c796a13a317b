/*
 * Keeps the persistent objects tied to a type 3 session in step with its transaction. Commit runs
 * each pending object's Update, commits the base session, and only then lets those objects accept
 * their changes. RollBack reverts the pending objects before calling RoolBack, and logs a database
 * failure instead of throwing it. The destructor sets m_inDestruction, deletes the owned objects,
 * reverts and releases the borrowed ones, then rolls back without letting any failure escape.
 */
#include "database/CPersistentObjectSession.h"

#include <memory>

#include "common/DiagnosticRecord.h"
#include "database/APersistentObject.h"
#include "database/CWinDatabaseStatement.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

CPersistentObjectSession::CPersistentObjectSession(CWinDatabase& database, const std::string& dsn,
                                                   const std::string& user, const std::string& password)
    : CWinDatabaseSession(database, dsn, user, password, 3) {}

CPersistentObjectSession::~CPersistentObjectSession() {
    m_inDestruction = true;
    // The loop walks a copy, so it stays valid even if a deleted object's destructor erases itself
    // from m_owned.
    const std::set<APersistentObject*> owned = m_owned;
    for (APersistentObject* object : owned) delete object;
    // Borrowed objects outlive the session: their uncommitted changes are rolled back with
    // it, and they must not keep a pointer to it.
    for (APersistentObject* object : m_borrowed) {
        // Only a borrowed object with uncommitted changes is reverted; every borrowed object is
        // told the session ended.
        if (m_pending.count(object) != 0) object->RevertChanges();
        object->SessionEnded();
    }
    m_borrowed.clear();
    try {
        RoolBack();
    } catch (const CDatabaseException& e) {
        // The inner catch keeps a failure while recording the warning from escaping the
        // destructor.
        try {
            KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, e,
                                            "CPersistentObjectSession::~CPersistentObjectSession");
        } catch (...) {
        }
    }
    m_owned.clear();
    m_pending.clear();
}

CSqlStatement* CPersistentObjectSession::CreateSqlStatement(int32_t cursorKind) {
    // The unique_ptr deletes the statement if the cast fails; ownership is released to the caller
    // only after it succeeds.
    std::unique_ptr<CWinDatabaseStatement> statement(CreateStatement(cursorKind));
    auto* sql = dynamic_cast<CSqlStatement*>(statement.get());
    if (sql == nullptr)
        throw CPersistentObjectException("CPersistentObjectSession::CreateSqlStatement: not an SQL statement",
                                         0);
    statement.release();
    return sql;
}

bool CPersistentObjectSession::Commit() {
    // Updates run before the commit so they join the transaction. If Update or Commit throws,
    // m_pending is kept, so a later RollBack or the destructor still reverts those objects.
    for (APersistentObject* object : m_pending) object->Update(*this);
    const bool result = CWinDatabaseSession::Commit(true);
    for (APersistentObject* object : m_pending) object->AcceptChanges();
    m_pending.clear();
    return result;
}

void CPersistentObjectSession::RollBack() {
    for (APersistentObject* object : m_pending) object->RevertChanges();
    m_pending.clear();
    try {
        RoolBack();
    } catch (const CDatabaseException& e) {
        KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, e,
                                        "CPersistentObjectSession::RollBack");
    }
}

}  // namespace KorvaneConsole
