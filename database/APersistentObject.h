// APersistentObject: one table row mapped through its RowType. Each column has a value
// slot (current value, saved value, changed flag); the object builds its own INSERT and
// UPDATE text and tracks whether the row exists (persisted), has unsaved changes
// (modified) and whether an UPDATE for them was sent in the current transaction
// (written). Its session (CPersistentObjectSession) commits or rolls back its changes
// together with the other objects of the transaction.
//
// CPersistentObject is the plain concrete object that query cursors create.
//
// Thread-safety: an object belongs to the thread of its session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/CountedPtr.h"
#include "database/FieldValues.h"
#include "database/RowType.h"

namespace KorvaneConsole {

class CPersistentObjectSession;
class CSqlStatement;
class CPersistentKey;
class CQueryCursor;

class APersistentObject {
public:
    virtual ~APersistentObject();
    APersistentObject(const APersistentObject&) = delete;
    APersistentObject& operator=(const APersistentObject&) = delete;

    // INSERT of every column in column-name order; true on success. A database failure is
    // logged at Debug and rethrown, or turned into false.
    bool Insert(bool rethrow);
    // UPDATE of the changed columns (highest slot first) when the object is modified,
    // persisted and not yet written; sets written. Exceptions propagate.
    void Update(CPersistentObjectSession& session);
    // When modified: optionally clears written, registers the object as pending with the
    // given session (or its own) and sends the UPDATE.
    void Save(bool clearWritten, CPersistentObjectSession* session = nullptr);
    void MarkNew();
    // Sets the column's slot to a copy of the value (which must be of the column's value
    // class); the value before the call becomes the saved one.
    void SetValue(const std::string& columnName, const AbstractFieldValue& value,
                  CPersistentObjectSession* session = nullptr);

    // Conveniences over SetValue for the common column kinds.
    void SetLong(const std::string& columnName, int32_t value, CPersistentObjectSession* session = nullptr);
    void SetBit(const std::string& columnName, bool value, CPersistentObjectSession* session = nullptr);
    void SetText(const std::string& columnName, const std::string& text,
                 CPersistentObjectSession* session = nullptr);
    void SetTime(const std::string& columnName, time_t epoch, CPersistentObjectSession* session = nullptr);
    void SetNull(const std::string& columnName, CPersistentObjectSession* session = nullptr);

    // The current value of a column; CPersistentObjectException for an unknown column.
    const AbstractFieldValue& Value(const std::string& columnName) const;
    bool IsNull(const std::string& columnName) const { return Value(columnName).IsNull(); }
    // 0 / false / "" for NULL.
    int32_t GetLong(const std::string& columnName) const;
    bool GetBit(const std::string& columnName) const;
    std::string GetString(const std::string& columnName) const;

    // The row's identity key with the current values.
    CPersistentKey IdentityKey() const;
    // The rows of childType related to this object through the relationship stored on
    // childType under this object's table name; the cursor runs on the given session.
    std::unique_ptr<CQueryCursor> Related(const RowType& childType, CPersistentObjectSession& session) const;

    // Uses the session without being owned by it (a long-lived record that an operation
    // borrows), or lets go of it again. A borrowed object whose session ends while it is
    // attached gets its uncommitted changes reverted and is detached.
    void Attach(CPersistentObjectSession* session);
    void Detach();
    // Called by an ending session on its borrowed objects.
    void SessionEnded() { m_session = nullptr; }

    // The changed slots become the saved state / go back to it.
    void AcceptChanges();
    void RevertChanges();
    // Copies every value from an object of the same row type (the cursor's row buffer).
    void CopyValuesFrom(const APersistentObject& other);

    const RowType& rowType() const { return m_rowType; }
    CPersistentObjectSession* session() const { return m_session; }
    CSqlStatement* statement() const { return m_statement.get(); }
    bool persisted() const { return m_persisted; }
    bool modified() const { return m_modified; }
    bool written() const { return m_written; }
    void SetPersisted(bool persisted) { m_persisted = persisted; }
    void SetWritten(bool written) { m_written = written; }

    std::string InsertText() const;
    // Empty when nothing is to be written.
    std::string UpdateText() const;

protected:
    APersistentObject(CPersistentObjectSession* session, const RowType& rowType);
    // A detached object with a value slot per column and no statement: a long-lived
    // record (the agent cache's) that operations attach to their sessions.
    explicit APersistentObject(const RowType& rowType);

private:
    struct Slot {
        const FieldType* field = nullptr;
        CountedPtr<AbstractFieldValue> current;
        CountedPtr<AbstractFieldValue> saved;
        bool changed = false;
    };
    Slot& SlotOf(const std::string& columnName);
    const Slot& SlotOf(const std::string& columnName) const;
    // One slot per field, each value both current and saved; bound as result columns of
    // the object's statement when it has one.
    void CreateSlots();

    const RowType& m_rowType;
    CPersistentObjectSession* m_session;
    bool m_ownedBySession = false;
    std::unique_ptr<CSqlStatement> m_statement;
    std::vector<Slot> m_slots;
    bool m_persisted = false;
    bool m_modified = false;
    bool m_written = false;
};

class CPersistentObject : public APersistentObject {
public:
    CPersistentObject(CPersistentObjectSession* session, const RowType& rowType)
        : APersistentObject(session, rowType) {}
};

// A key of a row type: key columns with their values; gives the WHERE text and deletes.
class CPersistentKey {
public:
    explicit CPersistentKey(const RowType& rowType) : m_rowType(&rowType) {}

    void Add(const FieldType& field, CountedPtr<AbstractFieldValue> value);
    // By column name; CPersistentObjectException for an unknown column.
    void Add(const std::string& columnName, CountedPtr<AbstractFieldValue> value);
    void AddLong(const std::string& columnName, int32_t value);
    void AddText(const std::string& columnName, const std::string& text);

    // Empty without columns; otherwise " Where " + "Column=literal" joined by " AND ".
    // A NULL value raises CPersistentObjectException.
    std::string WhereClause() const;
    // "DELETE FROM " + table + WhereClause(); false when the database refused it.
    bool Delete(CPersistentObjectSession& session) const;

    const RowType& rowType() const { return *m_rowType; }

private:
    const RowType* m_rowType;
    std::vector<std::pair<const FieldType*, CountedPtr<AbstractFieldValue>>> m_columns;
};

// The rows of one query on a row type, read through bound columns. Current() hands out a
// new persistent object (owned by the session) holding the current row. Like a statement,
// a cursor is destroyed before its session.
class CQueryCursor {
public:
    CQueryCursor(CPersistentObjectSession& session, const RowType& rowType);
    ~CQueryCursor();
    CQueryCursor(const CQueryCursor&) = delete;
    CQueryCursor& operator=(const CQueryCursor&) = delete;

    // select text + "From " + table + the key's WHERE text (no key: every row).
    bool Select(const CPersistentKey* key = nullptr);
    // A complete query whose select list is the row type's select text.
    bool Query(const std::string& sql);

    bool HasRow() const { return m_hasRow; }
    // The bound row buffer holding the current row; valid until the next fetch.
    const APersistentObject& Row() const { return *m_row; }
    // A new object for the current row: values copied, persisted.
    APersistentObject* Current();
    bool Next();
    // Writes a changed object of the current row back through the cursor (positioned
    // update) unless its UPDATE was already sent.
    void WriteBack(APersistentObject& changed);

private:
    CPersistentObjectSession& m_session;
    const RowType& m_rowType;
    std::unique_ptr<CPersistentObject> m_row;  // bound to the cursor's statement
    bool m_hasRow = false;
};

}  // namespace KorvaneConsole
