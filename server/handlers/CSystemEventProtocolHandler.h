// System events (body type 102): an agent reports one status or error event with named
// text parameters; the handler writes it as a system event of that agent.
//
// Agents may report the codes 0 to 9 themselves. Any other code (taken unsigned, so a
// negative one too) is written as 50008 with the agent's code appended as the parameter
// "Original EventId", so that agents cannot forge the server's own event types. A
// request from AgentId 0 is refused with CInvalidAgentIdReceived after its body was read;
// a failure to write the event ends the request with an error reply.
//
// Thread-safety: request and handler are used by one worker thread for one request; the
// system-event writer synchronises itself.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ABody.h"
#include "common/CException.h"
#include "server/handlers/AProtocolHandler.h"

namespace KorvaneConsole {

struct SystemEventParameter {
    std::string name;
    std::string value;
};
uint32_t SerializedSize(const SystemEventParameter& parameter);
void Serialize(const SystemEventParameter& parameter, uint8_t*& cursor);
void Deserialize(SystemEventParameter& parameter, const uint8_t*& cursor, uint32_t& remaining);

class CSystemEventRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 102;

    CSystemEventRequest() : ABody(kBodyType) {}
    CSystemEventRequest(int32_t eventId, std::vector<SystemEventParameter> parameters)
        : ABody(kBodyType), m_eventId(eventId), m_parameters(std::move(parameters)) {}

    int32_t eventId() const { return m_eventId; }
    const std::vector<SystemEventParameter>& parameters() const { return m_parameters; }

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

private:
    int32_t m_eventId = 0;
    std::vector<SystemEventParameter> m_parameters;
};

class CSystemEventProtocolHandler : public AProtocolHandler {
public:
    static constexpr int32_t kHighestAgentEventType = 9;
    static constexpr int32_t kForeignEventType = 50008;

    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;
};

}  // namespace KorvaneConsole
