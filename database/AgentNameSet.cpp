#include "database/AgentNameSet.h"

#include <algorithm>
#include <cstdio>

namespace KorvaneConsole {

std::string CAgentNameSet::UpperAscii(const std::string& text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

std::string CAgentNameSet::Choose(const std::string& computerName, int32_t agentId) {
    KorvaneCommon::MutexLock lock(m_lock);
    // Names are stored in a column of m_maxLength characters: cut before testing.
    std::string name = computerName.substr(0, m_maxLength);
    // The suffix is kept whole and the computer name cut instead, so the fallback stays
    // unique by the id; "<name>:<id>" can itself be a computer name in use, and a further
    // "-<n>" then makes it unique.
    for (int32_t attempt = 1; m_names.count(UpperAscii(name)) != 0; ++attempt) {
        std::string suffix = ":" + std::to_string(agentId);
        if (attempt > 1) suffix += "-" + std::to_string(attempt);
        std::string base = computerName;
        const size_t room = m_maxLength - std::min(m_maxLength, suffix.size());
        if (base.size() > room) base.resize(room);
        name = base + suffix;
    }
    ++m_names[UpperAscii(name)];
    return name;
}

bool CAgentNameSet::Insert(const std::string& name) {
    KorvaneCommon::MutexLock lock(m_lock);
    return ++m_names[UpperAscii(name)] == 1;
}

void CAgentNameSet::Remove(const std::string& name) {
    KorvaneCommon::MutexLock lock(m_lock);
    auto found = m_names.find(UpperAscii(name));
    if (found != m_names.end() && --found->second == 0) m_names.erase(found);
}

bool CAgentNameSet::Contains(const std::string& name) {
    KorvaneCommon::MutexLock lock(m_lock);
    return m_names.count(UpperAscii(name)) != 0;
}

size_t CAgentNameSet::size() {
    KorvaneCommon::MutexLock lock(m_lock);
    return m_names.size();
}

}  // namespace KorvaneConsole
