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
    std::lock_guard<std::mutex> lock(m_lock);
    // Names are stored in a column of m_maxLength characters: cut before testing.
    std::string name = computerName.substr(0, m_maxLength);
    if (m_names.count(UpperAscii(name)) != 0) {
        // Keep the ":<id>" suffix whole so the fallback name stays unique: the id is.
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, ":%d", agentId);
        std::string base = computerName;
        const size_t room = m_maxLength - std::min(m_maxLength, std::char_traits<char>::length(suffix));
        if (base.size() > room) base.resize(room);
        name = base + suffix;
    }
    m_names.insert(UpperAscii(name));
    return name;
}

bool CAgentNameSet::Insert(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_names.insert(UpperAscii(name)).second;
}

void CAgentNameSet::Remove(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_names.erase(UpperAscii(name));
}

bool CAgentNameSet::Contains(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_names.count(UpperAscii(name)) != 0;
}

size_t CAgentNameSet::size() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_names.size();
}

}  // namespace KorvaneConsole
