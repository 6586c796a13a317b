/*
 * Serves the rule-file download. After reading the empty request and rejecting AgentId 0, it
 * builds a CTclFilesResponse that starts with the generated server-description file, marks it
 * complete when the stored LastRulesUID is 0, and lets the facade add the agent's rule files.
 * Before the files are filled in, the handler stamps RulesSentTime and takes the pending
 * RulesState. If building or sending fails, RaiseRulesState puts back what was taken without
 * lowering a higher value the poller stored meanwhile.
 */
#include "server/handlers/CCustomRuleFilesProtocolHandler.h"

#include <memory>

#include "common/CConfiguration.h"
#include "common/CHeader.h"
#include "common/CTclFilesResponse.h"
#include "common/Exceptions.h"
#include "common/SocketExceptions.h"
#include "database/CDravenorDatabase.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

// Gives back a rules notification the failed download had taken. The poller may have
// notified again meanwhile: a reset (2) outranks new rules (1), so the stronger one stays.
void RaiseRulesState(std::atomic<int32_t>& state, int32_t taken) {
    // Example: with taken 1 and current 0 the state becomes 1, and with current 2 it stays 2.
    // compare_exchange_weak reloads current on failure, so the loop retries until it stores taken
    // or finds a value at least as high.
    int32_t current = state.load();
    while (current < taken && !state.compare_exchange_weak(current, taken)) {
    }
}

}  // namespace

void CTclFilesRequest::CheckMessageSize(uint32_t size) const {
    if (size != 0)
        throw CSocketRecvException("CTclFilesRequest::CheckMessageSize: wrong message size", int32_t(size));
}

std::string CCustomRuleFilesProtocolHandler::ServerDescription(const std::string& consoleVersion) {
    // Four newline-terminated set lines, of which only the version line varies.
    return "set Mgmt_Server_Expanded_Details 1\n"
           "set Mgmt_Server_Expanded_Trigger 1\n"
           "set Mgmt_Server_Firewall_Support 1\n"
           "set Mgmt_Server_Version " +
           consoleVersion + "\n";
}

void CCustomRuleFilesProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CTclFilesRequest request;
    request.Recv(socket);
    if (header.agentId() == 0) {
        throw CInvalidAgentIdReceived(
            "CCustomRuleFilesProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    CDravenorDatabase& facade = m_context.Facade();
    CAgentHandle agent = facade.GetAgent(header.agentId());
    CTclFilesResponse files(CTclFilesResponse::kBodyType, agent.record().GetLong("LastRulesUID") == 0);
    files.AddFile(std::make_unique<CTclMemoryFile>(
        kServerFileName, ServerDescription(m_context.Configuration().ConsoleVersion())));

    // The sent time first: a status reply built meanwhile keeps announcing the rules.
    CAgentCacheEntry& entry = agent.entry();
    entry.RulesSentTime.store(static_cast<int32_t>(m_context.Now()));
    // exchange(0) reads the pending notification and clears it in one atomic step, so a poller
    // update made after this point is not lost.
    const int32_t taken = entry.RulesState.exchange(0);
    try {
        facade.GetRuleFiles(header.agentId(), header.agentPackageType(), files);
        CHeader(header, CTclFilesResponse::kBodyType).Send(socket);
        files.Send(socket);
    } catch (...) {
        RaiseRulesState(entry.RulesState, taken);
        throw;
    }
}

}  // namespace KorvaneConsole
