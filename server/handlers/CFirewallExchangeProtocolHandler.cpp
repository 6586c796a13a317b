/*
 * Serves one firewall or network-protection request per handler, with the body type given at
 * construction choosing the path. HandleSession reads the data-map body, rejects AgentId 0,
 * fetches the agent handle and dispatches to the status exchange (114), event storage (115), the
 * mode, rule and signature queries (116 to 118) or the protection switch (121). The anonymous
 * helpers turn facade rows into arrays of KorDataMap entries, shared by the 213 reply and the 215
 * and 216 replies. ExchangeStatus takes the cache entry's change indicators with exchange(false),
 * gives them back if the reply fails, and stores the reported state only after the reply is out.
 */
#include "server/handlers/CFirewallExchangeProtocolHandler.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/CDataMapBody.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProtocolExceptions.h"
#include "database/CDravenorDatabase.h"
#include "server/handlers/CAgentRecordEdit.h"
#include "server/tasks/CTriggerManager.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

using FirewallRuleRow = CDravenorDatabase::FirewallRuleRow;
using NetworkSignatureSettings = CDravenorDatabase::NetworkSignatureSettings;

constexpr const char* kSource = "CFirewallExchangeProtocolHandler::HandleSession";

// The change indicators of the 213 reply, under keys 81 to 84 of its nested map.
using Indicator = std::atomic<bool> CAgentCacheEntry::*;
// Order matters: index i becomes reply key 81 + i, and ExchangeStatus reads taken[0] to taken[3]
// by position as rules, firewall mode, IPS mode and severities.
constexpr Indicator kIndicators[] = {
    &CAgentCacheEntry::FirewallRulesChanged,
    &CAgentCacheEntry::FirewallModeChanged,
    &CAgentCacheEntry::IPSModeChanged,
    &CAgentCacheEntry::NetworkSeveritiesChanged,
};
constexpr uint16_t kFirstIndicatorKey = 81;

// A request without a map has none of the fields a handler asks for.
const KorDataMap& FieldsOf(const CDataMapRequest& request) {
    // A function-local static: one empty map, built on first use and returned by reference, so
    // each getter on it reports its key as missing.
    static const KorDataMap kNoFields;
    return request.map() ? *request.map() : kNoFields;
}

void SendData(CSocket& socket, const CHeader& request, int32_t replyBodyType, DataValue& value) {
    CDataMapResponse body(replyBodyType, &value);
    CHeader(request, replyBodyType).Send(socket);
    body.Send(socket);
}

void SendOk(CSocket& socket, const CHeader& request) {
    CHeader(request, COKResponse::kBodyType).Send(socket);
    COKResponse().Send(socket);
}

// Seconds the rule still holds, or none once it has run out. TimeInterval is hhmm; a rule
// of RuleType 1 counts from its DefinitionDate (a date ahead of the server's clock counts
// as now, so the rule never outlives its interval).
std::optional<int32_t> RuleLifetime(const FirewallRuleRow& rule, int64_t now) {
    // Example: TimeInterval 130 means 1 hour 30 minutes, so 1*3600 + 30*60 = 5400 seconds. A
    // RuleType 1 rule defined 6000 seconds ago gives -600 and is dropped. int64 keeps the
    // arithmetic from overflowing before the clamp to int32.
    int64_t seconds = int64_t{rule.TimeInterval / 100} * 3600 + int64_t{rule.TimeInterval % 100} * 60;
    if (rule.RuleType == 1) seconds -= std::max<int64_t>(0, now - rule.DefinitionDate);
    if (seconds < 0) return std::nullopt;
    return static_cast<int32_t>(std::min<int64_t>(seconds, std::numeric_limits<int32_t>::max()));
}

std::unique_ptr<ArrayValue> FirewallRuleEntries(const std::vector<FirewallRuleRow>& rules, int64_t now) {
    auto entries = std::make_unique<ArrayValue>();
    for (const FirewallRuleRow& rule : rules) {
        if (rule.FirewallRuleID == 1) continue;  // rule 1 stays on the server
        const std::optional<int32_t> lifetime = RuleLifetime(rule, now);
        // Expired rules are left out of the array rather than sent with a zero lifetime, although
        // a lifetime of exactly 0 is still sent.
        if (!lifetime) continue;
        auto entry = std::make_unique<KorDataMap>();
        entry->setInt32(15, rule.FirewallRuleID);
        entry->setBool(10, rule.Reaction == 2 || rule.Reaction == 4);
        entry->setInt32(23, rule.Direction);
        entry->setInt32(3, rule.IPProtocol);
        entry->setInt32(25, rule.RemoteAddrType);
        entry->setString(26, rule.RemoteIPAddr);
        entry->setInt32(28, rule.RemoteServiceType);
        entry->setString(29, rule.RemoteService);
        entry->setInt32(30, rule.LocalServiceType);
        entry->setString(31, rule.LocalService);
        entry->setInt32(35, rule.RuleType);
        entry->setString(33, rule.Process);
        entry->setInt32(45, *lifetime);
        entry->setBool(43, rule.IsLogEnabled);
        entry->setInt32(4, rule.NonIPProtocol);
        entries->add(std::move(entry));
    }
    return entries;
}

// The policy's reaction for a severity level; 1 for level 0 (the signature is off) and
// for a level no policy reaction exists for.
int32_t ReactionFor(const NetworkSignatureSettings& settings, int32_t severity) {
    switch (severity) {
        case 1:
            return settings.reactionInfo;
        case 2:
            return settings.reactionLow;
        case 3:
            return settings.reactionMedium;
        case 4:
            return settings.reactionHigh;
        default:
            return 1;
    }
}

std::unique_ptr<ArrayValue> NetworkSignatureEntries(const NetworkSignatureSettings& settings) {
    auto entries = std::make_unique<ArrayValue>();
    // One entry per signature in effectiveSeverities, so source exceptions for signatures not
    // listed there are never sent.
    for (const auto& [signatureId, severity] : settings.effectiveSeverities) {
        std::string sources;  // the source exception values, comma-separated
        if (const auto found = settings.sourceExceptions.find(signatureId);
            found != settings.sourceExceptions.end()) {
            // Example: values a and b give "a,b", and a signature with no source exceptions gets
            // an empty string.
            for (const std::string& value : found->second) sources += (sources.empty() ? "" : ",") + value;
        }
        auto entry = std::make_unique<KorDataMap>();
        entry->setInt32(71, signatureId);
        entry->setInt32(74, severity);
        entry->setInt32(2, ReactionFor(settings, severity));
        // A severity-0 signature is sent with reaction 1 and with key 73 false, whatever its
        // exceptions.
        entry->setBool(73, severity != 0 && settings.exceptedSignatures.count(signatureId) == 0);
        entry->setString(75, sources);
        entries->add(std::move(entry));
    }
    return entries;
}

}  // namespace

void CFirewallExchangeProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    // The body type comes from the header, and the body is read before any check so that a refused
    // request is fully consumed.
    CDataMapRequest request(header.bodyType());
    request.Recv(socket);
    // Before the look-up: AgentId 0 is an unregistered agent, not a database failure.
    if (header.agentId() == 0) {
        throw CInvalidAgentIdReceived(
            "CConfigAckProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    const int32_t agentId = header.agentId();
    CDravenorDatabase& facade = m_context.Facade();
    // The handle is fetched for every body type, though only 114 and 121 use it.
    CAgentHandle agent = facade.GetAgent(agentId);

    // m_bodyType, not header.bodyType(), chooses the branch; a handler built for a type it does
    // not serve reads the body and then throws CIllegalBodyType.
    switch (m_bodyType) {
        case 114:
            ExchangeStatus(socket, header, DecodeStatus(request), agent);
            return;
        case 115:
            // Events are stored in array order before the OK reply, so COKResponse follows only a
            // batch whose every write returned.
            StoreFirewallEvents(DecodeFirewallEvents(request), agentId);
            SendOk(socket, header);
            return;
        case 116: {
            KorDataMap modes;
            facade.GetAgentModes(agentId, modes);
            SendData(socket, header, 214, modes);
            return;
        }
        case 117:
            // Now() feeds RuleLifetime, so the lifetimes in 215 are the seconds remaining at reply
            // time.
            SendData(socket, header, 215,
                     *FirewallRuleEntries(facade.GetFirewallRules(agentId), m_context.Now()));
            return;
        case 118:
            SendData(socket, header, 216,
                     *NetworkSignatureEntries(facade.GetNetworkSignatureSettings(agentId)));
            return;
        case 121:
            SetProtectionEnabled(DecodeProtectionEnabled(request), agent);
            SendOk(socket, header);
            return;
        default:
            throw CIllegalBodyType("CFirewallExchangeProtocolHandler: created for body type " +
                                       std::to_string(m_bodyType) + ", which it does not serve",
                                   0);
    }
}

CFirewallExchangeProtocolHandler::ReportedStatus CFirewallExchangeProtocolHandler::DecodeStatus(
    const CDataMapRequest& request) {
    const KorDataMap& fields = FieldsOf(request);
    // A missing key 61, 63, 65 or 67 throws before the handler touches the cache entry or the
    // record.
    return ReportedStatus{fields.getInt32(61), fields.getInt32(63), fields.getBool(65), fields.getBool(67)};
}

std::vector<FirewallEventData> CFirewallExchangeProtocolHandler::DecodeFirewallEvents(
    const CDataMapRequest& request) {
    std::vector<FirewallEventData> batch;
    const DataValue* events = request.value();
    if (events == nullptr) return batch;
    const auto* array = dynamic_cast<const ArrayValue*>(events);
    if (array == nullptr)
        throw CProtocolException(std::string(kSource) + ": firewall events are not an array", 0);
    // Each element is converted before the function returns, so one bad element discards the whole
    // batch.
    for (const auto& element : *array) {
        const auto* event = dynamic_cast<const KorDataMap*>(element.get());
        if (event == nullptr)
            throw CProtocolException(std::string(kSource) + ": a firewall event is not a map", 0);
        batch.push_back(CDravenorDatabase::FirewallEventFromMap(*event));
    }
    return batch;
}

bool CFirewallExchangeProtocolHandler::DecodeProtectionEnabled(const CDataMapRequest& request) {
    return FieldsOf(request).getBool(104);
}

void CFirewallExchangeProtocolHandler::ExchangeStatus(CSocket& socket, const CHeader& header,
                                                      const ReportedStatus& reported, CAgentHandle& agent) {
    const auto [ipsOpMode, firewallOpMode, nipsStatus, firewallStatus] = reported;

    CAgentCacheEntry& entry = agent.entry();
    CAgentRecord& record = agent.record();
    CDravenorDatabase& facade = m_context.Facade();
    // AgentAnswered runs before the reply is built, so it has already run even when the reply
    // later fails.
    m_context.Triggers().AgentAnswered(entry, header.agentId());
    // A reported mode that differs from the requested one sets an indicator so the reply re-sends
    // the settings. For example, requested IPS mode 2 with reported 1 sets IPSModeChanged, which
    // puts the signature settings under 94.
    if (record.GetLong("IPSRequestedOpMode") != ipsOpMode ||
        record.GetBit("NIPSRequestedStatus") != nipsStatus)
        entry.IPSModeChanged.store(true);
    if (record.GetLong("FirewallRequestedOpMode") != firewallOpMode ||
        record.GetBit("FirewallRequestedStatus") != firewallStatus)
        entry.FirewallModeChanged.store(true);

    bool taken[std::size(kIndicators)];
    // Taken after the comparisons above, so indicators they just set are included in this reply.
    // exchange(false) clears each one atomically, so a flag the poller sets after this waits for
    // the next exchange.
    for (size_t i = 0; i < std::size(kIndicators); ++i) taken[i] = (entry.*kIndicators[i]).exchange(false);
    try {
        KorDataMap reply;
        auto changes = std::make_unique<KorDataMap>();
        for (size_t i = 0; i < std::size(kIndicators); ++i)
            changes->setBool(static_cast<uint16_t>(kFirstIndicatorKey + i), taken[i]);
        reply.setData(91, std::move(changes));
        auto modes = std::make_unique<KorDataMap>();
        facade.GetAgentModes(header.agentId(), *modes);
        reply.setData(92, std::move(modes));
        const bool rulesChanged = taken[0], firewallModeChanged = taken[1];
        const bool ipsModeChanged = taken[2], severitiesChanged = taken[3];
        // Rules are sent when either rules or firewall mode changed, and signature settings when
        // IPS mode or severities changed. For example, only 84 set gives key 94 and no key 93.
        if (rulesChanged || firewallModeChanged)
            reply.setData(93,
                          FirewallRuleEntries(facade.GetFirewallRules(header.agentId()), m_context.Now()));
        if (ipsModeChanged || severitiesChanged)
            reply.setData(94, NetworkSignatureEntries(facade.GetNetworkSignatureSettings(header.agentId())));
        SendData(socket, header, 213, reply);
    } catch (...) {
        // Only indicators this call took are set back to true; ones it found false are left alone,
        // so a value the poller set is not overwritten with false.
        for (size_t i = 0; i < std::size(kIndicators); ++i) {
            if (taken[i]) (entry.*kIndicators[i]).store(true);
        }
        throw;
    }

    // The reported state is written only after the reply is sent, and the requested columns are
    // not changed here.
    CAgentRecordEdit edit(record);
    edit.SetBit("NIPSStatus", nipsStatus);
    edit.SetBit("FirewallStatus", firewallStatus);
    edit.SetLong("FirewallOpMode", firewallOpMode);
    try {
        edit.Write(facade);
    } catch (const CException& failure) {
        // The reply is out: an error reply now would answer a request the agent never sent.
        DiagnosticRecord log(SeverityError, failure, kSource);
        log.AddDetail("AgentId", std::to_string(header.agentId()));
        log.AddDetail("Resolution", "The agent's reported state is stored at its next exchange.");
    }
}

void CFirewallExchangeProtocolHandler::StoreFirewallEvents(const std::vector<FirewallEventData>& batch,
                                                           int32_t agentId) {
    CDravenorDatabase& facade = m_context.Facade();
    // Writes one event per call in batch order, and an exception stops at the failing event.
    for (const FirewallEventData& event : batch) facade.WriteFirewallEvent(agentId, event);
}

void CFirewallExchangeProtocolHandler::SetProtectionEnabled(bool enabled, CAgentHandle& agent) {
    CAgentRecordEdit edit(agent.record());
    edit.SetBit("IsFWNIPSEnabled", enabled);
    // Disabling also zeroes the reported status bits and the firewall mode, while enabling leaves
    // them for the next 114 exchange to write.
    if (!enabled) {
        edit.SetBit("NIPSStatus", false);
        edit.SetBit("FirewallStatus", false);
        edit.SetLong("FirewallOpMode", 0);
    }
    CDravenorDatabase& facade = m_context.Facade();
    edit.Write(facade);
    // Runs after the write, so the re-read cache entry sees the new IsFWNIPSEnabled.
    facade.SyncCache(agent.entry());
}

}  // namespace KorvaneConsole
