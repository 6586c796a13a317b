/*
 * Keeps one Agent row as a vector of small cells, placed by column position, with the texts in a
 * side vector, and copies values between it and a persistent object of the row type. Handlers use
 * the typed getters and setters; each setter raises m_stamp and marks its cell changed. The facade
 * copies values out with WriteTo, runs the write, then calls AcceptChanges with the returned
 * stamp. LoadFrom refreshes the record from a row it has read and leaves unwritten changes alone.
 * StoreLong records a value the row already holds. Every public method takes m_lock, and both
 * CellOf lookups expect it to be held.
 */
#include "database/AgentRecord.h"

#include "database/DatabaseExceptions.h"
#include "database/FieldValues.h"

namespace KorvaneConsole {

// A cell sits at its field's number minus one. A target type other than a number, bit or text
// leaves the cell KindNone, and every accessor then rejects that column as having no value.
CAgentRecord::CAgentRecord(const RowType& agentType) : m_rowType(agentType) {
    m_cells.resize(static_cast<size_t>(agentType.fieldCount()));
    for (const auto& [name, field] : agentType.fields()) {
        Cell& cell = m_cells[static_cast<size_t>(field.number - 1)];
        switch (field.targetType) {
            case SQL_C_ULONG:
            case SQL_C_SLONG:
                cell.kind = KindLong;
                break;
            case SQL_C_BIT:
                cell.kind = KindBit;
                break;
            case SQL_C_CHAR:
                cell.kind = KindText;
                // Each text column gets its own slot in m_texts, and the cell keeps only the
                // slot's index.
                cell.text = static_cast<int16_t>(m_texts.size());
                m_texts.emplace_back();
                break;
            default:
                cell.kind = KindNone;
                break;
        }
    }
    m_texts.shrink_to_fit();
}

const CAgentRecord::Cell& CAgentRecord::CellOf(const std::string& column) const {
    const FieldType* field = m_rowType.FindField(column);
    if (field == nullptr || m_cells[static_cast<size_t>(field->number - 1)].kind == KindNone) {
        throw CPersistentObjectException(
            "CAgentRecord: no value for column " + column + " in " + m_rowType.name(), 0);
    }
    return m_cells[static_cast<size_t>(field->number - 1)];
}

CAgentRecord::Cell& CAgentRecord::CellOf(const std::string& column, Kind kind) {
    // The const lookup performs the unknown-column test, and then the kind must match exactly:
    // SetLong on a bit column throws, as does SetBit on a number column.
    Cell& cell = const_cast<Cell&>(static_cast<const CAgentRecord*>(this)->CellOf(column));
    if (cell.kind != kind) {
        throw CPersistentObjectException("CAgentRecord: column " + column + " holds another kind of value",
                                         0);
    }
    return cell;
}

bool CAgentRecord::IsNull(const std::string& column) const {
    KorvaneCommon::MutexLock lock(m_lock);
    return CellOf(column).null;
}

int32_t CAgentRecord::GetLong(const std::string& column) const {
    KorvaneCommon::MutexLock lock(m_lock);
    const Cell& cell = CellOf(column);
    // Bit cells pass this test too, so GetBit is simply GetLong != 0 and takes the lock only once,
    // inside GetLong.
    if (cell.kind == KindText) {
        throw CPersistentObjectException("APersistentObject::GetLong: column " + column + " is not a number",
                                         0);
    }
    return cell.null ? 0 : cell.number;
}

bool CAgentRecord::GetBit(const std::string& column) const {
    return GetLong(column) != 0;
}

std::string CAgentRecord::GetString(const std::string& column) const {
    KorvaneCommon::MutexLock lock(m_lock);
    const Cell& cell = CellOf(column);
    if (cell.kind != KindText) {
        throw CPersistentObjectException("APersistentObject::GetString: column " + column + " is not a text",
                                         0);
    }
    return cell.null ? std::string() : m_texts[static_cast<size_t>(cell.text)];
}

void CAgentRecord::SetLong(const std::string& column, int32_t value) {
    KorvaneCommon::MutexLock lock(m_lock);
    // The stamp rises before the lookup, so a call that throws still counts as a set for
    // AcceptChanges(stamp).
    ++m_stamp;
    Cell& cell = CellOf(column, KindLong);
    cell.number = value;
    cell.null = false;
    cell.changed = true;
}

void CAgentRecord::SetBit(const std::string& column, bool value) {
    KorvaneCommon::MutexLock lock(m_lock);
    ++m_stamp;
    Cell& cell = CellOf(column, KindBit);
    cell.number = value ? 1 : 0;
    cell.null = false;
    cell.changed = true;
}

void CAgentRecord::SetText(const std::string& column, const std::string& text) {
    KorvaneCommon::MutexLock lock(m_lock);
    ++m_stamp;
    Cell& cell = CellOf(column, KindText);
    const FieldType* field = m_rowType.FindField(column);
    // A declared length of 0 or less falls back to the default text length. Example: a column of
    // len 64 that is given 80 bytes keeps the first 64.
    const size_t limit = static_cast<size_t>(field->len > 0 ? field->len : CStrFieldValue::kDefaultLength);
    m_texts[static_cast<size_t>(cell.text)] = text.substr(0, limit);
    cell.null = false;
    cell.changed = true;
}

void CAgentRecord::SetNull(const std::string& column) {
    KorvaneCommon::MutexLock lock(m_lock);
    ++m_stamp;
    // Any kind except KindNone may be set to NULL. The number and the text slot are cleared as
    // well, so a read gives 0 or the empty string either way.
    const Cell& found = CellOf(column);
    Cell& cell = const_cast<Cell&>(found);
    cell.null = true;
    cell.number = 0;
    if (cell.kind == KindText) m_texts[static_cast<size_t>(cell.text)].clear();
    cell.changed = true;
}

bool CAgentRecord::modified() const {
    KorvaneCommon::MutexLock lock(m_lock);
    for (const Cell& cell : m_cells) {
        if (cell.changed) return true;
    }
    return false;
}

bool CAgentRecord::IsChanged(const std::string& column) const {
    KorvaneCommon::MutexLock lock(m_lock);
    return CellOf(column).changed;
}

void CAgentRecord::LoadFrom(const APersistentObject& row) {
    KorvaneCommon::MutexLock lock(m_lock);
    for (const auto& [name, field] : m_rowType.fields()) {
        Cell& cell = m_cells[static_cast<size_t>(field.number - 1)];
        // A holder's unwritten change survives the reload: its UpdateAgent stores it next.
        if (cell.kind == KindNone || cell.changed) continue;
        const AbstractFieldValue& value = row.Value(name);
        cell.null = value.IsNull();
        cell.changed = false;
        switch (cell.kind) {
            case KindLong:
            case KindBit:
                // Bit columns are read through GetLong too, into the same number field.
                cell.number = cell.null ? 0 : row.GetLong(name);
                break;
            case KindText:
                m_texts[static_cast<size_t>(cell.text)] = cell.null ? std::string() : row.GetString(name);
                break;
            case KindNone:
                break;
        }
    }
}

uint64_t CAgentRecord::WriteTo(APersistentObject& object, bool changedOnly) const {
    KorvaneCommon::MutexLock lock(m_lock);
    for (const auto& [name, field] : m_rowType.fields()) {
        const Cell& cell = m_cells[static_cast<size_t>(field.number - 1)];
        // With changedOnly set, unmarked columns leave the object's slots as they were.
        // UpdateAgentStatus writes everything first, accepts that on the object, and then writes
        // the changed columns, so its UPDATE names only those.
        if (cell.kind == KindNone || (changedOnly && !cell.changed)) continue;
        if (cell.null) {
            object.SetNull(name);
            continue;
        }
        switch (cell.kind) {
            case KindLong:
                object.SetLong(name, cell.number);
                break;
            case KindBit:
                object.SetBit(name, cell.number != 0);
                break;
            case KindText:
                object.SetText(name, m_texts[static_cast<size_t>(cell.text)]);
                break;
            case KindNone:
                break;
        }
    }
    // The stamp is read under the same hold as the copy, so it matches exactly the values that
    // were written.
    return m_stamp;
}

void CAgentRecord::AcceptChanges(uint64_t stamp) {
    KorvaneCommon::MutexLock lock(m_lock);
    // Example: WriteTo returned 7 and a handler then called SetText, which made the stamp 8. This
    // call clears nothing, and the next write stores the already written columns again together
    // with the new one.
    if (stamp != m_stamp) return;
    for (Cell& cell : m_cells) cell.changed = false;
}

void CAgentRecord::AcceptChanges() {
    KorvaneCommon::MutexLock lock(m_lock);
    // Clears every mark without a stamp check, so a set made after the write is also treated as
    // stored.
    for (Cell& cell : m_cells) cell.changed = false;
}

void CAgentRecord::StoreLong(const std::string& column, int32_t value) {
    KorvaneCommon::MutexLock lock(m_lock);
    Cell& cell = CellOf(column, KindLong);
    if (cell.changed) return;  // a handler's unwritten value goes to the row next
    // The stamp does not rise and the cell is not marked, so a changed-only write does not send
    // this value.
    cell.number = value;
    cell.null = false;
}

}  // namespace KorvaneConsole
