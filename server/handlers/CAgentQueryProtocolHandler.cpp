/*
 * Serves the agent status query once its body is read. It checks the package type, then either
 * merges a known agent's status (MergeStatus) or registers a new agent (Register), then builds and
 * sends the reply (Reply). A per-request Query carries the socket, header, request, resolved
 * address and agent handle between these steps. It also carries the flags they pass on: added,
 * deferred, triggerAnswered, and the list indicators cleared. HandleSession turns a CException
 * into an error reply, or into ending the connection once m_replyStarted is set.
 * CTerminationException passes through untouched.
 */
#include "server/handlers/CAgentQueryProtocolHandler.h"

#include <arpa/inet.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/CConfiguration.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SystemCalls.h"
#include "database/CDravenorDatabase.h"
#include "database/CSharedDatabase.h"
#include "server/session/ActiveSessionCount.h"
#include "server/tasks/CTriggerManager.h"
#include "server/tasks/CVersionManager.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kSource = "CAgentQueryProtocolHandler::HandleSession";
constexpr int32_t kInvalidPackageTypeError = 0xE005;
constexpr int32_t kMissingComputerNameError = 2;
// System event types written through WriteSystemEvent.
constexpr int32_t kVersionChangedEvent = 10;
constexpr int32_t kAgentAddedEvent = 50002;
constexpr int32_t kDisconnectedAgentCalledEvent = 50007;
// Package types from this one on report no address of their own: the connection's counts.
constexpr int32_t kPeerAddressPackageType = 20;
// Agents below this version have neither firewall nor network protection.
constexpr int32_t kFirewallVersion = 1500;
// Consecutive busy deferrals after which a query is answered in full anyway.
constexpr int32_t kMaxDeferrals = 3;

// Every event is written with the source "Agent Server" and the agent's id; parameters default to
// none.
void WriteSystemEvent(int32_t eventType, int32_t agentId, const Details& parameters = {}) {
    CSharedDatabase::WriteSystemEventNoExceptions(eventType, "Agent Server", agentId, parameters);
}

// Writes only when the column is NULL or holds another value. The NULL test comes first because a
// NULL read gives a default that could compare equal; for example, NULL against 0 would otherwise
// be skipped.
void SetLongIfDiffers(CAgentRecord& record, const char* column, int32_t value) {
    if (record.IsNull(column) || record.GetLong(column) != value) record.SetLong(column, value);
}

void SetBitIfDiffers(CAgentRecord& record, const char* column, bool value) {
    if (record.IsNull(column) || record.GetBit(column) != value) record.SetBit(column, value);
}

// Ends a connection whose request got no reply: the agent learns at once instead of
// waiting, and a reply cut short cannot be taken for the start of the next one.
void EndConnection(CSocket& socket) {
    // A secured socket's session is expired first, then both directions are shut down. shutdown
    // does not close the descriptor, so its owner still closes it.
    if (auto* secured = dynamic_cast<CSecuredSocket*>(&socket)) secured->ExpireSession();
    Sys().shutdown(socket.descriptor(), SHUT_RDWR);
}

}  // namespace

// Per-request state handed from Serve to MergeStatus or Register and then to Reply. It refers to
// the socket, header and request, so it must not outlive Serve.
struct CAgentQueryProtocolHandler::Query {
    Query(CSocket& s, const CHeader& h, const CAgentQueryRequest& r) : socket(s), header(h), request(r) {}

    CSocket& socket;
    const CHeader& header;
    const CAgentQueryRequest& request;
    // Kept in network order so it compares directly with the s_addr that inet_pton fills in
    // MergeStatus.
    uint32_t address = 0;  // network order
    CAgentHandle agent;
    bool added = false;
    bool deferred = false;
    bool triggerAnswered = false;
    // The list indicators this request cleared, to be set again when its reply fails.
    std::vector<std::atomic<bool>*> cleared;

    int32_t agentId() const { return agent.record().agentId(); }
    // Clears the indicator and says whether it was set; remembers that this request did it.
    bool Take(std::atomic<bool>& indicator) {
        // exchange reads and clears in one step. When two requests race for the same indicator,
        // only one of them sees it set and sends that list.
        if (!indicator.exchange(false)) return false;
        cleared.push_back(&indicator);
        return true;
    }
    void RestoreIndicators() {
        // Only indicators this request cleared are set again. Emptying the list makes a second
        // call do nothing.
        for (std::atomic<bool>* indicator : cleared) indicator->store(true);
        cleared.clear();
    }
};

void CAgentQueryProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CAgentQueryRequest request;
    // The body is read outside the try, so a failure while reading it goes to the caller without
    // an error reply.
    request.Recv(socket);
    try {
        Serve(socket, header, request);
    } catch (const CTerminationException&) {
        // Termination is rethrown before the general CException case, so a shutdown is never
        // turned into an error reply.
        throw;
    } catch (const CException& e) {
        // Before the reply, the agent is told what failed (a database that is down, say):
        // it learns the server is up. A reply cut short can only be ended with the connection.
        {
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail("Header info", header.Text());
            record.AddDetail("Resolution", m_replyStarted
                                               ? "Agent will receive no reply. The connection is closed."
                                               : "Agent will be notified of error");
        }
        // m_replyStarted becomes true just before the reply header is sent. Any failure in
        // validation, merge or registration therefore still gets an error reply.
        if (m_replyStarted) {
            EndConnection(socket);
        } else {
            SendError(socket, header, e.errorCode(), e.message());
        }
    }
}

void CAgentQueryProtocolHandler::Serve(CSocket& socket, const CHeader& header,
                                       const CAgentQueryRequest& request) {
    Query query(socket, header, request);
    // Package types 20 and above take the address the socket sees; lower types use the request's
    // IP field. For example, type 19 uses request.IP and type 20 uses socket.peerAddress().
    query.address = header.agentPackageType() >= kPeerAddressPackageType ? socket.peerAddress() : request.IP;

    CDravenorDatabase& facade = m_context.Facade();
    // An invalid package or install type ends the request with an error reply before any agent is
    // looked up or created.
    if (!facade.IsValidPackageType(header.agentPackageType(), header.installTypeId())) {
        {
            DiagnosticRecord record(SeverityDebug, "Invalid agent package type or install type", kSource);
            record.AddDetail("Header info", header.Text());
            record.AddDetail("IP", CSocket::DottedAddress(query.address));
            record.AddDetail("Resolution", "Agent message is ignored. Agent will receive an error reply.");
        }
        SendError(socket, header, kInvalidPackageTypeError,
                  "Agent package type " + std::to_string(header.agentPackageType()) + " or install type " +
                      std::to_string(header.installTypeId()) + " is invalid");
        return;
    }

    // AgentId 0 means the agent has no id yet. An unknown nonzero id is logged and leaves
    // query.agent empty, so it is registered like a new agent.
    if (header.agentId() != 0) {
        try {
            query.agent = facade.GetAgent(header.agentId());
        } catch (const CDravenorDatabase::CDatabaseInvalidAgentId& e) {
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail("AgentId", std::to_string(header.agentId()));
            record.AddDetail("ComputerName", request.ComputerName);
            record.AddDetail("IP", CSocket::DottedAddress(query.address));
            record.AddDetail("Resolution", "Agent will be assigned a new AgentId");
        }
    }
    // Register sends its own error reply when it refuses an agent, so Serve returns without
    // calling Reply.
    if (query.agent) {
        MergeStatus(query);
    } else if (!Register(query)) {
        return;
    }
    Reply(query);
}

// Writes the query's reported status into the cached record. UpdateAgentStatus is called only when
// the record reports itself modified.
void CAgentQueryProtocolHandler::MergeStatus(Query& query) {
    CDravenorDatabase& facade = m_context.Facade();
    const CAgentQueryRequest& request = query.request;
    CAgentCacheEntry& entry = query.agent.entry();
    CAgentRecord& record = query.agent.record();
    const int32_t agentId = query.agentId();
    const int64_t now = m_context.Now();

    // Answering clears the outstanding trigger whatever the query says about itself.
    const bool answered = m_context.Triggers().AgentAnswered(entry, agentId);
    query.triggerAnswered =
        answered && request.TriggeredQuery != 0 && facade.GetPreferences().IsServerTriggerEnabled;

    // ResendAll marks every list changed and resets the deferral count. deferred stays false, so
    // the reply carries all the lists.
    if (request.ResendAll) {
        entry.PoliciesChanged = true;
        entry.ExceptionsChanged = true;
        entry.SeverityLevelsChanged = true;
        entry.TrustedAppsChanged = true;
        entry.NetworkSignaturesChanged = true;
        entry.DeferralCount = 0;
    } else if (request.TriggeredQuery == 0 &&
               ActiveSessionCount::Get() > m_context.Configuration().ServerThreads() * 3 / 4) {
        // Reached for an untriggered query while active sessions exceed ServerThreads*3/4. With
        // integer division, 10 threads gives 7, so an 8th session counts as busy. With
        // kMaxDeferrals 3, counts 1 and 2 are deferred; the third query is answered in full and
        // the count resets to 0.
        if (++entry.DeferralCount < kMaxDeferrals) {
            query.deferred = true;
        } else {
            entry.DeferralCount = 0;
        }
    } else {
        // A triggered query or a quiet server resets the count, so only consecutive busy queries
        // add up to a full answer.
        entry.DeferralCount = 0;
    }

    // UpTime and LastConnectionTime are set on every query; the current time is narrowed to 32
    // bits.
    record.SetLong("UpTime", request.UpTime);
    record.SetLong("LastConnectionTime", static_cast<int32_t>(now));
    SetBitIfDiffers(record, "HIPSStatus", request.HIPSStatus != 0);
    // Checked against the state stored before this query, ahead of the requested-state handling
    // below that may change it.
    if (record.GetLong("AgentState") == 3) WriteSystemEvent(kDisconnectedAgentCalledEvent, agentId);
    // A requested state of 1 makes the stored AgentState 1, and 2 queues the agent as uninstalled
    // at the current time. Any other value changes nothing here.
    const int32_t requestedState = record.GetLong("RequestedAgentState");
    if (requestedState == 1) SetLongIfDiffers(record, "AgentState", 1);
    if (requestedState == 2) facade.QueueUninstalledAgent(agentId, now);
    SetLongIfDiffers(record, "IPSOpMode", request.IPSOpMode);

    const int32_t storedVersion = record.GetLong("VersionId");  // NULL reads as 0
    // A stored NULL and a reported 0 compare equal, so no event or change is written for them. A
    // reported 0 stores NULL.
    if (request.VersionId != storedVersion) {
        WriteSystemEvent(kVersionChangedEvent, agentId,
                         {{"Old version", std::to_string(storedVersion)},
                          {"New version", std::to_string(request.VersionId)}});
        if (request.VersionId == 0) {
            record.SetNull("VersionId");
        } else {
            record.SetLong("VersionId", request.VersionId);
        }
        // For example, version 1499 gets firewall and network protection turned off and firewall
        // mode 0; 1500 keeps what is stored.
        if (request.VersionId < kFirewallVersion) {
            SetBitIfDiffers(record, "IsFWNIPSEnabled", false);
            SetBitIfDiffers(record, "NIPSStatus", false);
            SetBitIfDiffers(record, "FirewallStatus", false);
            SetLongIfDiffers(record, "FirewallOpMode", 0);
        }
    }

    // A stored IP that inet_pton cannot parse is rewritten. A parsed one is rewritten only when it
    // differs from the query's address.
    in_addr stored{};
    if (inet_pton(AF_INET, record.GetString("IP").c_str(), &stored) != 1 || stored.s_addr != query.address)
        record.SetText("IP", CSocket::DottedAddress(query.address));
    SetLongIfDiffers(record, "UdpPort", request.UdpPort);
    // LastRulesUID is reset to 0 when RulesState is 2 or the agent reports a different rules UID.
    // The cast compares the stored signed value with the request's unsigned field. Reply then sees
    // 0 and announces new rules unless the query was deferred.
    if (entry.RulesState == 2 ||
        static_cast<uint32_t>(record.GetLong("LastRulesUID")) != request.LastRulesUID)
        SetLongIfDiffers(record, "LastRulesUID", 0);

    if (record.modified()) facade.UpdateAgentStatus(record);
}

bool CAgentQueryProtocolHandler::Register(Query& query) {
    const CAgentQueryRequest& request = query.request;
    if (request.ComputerName.empty()) {
        {
            DiagnosticRecord record(SeverityWarning, "New agent is missing ComputerName", kSource);
            record.AddDetail("Resolution",
                             "Agent will not be added to database. Agent will be notified of error");
        }
        SendError(query.socket, query.header, kMissingComputerNameError, "Computer name is missing");
        return false;
    }
    CDravenorDatabase& facade = m_context.Facade();
    try {
        // The new id comes from NextAgentId. The status fields come from the request, and the
        // package and install type from the header.
        query.agent =
            facade.AddAgent(facade.NextAgentId(), request.HIPSStatus, request.IPSOpMode, request.VersionId,
                            request.UpTime, query.address, request.ComputerName, request.UdpPort,
                            query.header.agentPackageType(), query.header.installTypeId());
    } catch (const CTerminationException&) {
        throw;
    } catch (const CException& e) {
        {
            DiagnosticRecord record(SeverityError, e, kSource);
            record.AddDetail("ComputerName", request.ComputerName);
            record.AddDetail("IP", CSocket::DottedAddress(query.address));
            record.AddDetail("Resolution",
                             "New agent will not be added to database. Agent will be notified of error");
        }
        // The agent receives the database failure's own code and message.
        SendError(query.socket, query.header, e.errorCode(), e.message());
        return false;
    }
    // added tells Reply to remove this agent if the reply fails, and to write the agent-added
    // event once the reply has been sent.
    query.added = true;
    return true;
}

void CAgentQueryProtocolHandler::Reply(Query& query) {
    CDravenorDatabase& facade = m_context.Facade();
    CAgentCacheEntry& entry = query.agent.entry();
    CAgentRecord& record = query.agent.record();
    const int32_t agentId = query.agentId();
    // Records whether notifications were marked informed. This decides whether lists are taken and
    // whether the notifications are deleted after sending.
    bool marked = false;

    try {
        CAgentQueryResponse reply;
        reply.NewVersionId =
            m_context.Versions().GetAgentVersion(agentId, record.GetLong("VersionDeployGroupId"),
                                                 query.request.VersionId, query.header.agentPackageType());
        const int32_t requestedState = record.GetLong("RequestedAgentState");
        // A requested state of 1 is sent as 0 unless HIPSRequestedStatus is set; other states pass
        // unchanged. For example, 1 with the bit clear gives 0, while 2 gives 2.
        reply.RequestedState =
            requestedState == 1 && !record.GetBit("HIPSRequestedStatus") ? 0 : requestedState;
        reply.IPSRequestedOpMode = record.GetLong("IPSRequestedOpMode");
        const CDravenorDatabase::Preferences preferences = facade.GetPreferences();
        reply.HeartbeatFrequency = static_cast<int32_t>(preferences.HeartbeatFrequency);
        reply.MaxEventLatency = static_cast<int32_t>(preferences.MaxEventLatency);
        reply.TriggerAnswered = query.triggerAnswered ? 1 : 0;

        // Notifications are marked only when the reply is not deferred and some list or the rules
        // state has changed. A deferred reply leaves every indicator set for the next query.
        if (!query.deferred &&
            (entry.PoliciesChanged || entry.ExceptionsChanged || entry.SeverityLevelsChanged ||
             entry.TrustedAppsChanged || entry.NetworkSignaturesChanged || entry.RulesState != 0)) {
            facade.MarkNotificationsInformed(agentId);
            marked = true;
        }
        if (marked) {
            // Each list is fetched only when its indicator was set and this request cleared it.
            // Take records it so a failed reply can set it again.
            if (query.Take(entry.PoliciesChanged)) {
                reply.Policies = facade.GetPolicies(agentId);
                reply.UpdateFlags |= CAgentQueryResponse::kPoliciesIncluded;
            }
            if (query.Take(entry.ExceptionsChanged)) {
                reply.Exceptions = facade.GetExceptions(agentId);
                reply.UpdateFlags |= CAgentQueryResponse::kExceptionsIncluded;
            }
            if (query.Take(entry.SeverityLevelsChanged)) {
                const int32_t signatureType = facade.SignatureTypeOf(query.header.agentPackageType());
                for (const auto& level : facade.GetSeverityLevels(agentId, signatureType))
                    reply.Severities.emplace_back(level.signatureId, level.severityLevelId);
                reply.UpdateFlags |= CAgentQueryResponse::kSeveritiesIncluded;
            }
            // Trusted applications and log-disabled signatures travel inside the Exceptions list,
            // so they set the same flag as exceptions.
            if (query.Take(entry.TrustedAppsChanged)) {
                for (CExceptionRecord& application : facade.GetTrustedApps(agentId))
                    reply.Exceptions.push_back(std::move(application));
                reply.UpdateFlags |= CAgentQueryResponse::kExceptionsIncluded;
            }
            if (query.Take(entry.NetworkSignaturesChanged)) {
                std::vector<int32_t> signatures = facade.GetLogDisabledSignatures(agentId);
                // An empty signature list adds no record but still sets the exceptions flag.
                if (!signatures.empty())
                    reply.Exceptions.push_back(
                        CExceptionRecord::LogDisabledSignatures(std::move(signatures)));
                reply.UpdateFlags |= CAgentQueryResponse::kExceptionsIncluded;
            }
        }
        // New rules are announced when the rules state or sent time is nonzero, or when
        // LastRulesUID is 0. This does not depend on marked; only deferral suppresses it.
        if (!query.deferred &&
            (entry.RulesState != 0 || entry.RulesSentTime != 0 || record.GetLong("LastRulesUID") == 0))
            reply.UpdateFlags |= CAgentQueryResponse::kNewRulesAvailable;

        CHeader replyHeader(query.header, CAgentQueryResponse::kBodyType);
        // For a new agent this is the id it was just given, which is how the agent learns it.
        replyHeader.setAgentId(agentId);
        // Set before the first byte goes out, so a failure during either Send counts as a reply
        // under way.
        m_replyStarted = true;
        replyHeader.Send(query.socket);
        reply.Send(query.socket);
    } catch (const CException&) {
        query.RestoreIndicators();
        // Only an agent added by this request is removed. A known agent's merged status stays
        // written.
        if (query.added) {
            query.agent.Release();  // removal takes the record exclusively
            facade.RemoveAgent(agentId, true);
        }
        throw;
    }

    // The reply is with the agent: a failure from here on must not undo its registration.
    if (marked) {
        // The notifications stay marked and the failure is only logged, since the reply is already
        // with the agent.
        try {
            facade.DeleteInformedNotifications(agentId);
        } catch (const CTerminationException&) {
            throw;
        } catch (const CException& e) {
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail("AgentId", std::to_string(agentId));
            record.AddDetail("Resolution", "The notifications are deleted after the agent's next reply.");
        }
    }
    // Written only after a successful reply, with the name and IP taken from the new record.
    if (query.added) {
        WriteSystemEvent(
            kAgentAddedEvent, agentId,
            {{"Agent name", record.GetString("AgentName")}, {"Agent IP", record.GetString("IP")}});
    }
}

}  // namespace KorvaneConsole
