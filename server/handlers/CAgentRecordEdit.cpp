/*
 * Collects a handler's column changes on a cached agent record, remembering each previous value,
 * and writes them with one UpdateAgent. If the write fails, the old values are put back in reverse
 * order before the failure is rethrown.
 */
#include "server/handlers/CAgentRecordEdit.h"

#include "database/CDravenorDatabase.h"

namespace KorvaneConsole {

void CAgentRecordEdit::SetLong(const std::string& column, int32_t value) {
    const int32_t old = m_record.GetLong(column);
    if (old == value) return;
    // Old values are kept as int32; a bit is kept as 0 or 1.
    m_old.push_back({column, false, old});
    m_record.SetLong(column, value);
}

void CAgentRecordEdit::SetBit(const std::string& column, bool value) {
    const bool old = m_record.GetBit(column);
    if (old == value) return;
    m_old.push_back({column, true, old});
    m_record.SetBit(column, value);
}

void CAgentRecordEdit::Write(CDravenorDatabase& facade) {
    if (m_old.empty()) return;
    try {
        facade.UpdateAgent(m_record);
    } catch (...) {
        // Reverse order means a column changed twice ends with its earliest, stored value.
        for (auto old = m_old.rbegin(); old != m_old.rend(); ++old) {
            if (old->bit) {
                m_record.SetBit(old->column, old->value != 0);
            } else {
                m_record.SetLong(old->column, old->value);
            }
        }
        throw;
    }
}

}  // namespace KorvaneConsole
