/*
 * Writes and reads a policy record field by field in wire order, and merges records by group name.
 * CPolicyMerge keeps one record per name in a std::map. The first Add of a name stores a copy,
 * later ones only raise its reactions through RaiseTo, and Result copies the records out in key
 * order. AllGroupsEntry builds the record for a policy that covers all users.
 */
#include "common/PolicyRecord.h"

#include <algorithm>

#include "common/Serialization.h"

namespace KorvaneConsole {

// The order must match Deserialize. size() counts two 4-byte string length prefixes and five int32
// fields, which gives its 28.
void CPolicyRecord::Serialize(uint8_t*& cursor) const {
    KorvaneCommon::writeString(m_groupName, cursor);
    KorvaneCommon::writeInt(m_groupId, cursor);
    KorvaneCommon::writeString(m_groupSid, cursor);
    KorvaneCommon::writeInt(m_reactions.reactionInfo, cursor);
    KorvaneCommon::writeInt(m_reactions.reactionLow, cursor);
    KorvaneCommon::writeInt(m_reactions.reactionMedium, cursor);
    KorvaneCommon::writeInt(m_reactions.reactionHigh, cursor);
}

// When the payload ends partway, the fields read before that point keep their new values.
void CPolicyRecord::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    KorvaneCommon::readString(m_groupName, cursor, remaining);
    KorvaneCommon::readInt(m_groupId, cursor, remaining);
    KorvaneCommon::readString(m_groupSid, cursor, remaining);
    KorvaneCommon::readInt(m_reactions.reactionInfo, cursor, remaining);
    KorvaneCommon::readInt(m_reactions.reactionLow, cursor, remaining);
    KorvaneCommon::readInt(m_reactions.reactionMedium, cursor, remaining);
    KorvaneCommon::readInt(m_reactions.reactionHigh, cursor, remaining);
}

void CPolicyRecord::RaiseTo(const PolicyReactions& other) {
    // Each reaction is raised on its own: {1,3,0,2} raised to {2,1,0,5} gives {2,3,0,5}.
    m_reactions.reactionInfo = std::max(m_reactions.reactionInfo, other.reactionInfo);
    m_reactions.reactionLow = std::max(m_reactions.reactionLow, other.reactionLow);
    m_reactions.reactionMedium = std::max(m_reactions.reactionMedium, other.reactionMedium);
    m_reactions.reactionHigh = std::max(m_reactions.reactionHigh, other.reactionHigh);
}

CPolicyRecord CPolicyMerge::AllGroupsEntry(int32_t policyId, const PolicyReactions& reactions) {
    if (policyId == 1) return CPolicyRecord("Default", 0, "*", reactions);
    return CPolicyRecord("AllUsers", 1, "*", reactions);
}

void CPolicyMerge::Add(const CPolicyRecord& entry) {
    // The lookup is by exact byte-for-byte name, so names differing only in case are separate
    // groups.
    auto found = m_groups.find(entry.groupName());
    if (found == m_groups.end()) {
        m_groups.emplace(entry.groupName(), entry);
    } else {
        found->second.RaiseTo(entry.reactions());
    }
}

std::vector<CPolicyRecord> CPolicyMerge::Result() const {
    std::vector<CPolicyRecord> records;
    records.reserve(m_groups.size());
    // std::map iterates in key order, so the result does not depend on the order of the Add calls.
    for (const auto& [name, record] : m_groups) records.push_back(record);
    return records;
}

}  // namespace KorvaneConsole
