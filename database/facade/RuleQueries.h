// CRuleQueries: the per-agent rule and policy queries of the facade: policies,
// exceptions, trusted applications, severity overrides, log-disabled signatures,
// signatures to send or withdraw, rule texts, firewall rules and network-signature
// settings. Each opens its own session; nothing is cached, and nothing here reads the
// agent cache: what a query needs of the agent's record, the caller passes in.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <vector>

#include "common/ExceptionRecord.h"
#include "common/PolicyRecord.h"
#include "database/facade/FacadeContext.h"
#include "database/facade/FacadeTypes.h"

namespace KorvaneConsole {

class CRuleQueries {
public:
    explicit CRuleQueries(CFacadeContext& context) : m_context(context) {}

    std::vector<CPolicyRecord> Policies(int32_t agentId);
    std::vector<CExceptionRecord> Exceptions(int32_t agentId);
    std::vector<CExceptionRecord> TrustedApps(int32_t agentId);
    std::vector<Facade::SeverityOverride> SeverityLevels(int32_t agentId, int32_t signatureTypeId);
    std::vector<int32_t> LogDisabledSignatures(int32_t agentId);
    // The signatures changed since the agent's last rule set (its LastRulesUID and
    // ConfigModifiedOn); with lastRulesUid 0 every assigned signature is sent and none
    // withdrawn.
    Facade::ChangedSignatures ChangedSignatures(int32_t agentId, int32_t signatureTypeId,
                                                int32_t lastRulesUid, time_t configModifiedOn);
    std::vector<Facade::RuleText> RuleTexts(int32_t signatureId);
    std::vector<Facade::FirewallRuleRow> FirewallRules(int32_t agentId);
    Facade::NetworkSignatureSettings NetworkSignatureSettings(int32_t agentId);

private:
    CFacadeContext& m_context;
};

}  // namespace KorvaneConsole
