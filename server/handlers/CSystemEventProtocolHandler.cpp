/*
 * Defines the wire form of system event parameters and writes the one event an agent reports
 * through CSharedDatabase. The parameter pairs are copied in order into the details. An event id
 * outside 0 to kHighestAgentEventType is replaced by kForeignEventType, with the original id kept
 * as a detail. The OK reply follows the write only if the write returns.
 */
#include "server/handlers/CSystemEventProtocolHandler.h"

#include "common/CHeader.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "database/CSharedDatabase.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

// A parameter is two strings, name then value, with no other fields.
uint32_t SerializedSize(const SystemEventParameter& parameter) {
    return StringSize(parameter.name) + StringSize(parameter.value);
}

void Serialize(const SystemEventParameter& parameter, uint8_t*& cursor) {
    writeString(parameter.name, cursor);
    writeString(parameter.value, cursor);
}

void Deserialize(SystemEventParameter& parameter, const uint8_t*& cursor, uint32_t& remaining) {
    readString(parameter.name, cursor, remaining);
    readString(parameter.value, cursor, remaining);
}

// The payload is the event id as an int followed by the parameter array.
uint32_t CSystemEventRequest::PayloadSize() const {
    return kIntSize + ArraySize(m_parameters);
}

void CSystemEventRequest::Serialize(uint8_t*& cursor) const {
    writeInt(m_eventId, cursor);
    Serialize2(m_parameters, cursor);
}

void CSystemEventRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readInt(m_eventId, cursor, remaining);
    Deserialize2(m_parameters, cursor, remaining);
}

void CSystemEventProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CSystemEventRequest request;
    request.Recv(socket);
    if (header.agentId() == 0) {
        throw CInvalidAgentIdReceived(
            "CSystemEventProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    Details parameters;
    for (const SystemEventParameter& parameter : request.parameters())
        parameters.emplace_back(parameter.name, parameter.value);
    int32_t eventType = request.eventId();
    // The unsigned cast catches negatives too: -1 becomes 4294967295 and is replaced. An id of 9
    // passes, while 10 becomes 50008.
    if (static_cast<uint32_t>(eventType) > kHighestAgentEventType) {
        // This is appended after the agent's own parameters, so it is always the last detail.
        parameters.emplace_back("Original EventId", std::to_string(eventType));
        eventType = kForeignEventType;
    }
    CSharedDatabase::WriteSystemEvent(eventType, "Agent Server", header.agentId(), parameters);
    SendOKResponse(socket, header);
}

}  // namespace KorvaneConsole
