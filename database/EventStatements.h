// The events agents report, as the facade stores them, and the SQL batches that store
// them: a security event with its named parameters (one SecurityEvent row, then one
// SecurityEventParameter row per value, chained through the new row identities), and a
// firewall event (one FirewallEvent row). Every text taken from an agent is placed
// between apostrophes with its own apostrophes doubled.
//
// Thread-safety: value types and pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace KorvaneConsole {

// A named value list of a security event; the flag says whether an exception may be
// built on it.
struct SecurityEventParameter {
    std::string name;
    std::vector<std::string> values;
    bool flag = false;
};

struct SecurityEventData {
    int32_t signatureId = 0;
    int32_t severityLevelId = 0;
    int32_t reactionTypeId = 0;
    int32_t operatingMode = 0;
    std::string osUserName;
    std::string processPath;  // full path of the process
    std::string incidentTime;
    std::vector<SecurityEventParameter> parameters;
    std::vector<int32_t> values;
};

// The numbered fields of a firewall event map, already read.
struct FirewallEventData {
    int32_t operatingMode = 0;    // key 1
    int32_t reaction = 0;         // key 2
    int32_t ipProtocol = 0;       // key 3
    int32_t nonIpProtocol = 0;    // key 4
    std::string localIpAddr;      // key 5
    std::string remoteIpAddr;     // key 6
    int32_t localService = 0;     // key 7
    int32_t remoteService = 0;    // key 8
    uint8_t direction = 0;        // key 9
    std::string processFullPath;  // key 12
    std::string incidentTime;     // key 14
    int32_t firewallRuleId = 0;   // key 15
};

namespace EventStatements {

// Cuts after the last "/" or, when there is none, after the last "\": the part up to and
// including the separator is the path, the rest the name. No separator: empty path.
void SplitProcessPath(const std::string& fullPath, std::string& processPath, std::string& processName);

// Whether a "source" parameter names the remote address for this rule class (web and
// network classes) rather than being an ordinary parameter.
bool SourceIsRemoteAddress(const std::string& ruleClassName);

std::string SecurityEventBatch(int32_t agentId, const SecurityEventData& event);
std::string FirewallEventStatement(int32_t agentId, const FirewallEventData& event);

}  // namespace EventStatements

}  // namespace KorvaneConsole
