/*
 * Implements the persistent row object, its key and its query cursor. An object keeps one value
 * slot per column, indexed by field number minus one. SetValue changes slots in place and
 * registers a clean, persisted object as pending with its session; Save and Update turn the
 * changed slots into UPDATE text keyed by IdentityKey; AcceptChanges and RevertChanges make the
 * changed slots the saved state or restore it. CQueryCursor fetches into a row buffer whose values
 * are bound to the buffer's statement, copies each row into a new object with CopyValuesFrom, and
 * WriteBack copies the other way for a positioned update. CPersistentKey supplies the WHERE text
 * for UPDATE, SELECT and DELETE.
 */
#include "database/APersistentObject.h"

#include "common/DiagnosticRecord.h"
#include "database/ADatabase.h"
#include "database/CPersistentObjectSession.h"
#include "database/CWinDatabaseStatement.h"
#include "database/DatabaseExceptions.h"

namespace KorvaneConsole {

// With a session the object first gets its own keyset statement, so CreateSlots binds every value
// to it, and it is registered as owned; a null session returns early and leaves the object with no
// statement and no slots, so every SlotOf call throws.
APersistentObject::APersistentObject(CPersistentObjectSession* session, const RowType& rowType)
    : m_rowType(rowType), m_session(session) {
    if (session == nullptr) return;
    m_statement.reset(session->CreateSqlStatement(CursorKeyset));
    CreateSlots();
    session->AddOwned(this);
    m_ownedBySession = true;
}

// No statement here, so nothing is bound; m_ownedBySession stays false, so Detach and the
// destructor treat any later session as borrowed.
APersistentObject::APersistentObject(const RowType& rowType) : m_rowType(rowType), m_session(nullptr) {
    CreateSlots();
}

void APersistentObject::CreateSlots() {
    // Slots are indexed by field.number - 1, so field numbers are taken to run from 1 to
    // fieldCount; field number 3 lands in m_slots[2].
    m_slots.resize(static_cast<size_t>(m_rowType.fieldCount()));
    for (const auto& [name, field] : m_rowType.fields()) {
        Slot& slot = m_slots[static_cast<size_t>(field.number - 1)];
        slot.field = &field;
        AbstractFieldValue* value = CreateFieldValue(field);
        // A field without a value object keeps an empty slot: SlotOf throws for it, and InsertText
        // and UpdateText skip it.
        if (value == nullptr) continue;
        slot.current = CountedPtr<AbstractFieldValue>(value);
        // current and saved share one value object until the first SetValue replaces saved with a
        // clone.
        slot.saved = slot.current;
        // The statement is bound to the value object itself, which is why later code changes
        // values with Assign instead of replacing current.
        if (m_statement) m_statement->BindColumn(field, *value);
    }
}

APersistentObject::~APersistentObject() {
    // The statement goes first: it must not outlive the session's connection.
    m_statement.reset();
    // A session being destroyed is left alone; otherwise the object leaves the pending list and
    // whichever of the owned or borrowed lists it belongs to.
    if (m_session != nullptr && !m_session->InDestruction()) {
        m_session->RemovePending(this);
        if (m_ownedBySession)
            m_session->RemoveOwned(this);
        else
            m_session->RemoveBorrowed(this);
    }
}

APersistentObject::Slot& APersistentObject::SlotOf(const std::string& columnName) {
    // Delegates to the const overload so the lookup and its checks exist once.
    return const_cast<Slot&>(static_cast<const APersistentObject*>(this)->SlotOf(columnName));
}

const APersistentObject::Slot& APersistentObject::SlotOf(const std::string& columnName) const {
    // An unknown column, a field number beyond the slots, or a slot without a value object all
    // raise CPersistentObjectException.
    const FieldType* field = m_rowType.FindField(columnName);
    if (field == nullptr || static_cast<size_t>(field->number - 1) >= m_slots.size() ||
        !m_slots[static_cast<size_t>(field->number - 1)].current)
        throw CPersistentObjectException(
            "APersistentObject::SetValue: no value for column " + columnName + " in " + m_rowType.name(), 0);
    return m_slots[static_cast<size_t>(field->number - 1)];
}

std::string APersistentObject::InsertText() const {
    std::string columns = "INSERT INTO " + m_rowType.name() + " ( ";
    std::string values = " VALUES ( ";
    bool first = true;
    // Columns follow fields() order and empty slots are left out; two valued columns A and B give
    // "INSERT INTO T ( A,B ) VALUES ( a,b )", a and b being SlotLiteral text.
    for (const auto& [name, field] : m_rowType.fields()) {
        const Slot& slot = m_slots[static_cast<size_t>(field.number - 1)];
        if (!slot.current) continue;
        if (!first) {
            columns += ",";
            values += ",";
        }
        first = false;
        columns += name;
        values += SlotLiteral(*slot.current);
    }
    return columns + " )" + values + " )";
}

// The INSERT runs on a fresh statement destroyed on return; success registers the object as
// pending but leaves persisted, modified and written as they were.
bool APersistentObject::Insert(bool rethrow) {
    try {
        if (m_session == nullptr)
            throw CPersistentObjectException("APersistentObject::Insert: object has no session", 0);
        const std::string sql = InsertText();
        std::unique_ptr<CSqlStatement> statement(m_session->CreateSqlStatement(CursorKeyset));
        statement->ExecuteStatement(sql);
        m_session->AddPending(this);
        return true;
    } catch (const CDatabaseException& e) {
        {
            // The record is built and destroyed inside its own block before the rethrow or return.
            KorvaneCommon::DiagnosticRecord record(KorvaneCommon::SeverityDebug, e,
                                                   "APersistentObject::Insert");
        }
        // A bare throw rethrows the original exception with its dynamic type.
        if (rethrow) throw;
        return false;
    }
}

std::string APersistentObject::UpdateText() const {
    // Nothing is sent for an unchanged object, one not in the database yet (MarkNew clears
    // persisted), or one whose UPDATE already went out since its last change.
    if (!m_modified || !m_persisted || m_written) return "";
    std::string sets;
    // Counts down from the last slot without unsigned wrap; changed slots 1 and 4 give "col4=...,
    // col1=...".
    for (size_t i = m_slots.size(); i-- > 0;) {
        const Slot& slot = m_slots[i];
        if (!slot.changed || !slot.current) continue;
        if (!sets.empty()) sets += ", ";
        sets += slot.field->name + "=" + SlotLiteral(*slot.current);
    }
    // Modified but no changed slot with a value yields empty text, and Update then sends nothing.
    if (sets.empty()) return "";
    return "UPDATE " + m_rowType.name() + " SET " + sets + IdentityKey().WhereClause();
}

void APersistentObject::Update(CPersistentObjectSession& session) {
    const std::string sql = UpdateText();
    if (sql.empty()) return;
    std::unique_ptr<CSqlStatement> statement(session.CreateSqlStatement(CursorKeyset));
    statement->ExecuteStatement(sql);
    // Set only after the statement succeeds; an exception leaves written false so a later Save
    // sends again.
    m_written = true;
}

void APersistentObject::Save(bool clearWritten, CPersistentObjectSession* session) {
    if (!m_modified) return;
    // Clearing written lets a caller resend an UPDATE already sent in this transaction.
    if (clearWritten) m_written = false;
    CPersistentObjectSession* target = session ? session : m_session;
    if (target == nullptr)
        throw CPersistentObjectException("APersistentObject::Save: object has no session", 0);
    // Registration comes before the UPDATE, so the object is pending even when the UPDATE throws.
    target->AddPending(this);
    Update(*target);
}

void APersistentObject::MarkNew() {
    m_persisted = false;
    m_modified = true;
}

void APersistentObject::SetValue(const std::string& columnName, const AbstractFieldValue& value,
                                 CPersistentObjectSession* session) {
    Slot& slot = SlotOf(columnName);
    // The class names are compared as text: a CLongFieldValue given for a text column throws
    // before anything changes.
    if (std::string(slot.current->ClassName()) != value.ClassName())
        throw CPersistentObjectException("APersistentObject::SetValue: column " + columnName + " holds " +
                                             slot.current->ClassName() + ", not " + value.ClassName(),
                                         0);
    // Taken before the flags change: only a persisted object going from unmodified to modified is
    // registered as pending here.
    const bool wasClean = m_persisted && !m_modified;
    // saved becomes the value from just before this call, so after two calls without AcceptChanges
    // a revert restores the first call's value, not the original.
    slot.saved = CountedPtr<AbstractFieldValue>(slot.current->Clone());
    // Assign keeps the value object that the statement is bound to.
    slot.current->Assign(value);
    slot.changed = true;
    m_modified = true;
    // Any change clears written so the next Update sends it.
    m_written = false;
    if (wasClean) {
        CPersistentObjectSession* target = session ? session : m_session;
        if (target != nullptr) target->AddPending(this);
    }
}

void APersistentObject::SetLong(const std::string& columnName, int32_t value,
                                CPersistentObjectSession* session) {
    SetValue(columnName, CLongFieldValue(value), session);
}

void APersistentObject::SetBit(const std::string& columnName, bool value, CPersistentObjectSession* session) {
    SetValue(columnName, CBitFieldValue(value), session);
}

void APersistentObject::SetText(const std::string& columnName, const std::string& text,
                                CPersistentObjectSession* session) {
    SetValue(columnName, CStrFieldValue(text), session);
}

void APersistentObject::SetTime(const std::string& columnName, time_t epoch,
                                CPersistentObjectSession* session) {
    SetValue(columnName, CTimeFieldValue(epoch), session);
}

void APersistentObject::SetNull(const std::string& columnName, CPersistentObjectSession* session) {
    // Cloning the current value keeps its class, so SetValue's class check passes.
    std::unique_ptr<AbstractFieldValue> value(SlotOf(columnName).current->Clone());
    value->SetNull();
    SetValue(columnName, *value, session);
}

const AbstractFieldValue& APersistentObject::Value(const std::string& columnName) const {
    return *SlotOf(columnName).current;
}

int32_t APersistentObject::GetLong(const std::string& columnName) const {
    const auto& value = Value(columnName);
    const auto* number = dynamic_cast<const CLongFieldValue*>(&value);
    // NULL reads as 0; a bit column reads as 1 or 0.
    if (number != nullptr) return value.IsNull() ? 0 : number->Value();
    const auto* bit = dynamic_cast<const CBitFieldValue*>(&value);
    if (bit != nullptr) return value.IsNull() ? 0 : (bit->Value() ? 1 : 0);
    throw CPersistentObjectException("APersistentObject::GetLong: column " + columnName + " is not a number",
                                     0);
}

bool APersistentObject::GetBit(const std::string& columnName) const {
    // A number column reads true for any non-zero value, such as 7.
    return GetLong(columnName) != 0;
}

std::string APersistentObject::GetString(const std::string& columnName) const {
    const auto& value = Value(columnName);
    const auto* text = dynamic_cast<const CStrFieldValue*>(&value);
    if (text == nullptr)
        throw CPersistentObjectException(
            "APersistentObject::GetString: column " + columnName + " is not a text", 0);
    return text->Value();
}

CPersistentKey APersistentObject::IdentityKey() const {
    CPersistentKey key(m_rowType);
    for (const FieldType* field : m_rowType.identity())
        key.Add(*field, m_slots[static_cast<size_t>(field->number - 1)].current);
    return key;
}

std::unique_ptr<CQueryCursor> APersistentObject::Related(const RowType& childType,
                                                         CPersistentObjectSession& session) const {
    const Relationship* relation = childType.FindRelationship(m_rowType.name());
    if (relation == nullptr)
        throw CPersistentObjectException(
            "APersistentObject::Related: no relationship " + m_rowType.name() + " on " + childType.name(), 0);
    CPersistentKey key(childType);
    // Pairs by position: the child's column rightColumns[i] gets this object's value of
    // leftColumns[i], so both lists need the same length.
    for (size_t i = 0; i < relation->rightColumns.size(); ++i) {
        const FieldType* left = relation->leftColumns[i];
        key.Add(*relation->rightColumns[i], m_slots[static_cast<size_t>(left->number - 1)].current);
    }
    auto cursor = std::make_unique<CQueryCursor>(session, childType);
    cursor->Select(&key);
    return cursor;
}

void APersistentObject::Attach(CPersistentObjectSession* session) {
    // Detach drops the old statement and registrations first, so a re-attached object has no
    // statement and is borrowed.
    Detach();
    m_session = session;
    if (session != nullptr) session->AddBorrowed(this);
}

void APersistentObject::Detach() {
    m_statement.reset();
    if (m_session != nullptr && !m_session->InDestruction()) {
        m_session->RemovePending(this);
        if (m_ownedBySession)
            m_session->RemoveOwned(this);
        else
            m_session->RemoveBorrowed(this);
    }
    m_ownedBySession = false;
    m_session = nullptr;
}

void APersistentObject::AcceptChanges() {
    for (Slot& slot : m_slots) {
        if (!slot.changed) continue;
        // saved now shares current's object, as after CreateSlots.
        slot.saved = slot.current;
        slot.changed = false;
    }
    m_modified = false;
    m_persisted = true;
    m_written = false;
}

void APersistentObject::RevertChanges() {
    for (Slot& slot : m_slots) {
        if (!slot.changed) continue;
        // The current value object stays: its buffer may be bound to a statement.
        slot.current->Assign(*slot.saved);
        slot.saved = slot.current;
        slot.changed = false;
    }
    m_modified = false;
    m_written = false;
}

void APersistentObject::CopyValuesFrom(const APersistentObject& other) {
    // Runs over the shorter slot list, and every slot ends unchanged with saved sharing current
    // even when a value was missing on either side.
    for (size_t i = 0; i < m_slots.size() && i < other.m_slots.size(); ++i) {
        if (m_slots[i].current && other.m_slots[i].current)
            m_slots[i].current->Assign(*other.m_slots[i].current);
        m_slots[i].saved = m_slots[i].current;
        m_slots[i].changed = false;
    }
}

void CPersistentKey::Add(const FieldType& field, CountedPtr<AbstractFieldValue> value) {
    m_columns.emplace_back(&field, std::move(value));
}

void CPersistentKey::Add(const std::string& columnName, CountedPtr<AbstractFieldValue> value) {
    const FieldType* field = m_rowType->FindField(columnName);
    if (field == nullptr)
        throw CPersistentObjectException(
            "CPersistentKey::Add: no column " + columnName + " in " + m_rowType->name(), 0);
    Add(*field, std::move(value));
}

void CPersistentKey::AddLong(const std::string& columnName, int32_t value) {
    Add(columnName, CountedPtr<AbstractFieldValue>(new CLongFieldValue(value)));
}

void CPersistentKey::AddText(const std::string& columnName, const std::string& text) {
    Add(columnName, CountedPtr<AbstractFieldValue>(new CStrFieldValue(text)));
}

std::string CPersistentKey::WhereClause() const {
    // No columns means no WHERE, so SELECT and DELETE cover every row.
    if (m_columns.empty()) return "";
    std::string text = " Where ";
    for (size_t i = 0; i < m_columns.size(); ++i) {
        if (i > 0) text += " AND ";
        const auto& [field, value] = m_columns[i];
        if (!value)
            throw CPersistentObjectException("AbstractFieldValue::CheckNull: unexpected database NULL value",
                                             0);
        text += field->name + "=" + value->ToString();
    }
    return text;
}

bool CPersistentKey::Delete(CPersistentObjectSession& session) const {
    try {
        // A key on Agent with Id gives "DELETE FROM Agent Where Id=" followed by the value's
        // ToString text.
        const std::string sql = "DELETE FROM " + m_rowType->name() + WhereClause();
        std::unique_ptr<CSqlStatement> statement(session.CreateSqlStatement(CursorKeyset));
        statement->ExecuteStatement(sql);
        return true;
    } catch (const CDatabaseException&) {
        return false;
    }
}

CQueryCursor::CQueryCursor(CPersistentObjectSession& session, const RowType& rowType)
    : m_session(session), m_rowType(rowType), m_row(std::make_unique<CPersistentObject>(&session, rowType)) {}

CQueryCursor::~CQueryCursor() = default;

bool CQueryCursor::Select(const CPersistentKey* key) {
    return Query(m_rowType.selectString() + "From " + m_rowType.name() + (key ? key->WhereClause() : ""));
}

bool CQueryCursor::Query(const std::string& sql) {
    // The previous result set is closed first so the buffer's statement can run a new query.
    m_row->statement()->Close(false, false);
    // A driver that serves the keyset cursor as a static one says so with an information
    // result; the rows are the same.
    m_row->statement()->ExecuteStatement(sql);
    // Fetch fills the bound slots of m_row; m_hasRow records whether a row arrived.
    m_hasRow = m_row->statement()->Fetch();
    return m_hasRow;
}

APersistentObject* CQueryCursor::Current() {
    if (!m_hasRow) throw CDatabaseFetchDataException("CQueryCursor::Current: no current row", 0);
    // The new object is owned by the session and gets its own statement; its values are copies,
    // not the bound buffer.
    auto* object = new CPersistentObject(&m_session, m_rowType);
    object->CopyValuesFrom(*m_row);
    // Persisted lets a later SetValue register it as pending and UpdateText build an UPDATE.
    object->SetPersisted(true);
    return object;
}

bool CQueryCursor::Next() {
    m_hasRow = m_row->statement()->Fetch();
    return m_hasRow;
}

void CQueryCursor::WriteBack(APersistentObject& changed) {
    // Skipped when Update already sent the change or nothing changed.
    if (changed.written() || !changed.modified()) return;
    // Copying into the buffer writes into the bound value objects that the positioned update
    // sends.
    m_row->CopyValuesFrom(changed);
    try {
        m_row->statement()->UpdateUsingCursor();
        // Written makes UpdateText return empty, so a later Save does not send the change again.
        changed.SetWritten(true);
    } catch (const CDatabaseUpdateException& e) {
        // A driver that serves the keyset cursor read-only (psqlODBC without a locking
        // concurrency) refuses positioned updates as an optional feature: the row's own
        // UPDATE text writes the same change.
        if (e.message().find(" state code: HYC00") == std::string::npos) throw;
        changed.Update(m_session);
    }
}

}  // namespace KorvaneConsole
