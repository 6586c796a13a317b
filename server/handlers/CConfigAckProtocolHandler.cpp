/*
 * Reads the 8-byte acknowledgement body, rejects AgentId 0 and then branches on the kind. Kind 2
 * gets the capability reply, other kinds except 0 get error 1, and kind 0 records the acknowledged
 * rule set on the agent's record and answers with COKResponse. AcknowledgeRules works on the agent
 * handle from the facade: it compares against the stored LastRulesUID, writes both columns through
 * a CAgentRecordEdit, and then clears the cache entry's RulesSentTime only if no newer download
 * has restamped it.
 */
#include "server/handlers/CConfigAckProtocolHandler.h"

#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"
#include "database/CDravenorDatabase.h"
#include "server/handlers/CAgentRecordEdit.h"
#include "server/handlers/CCapabilityProtocolHandler.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

// Field order matches Deserialize and the 8 bytes that CheckMessageSize demands: the uint32 first,
// then the int32.
void CConfigAckRequest::Serialize(uint8_t*& cursor) const {
    writeUInt(m_lastRulesUid, cursor);
    writeInt(m_ackKind, cursor);
}

void CConfigAckRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readUInt(m_lastRulesUid, cursor, remaining);
    readInt(m_ackKind, cursor, remaining);
}

void CConfigAckRequest::CheckMessageSize(uint32_t size) const {
    if (size != 8) {
        throw CSocketRecvException("CConfigAckRequest::CheckMessageSize: wrong size for message",
                                   int32_t(size));
    }
}

void CConfigAckProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CConfigAckRequest request;
    // The body is read before the AgentId check, so a refused request has still been consumed from
    // the stream.
    request.Recv(socket);
    if (header.agentId() == 0) {
        throw CInvalidAgentIdReceived(
            "CConfigAckProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    if (request.ackKind() == CConfigAckRequest::kAskCapabilities) {
        CCapabilityProtocolHandler::SendCapabilities(socket, header, m_context);
        return;
    }
    if (request.ackKind() != CConfigAckRequest::kAckRules) {
        SendError(socket, header, 1, "Support only Ack of Rules for now");
        return;
    }
    AcknowledgeRules(header.agentId(), request.lastRulesUid());
    CHeader(header, COKResponse::kBodyType).Send(socket);
    COKResponse().Send(socket);
}

void CConfigAckProtocolHandler::AcknowledgeRules(int32_t agentId, uint32_t lastRulesUid) {
    CDravenorDatabase& facade = m_context.Facade();
    CAgentHandle agent = facade.GetAgent(agentId);
    CAgentRecord& record = agent.record();
    // The column holds the identifier's bits as a signed number.
    const auto acknowledged = static_cast<int32_t>(lastRulesUid);
    // Acknowledging the set already stored changes nothing, RulesSentTime included.
    if (acknowledged == record.GetLong("LastRulesUID")) return;

    // One reading serves both columns and the clearing below.
    const int32_t sentTime = agent->RulesSentTime.load();
    CAgentRecordEdit edit(record);
    // Example: sentTime 0 stores LastRulesUID 0 and ConfigModifiedOn 0, while sentTime 1700 stores
    // the acknowledged identifier and 1700.
    edit.SetLong("LastRulesUID", sentTime != 0 ? acknowledged : 0);
    edit.SetLong("ConfigModifiedOn", sentTime);
    edit.Write(facade);
    // A download that started since then keeps its own time.
    int32_t expected = sentTime;
    agent->RulesSentTime.compare_exchange_strong(expected, 0);
}

}  // namespace KorvaneConsole
