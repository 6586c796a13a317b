/*
 * Writes a policy record in the agent wire format and merges policy entries per group name. Where
 * two entries share a name, the merge keeps the first entry's id and SID and raises each
 * severity's reaction to the larger of the two.
 */
#include "database/PolicyRecord.h"

#include <algorithm>

#include "database/RecordWire.h"

namespace KorvaneConsole {

// This field order is the wire format. Reordering or adding writes changes what the agent reads
// and must agree with size().
void CPolicyRecord::Serialize(uint8_t*& cursor) const {
    RecordWire::PutString(m_groupName, cursor);
    RecordWire::PutInt32(m_groupId, cursor);
    RecordWire::PutString(m_groupSid, cursor);
    RecordWire::PutInt32(m_reactions.reactionInfo, cursor);
    RecordWire::PutInt32(m_reactions.reactionLow, cursor);
    RecordWire::PutInt32(m_reactions.reactionMedium, cursor);
    RecordWire::PutInt32(m_reactions.reactionHigh, cursor);
}

// Takes the maximum of each severity separately. For example, (1,0,2,0) raised to (0,3,1,0) gives
// (1,3,2,0).
void CPolicyRecord::RaiseTo(const PolicyReactions& other) {
    m_reactions.reactionInfo = std::max(m_reactions.reactionInfo, other.reactionInfo);
    m_reactions.reactionLow = std::max(m_reactions.reactionLow, other.reactionLow);
    m_reactions.reactionMedium = std::max(m_reactions.reactionMedium, other.reactionMedium);
    m_reactions.reactionHigh = std::max(m_reactions.reactionHigh, other.reactionHigh);
}

CPolicyRecord CPolicyMerge::AllGroupsEntry(int32_t policyId, const PolicyReactions& reactions) {
    // Policy id 1 yields group "Default" with id 0. Any other id yields "AllUsers" with id 1. Both
    // use SID "*".
    if (policyId == 1) return CPolicyRecord("Default", 0, "*", reactions);
    return CPolicyRecord("AllUsers", 1, "*", reactions);
}

void CPolicyMerge::Add(const CPolicyRecord& entry) {
    auto found = m_groups.find(entry.groupName());
    if (found == m_groups.end()) {
        m_groups.emplace(entry.groupName(), entry);
    } else {
        // A repeated name changes only the reactions, never the stored group id or SID.
        found->second.RaiseTo(entry.reactions());
    }
}

std::vector<CPolicyRecord> CPolicyMerge::Result() const {
    std::vector<CPolicyRecord> records;
    records.reserve(m_groups.size());
    for (const auto& [name, record] : m_groups) records.push_back(record);
    return records;
}

}  // namespace KorvaneConsole
