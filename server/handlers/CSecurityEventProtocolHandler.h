// Security events (body type 101): the request an agent sends with the detections of its
// signatures, and the handler that stores them.
//
// CSecurityEventRequest is an array of security event records, each with its named
// parameters and numeric values; it may be up to 131072 bytes (not the default limit).
// The handler stores every event through the facade, one transaction per event. An event
// whose IncidentTime holds anything but digits, blanks, '-' and ':' is not stored (the
// text goes into SQL unquoted); the skipped events of a request are named in one Error
// record and the others are stored all the same. An event the database refuses for an
// integrity violation (an unknown SignatureId) is logged as a Warning and skipped; any
// other failure ends the request without a reply, the events stored before it staying
// stored. A request from AgentId 0 is refused with CInvalidAgentIdReceived after its body
// was read.
//
// Thread-safety: request and handler are used by one worker thread for one request; the
// facade synchronises itself.
#pragma once

#include <cstdint>
#include <vector>

#include "common/ABody.h"
#include "database/EventStatements.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

// Wire forms of the records (found by the array helpers through the record types).
uint32_t SerializedSize(const SecurityEventParameter& parameter);
void Serialize(const SecurityEventParameter& parameter, uint8_t*& cursor);
void Deserialize(SecurityEventParameter& parameter, const uint8_t*& cursor, uint32_t& remaining);
uint32_t SerializedSize(const SecurityEventData& event);
void Serialize(const SecurityEventData& event, uint8_t*& cursor);
void Deserialize(SecurityEventData& event, const uint8_t*& cursor, uint32_t& remaining);

class CSecurityEventRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 101;
    static constexpr uint32_t kMaxMessageSize = 0x20000;

    CSecurityEventRequest() : ABody(kBodyType) {}
    explicit CSecurityEventRequest(std::vector<SecurityEventData> events)
        : ABody(kBodyType), m_events(std::move(events)) {}

    const std::vector<SecurityEventData>& events() const { return m_events; }

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;
    void CheckMessageSize(uint32_t size) const override;

private:
    std::vector<SecurityEventData> m_events;
};

class CSecurityEventProtocolHandler : public AProtocolHandler {
public:
    explicit CSecurityEventProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

    // Only "0123456789 -:" may appear in an IncidentTime.
    static bool IsAcceptableIncidentTime(const std::string& text);

private:
    HandlerContext m_context;
};

}  // namespace KorvaneConsole
