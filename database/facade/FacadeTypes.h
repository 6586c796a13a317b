// The values the database facade hands out: the cached preference row, the rows of the
// per-agent rule and policy queries, the agent modes, and the exception raised for an
// AgentId the agent cache does not hold. CDravenorDatabase re-exports each under its own
// name (CDravenorDatabase::Preferences, ...), which is how callers know them.
//
// Thread-safety: plain values, copied out of the facade; no sharing.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/DatabaseExceptions.h"

namespace KorvaneConsole::Facade {

KORVANE_EXCEPTION(CDatabaseInvalidAgentId, CDatabaseException, "Invalid Agent Id");

struct Preferences {
    bool IsServerTriggerEnabled = false;
    bool IsManualHeartbeat = false;
    bool IsManualMaxEventLatency = false;
    bool InitialHIPSStatus = false;
    bool InitialNIPSStatus = false;
    bool InitialFWStatus = false;
    int32_t InitialIPSOperatingMode = 0;
    int32_t InitialFWOperatingMode = 0;
    uint32_t HeartbeatFrequency = 0;
    uint32_t RecommendedHeartbeatFrequency = 0;
    uint32_t MaxEventLatency = 0;
    uint32_t RecommendedMaxEventLatency = 0;
    int32_t OSGroupRefreshRate = 0;
};

struct AgentApplication {
    int32_t isActive = 0;
    std::string application;
};

struct SeverityOverride {
    int32_t signatureId = 0;
    int32_t severityLevelId = 0;
};

struct ChangedSignatures {
    std::vector<int32_t> toSend;      // in query order, no repeats
    std::vector<int32_t> toWithdraw;  // in query order, no repeats, none also in toSend
};

struct RuleText {
    int32_t ruleId = 0;
    std::string text;
};

// The FirewallRule columns of one rule, in the rule file's order.
struct FirewallRuleRow {
    int32_t FirewallRuleID = 0;
    std::string RuleName;
    int64_t DefinitionDate = 0;  // seconds since 1970, 0 when NULL
    bool IsEnabled = false;
    int32_t AccessLevel = 0;
    int32_t Reaction = 0;
    int32_t Direction = 0;
    int32_t IPProtocol = 0;
    int32_t NonIPProtocol = 0;
    int32_t RemoteAddrType = 0;
    std::string RemoteIPAddr;
    int32_t LocalServiceType = 0;
    std::string LocalService;
    int32_t RemoteServiceType = 0;
    std::string RemoteService;
    std::string Process;
    int32_t RuleType = 0;
    int32_t TimeInterval = 0;
    bool IsLogEnabled = false;
};

struct NetworkSignatureSettings {
    std::vector<std::pair<int32_t, int32_t>> effectiveSeverities;  // (SignatureID, level)
    int32_t reactionInfo = 0;
    int32_t reactionLow = 0;
    int32_t reactionMedium = 0;
    int32_t reactionHigh = 0;
    std::set<int32_t> exceptedSignatures;
    std::map<int32_t, std::vector<std::string>> sourceExceptions;  // SignatureID -> values
};

// Agent modes as GetAgentModes reads them from the cached record.
struct AgentModes {
    int32_t IPSOpMode = 0;
    int32_t IPSRequestedOpMode = 0;
    int32_t FirewallOpMode = 0;
    int32_t FirewallRequestedOpMode = 0;
    bool NIPSStatus = false;
    bool NIPSRequestedStatus = false;
    bool FirewallStatus = false;
    bool FirewallRequestedStatus = false;
};

}  // namespace KorvaneConsole::Facade
