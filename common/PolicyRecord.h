// CPolicyRecord: the reactions an agent applies to the users of one operating-system
// group (the status reply carries one record per group; the agent side reads it back),
// and CPolicyMerge, which folds
// the policies of all the agent's groups into one record per group name, keeping for
// each of the four reactions separately the highest value any policy gives.
//
// Wire form: group name (string), group id (int32), group SID (string), ReactionInfo,
// ReactionLow, ReactionMedium, ReactionHigh (int32 each); 28 bytes plus both string
// lengths.
//
// Thread-safety: value types; a merge object belongs to one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace KorvaneConsole {

struct PolicyReactions {
    int32_t reactionInfo = 0;
    int32_t reactionLow = 0;
    int32_t reactionMedium = 0;
    int32_t reactionHigh = 0;
};

class CPolicyRecord {
public:
    CPolicyRecord() = default;
    CPolicyRecord(std::string groupName, int32_t groupId, std::string groupSid, PolicyReactions reactions)
        : m_groupName(std::move(groupName)),
          m_groupId(groupId),
          m_groupSid(std::move(groupSid)),
          m_reactions(reactions) {}

    uint32_t size() const { return 28 + static_cast<uint32_t>(m_groupName.size() + m_groupSid.size()); }
    void Serialize(uint8_t*& cursor) const;
    // Reads the wire form; CSocketRecvException when the payload ends inside it.
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining);

    const std::string& groupName() const { return m_groupName; }
    int32_t groupId() const { return m_groupId; }
    const std::string& groupSid() const { return m_groupSid; }
    const PolicyReactions& reactions() const { return m_reactions; }
    // Raises each reaction to the other's when that is higher.
    void RaiseTo(const PolicyReactions& other);

private:
    std::string m_groupName;
    int32_t m_groupId = 0;
    std::string m_groupSid;
    PolicyReactions m_reactions;
};

class CPolicyMerge {
public:
    // Group entry of a policy that covers all users: "Default" (id 0) for policy 1,
    // "AllUsers" (id 1) for any other; SID "*" in both cases.
    static CPolicyRecord AllGroupsEntry(int32_t policyId, const PolicyReactions& reactions);

    // A new group name is taken as it is; a known one keeps the per-reaction maximum
    // (its id and SID stay those of the first entry).
    void Add(const CPolicyRecord& entry);
    // The merged records in ascending byte order of the group names.
    std::vector<CPolicyRecord> Result() const;

private:
    std::map<std::string, CPolicyRecord> m_groups;
};

}  // namespace KorvaneConsole
