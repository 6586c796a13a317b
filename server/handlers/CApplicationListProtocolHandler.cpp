/*
 * Defines the wire form of an application entry and of the application-list request. It also
 * defines the handler that stores the received list for the header's AgentId and then acknowledges
 * it.
 */
#include "server/handlers/CApplicationListProtocolHandler.h"

#include "common/CHeader.h"
#include "common/Serialization.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {

uint32_t Facade::SerializedSize(const AgentApplication& application) {
    // An entry's size is its encoded text plus one integer for the active flag.
    return StringSize(application.application) + kIntSize;
}

void Facade::Serialize(const AgentApplication& application, uint8_t*& cursor) {
    writeString(application.application, cursor);
    writeInt(application.isActive, cursor);
}

void Facade::Deserialize(AgentApplication& application, const uint8_t*& cursor, uint32_t& remaining) {
    readString(application.application, cursor, remaining);
    // The flag is read as a full integer and narrowed to its low byte; for example, 257 is stored
    // as 1.
    int32_t isActive = 0;
    readInt(isActive, cursor, remaining);
    application.isActive = static_cast<uint8_t>(isActive);
}

uint32_t CApplicationListRequest::PayloadSize() const {
    return ArraySize(m_applications);
}

void CApplicationListRequest::Serialize(uint8_t*& cursor) const {
    Serialize2(m_applications, cursor);
}

void CApplicationListRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    Deserialize2(m_applications, cursor, remaining);
}

void CApplicationListProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CApplicationListRequest request;
    request.Recv(socket);
    if (header.agentId() != 0)
        m_context.Facade().SetAgentApplications(header.agentId(), request.applications());
    SendOKResponse(socket, header);
}

}  // namespace KorvaneConsole
