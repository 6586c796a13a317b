// CAgentRecordEdit: a handler's changes to a cached agent record, written together with
// one UpdateAgent. Only values that differ from the record's are set. When the write
// fails, the old values are put back before the failure goes on, so the cache keeps
// saying what the database holds: an agent that repeats its request is then judged
// against the stored row, not against a change that never reached it.
//
// Thread-safety: used by one handler while it holds the record's lock (kind 2); the
// record serialises its column accesses itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KorvaneConsole {

class CAgentRecord;
class CDravenorDatabase;

class CAgentRecordEdit {
public:
    explicit CAgentRecordEdit(CAgentRecord& record) : m_record(record) {}

    void SetLong(const std::string& column, int32_t value);
    void SetBit(const std::string& column, bool value);
    bool empty() const { return m_old.empty(); }
    // UpdateAgent when something changed; a failure restores the old values and rethrows.
    void Write(CDravenorDatabase& facade);

private:
    struct OldValue {
        std::string column;
        bool bit;
        int32_t value;
    };
    CAgentRecord& m_record;
    std::vector<OldValue> m_old;
};

}  // namespace KorvaneConsole
