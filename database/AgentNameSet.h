// CAgentNameSet: the agent names in use, compared without regard to the case of the
// ASCII letters, and the rule that gives a new agent its name: its computer name, or,
// when that name is taken, "<computer name>:<AgentId>" (at most 100 characters, or the
// width of the column that stores the name when that is less); when that too is taken
// (a computer may be called "PC:5"), "<computer name>:<AgentId>-2", "-3" and so on.
// A name counts its holders: rows stored before names were unique may share one, and it
// stays in use until the last of them lets it go.
//
// Thread-safety: every operation may be called from any thread; the set is guarded by
// m_lock. Choose tests and inserts under one hold, so two agents registering at the
// same moment with the same computer name never share a name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class CAgentNameSet {
public:
    static constexpr size_t kMaxNameLength = 100;

    // Names are cut at maxLength characters (the width of the column that stores them).
    explicit CAgentNameSet(size_t maxLength = kMaxNameLength) : m_maxLength(maxLength) {}

    // The text with the letters a to z raised to upper case, other bytes unchanged.
    static std::string UpperAscii(const std::string& text);

    // Picks the name of a new agent and records it as in use.
    std::string Choose(const std::string& computerName, int32_t agentId);
    // Records a name loaded from the database. False when it was already in use.
    bool Insert(const std::string& name);
    void Remove(const std::string& name);
    bool Contains(const std::string& name);
    size_t size();

    size_t maxLength() const { return m_maxLength; }

private:
    const size_t m_maxLength;
    KorvaneCommon::Mutex m_lock;
    std::map<std::string, int32_t> m_names GUARDED_BY(m_lock);  // upper-cased name -> holders
};

}  // namespace KorvaneConsole
