/*
 * Defines the wire form of security events and stores each event an agent sends. A request is read
 * whole and checked only against an upper size bound. It is then scanned once for events whose
 * IncidentTime holds characters other than digits, blanks, '-' and ':'; those events are logged
 * together and skipped, while every other event goes to the facade in order. An
 * integrity-violation failure is logged for its event and the loop goes on; any other exception
 * propagates, so no OK reply is sent.
 */
#include "server/handlers/CSecurityEventProtocolHandler.h"

#include <string>

#include "common/CHeader.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"
#include "database/CDravenorDatabase.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kSource = "CSecurityEventProtocolHandler::HandleSession";

// Integrity violations are recognised only from the message text containing " state code: 23000",
// the standard SQLSTATE integrity-constraint class. If the message format changes, such failures
// end the request instead of being skipped.
bool IsIntegrityViolation(const CException& e) {
    return e.message().find(" state code: 23000") != std::string::npos;
}

// One record for all events of the request whose IncidentTime was refused.
void LogMalformedEvents(const std::vector<SecurityEventData>& events, const std::vector<size_t>& skipped,
                        const CHeader& header) {
    // This needs a non-empty skipped list, since front() is used; only the first refused event's
    // IncidentTime is shown.
    DiagnosticRecord record(SeverityError, "Agent Event's 'IncidentTime' has wrong format", kSource);
    record.AddDetail("IncidentTime", events[skipped.front()].incidentTime);
    record.AddDetail("Header info", header.Text());
    record.AddDetail("Event Count", std::to_string(events.size()));
    for (const size_t index : skipped) {
        // Each skipped event gets one detail; for example, indices {1, 4} of 6 events give two
        // "Event Index" details and an Event Count of 6.
        record.AddDetail("Event Index", "Event %d in the message has wrong format", int32_t(index));
    }
    record.AddDetail("Resolution",
                     "The security events named above were ignored. The other security events contained in "
                     "the Agent's message were processed.");
}

}  // namespace

// The flag is counted as kIntSize, so writeBool and readBool must move that many bytes for the
// size to match what is written.
uint32_t SerializedSize(const SecurityEventParameter& parameter) {
    return StringSize(parameter.name) + ArraySize(parameter.values) + kIntSize;
}

// The field order here must match both Deserialize and SerializedSize, or the array helpers
// misplace every later record.
void Serialize(const SecurityEventParameter& parameter, uint8_t*& cursor) {
    writeString(parameter.name, cursor);
    Serialize2(parameter.values, cursor);
    writeBool(parameter.flag, cursor);
}

void Deserialize(SecurityEventParameter& parameter, const uint8_t*& cursor, uint32_t& remaining) {
    readString(parameter.name, cursor, remaining);
    Deserialize2(parameter.values, cursor, remaining);
    readBool(parameter.flag, cursor, remaining);
}

// The size is four ints (signature, severity, reaction, operating mode) plus three strings and two
// arrays, in the order Serialize writes them.
uint32_t SerializedSize(const SecurityEventData& event) {
    return 4 * kIntSize + StringSize(event.osUserName) + StringSize(event.processPath) +
           StringSize(event.incidentTime) + ArraySize(event.parameters) + ArraySize(event.values);
}

void Serialize(const SecurityEventData& event, uint8_t*& cursor) {
    writeInt(event.signatureId, cursor);
    writeInt(event.severityLevelId, cursor);
    writeInt(event.reactionTypeId, cursor);
    writeInt(event.operatingMode, cursor);
    writeString(event.osUserName, cursor);
    writeString(event.processPath, cursor);
    writeString(event.incidentTime, cursor);
    Serialize2(event.parameters, cursor);
    Serialize2(event.values, cursor);
}

void Deserialize(SecurityEventData& event, const uint8_t*& cursor, uint32_t& remaining) {
    readInt(event.signatureId, cursor, remaining);
    readInt(event.severityLevelId, cursor, remaining);
    readInt(event.reactionTypeId, cursor, remaining);
    readInt(event.operatingMode, cursor, remaining);
    readString(event.osUserName, cursor, remaining);
    readString(event.processPath, cursor, remaining);
    readString(event.incidentTime, cursor, remaining);
    Deserialize2(event.parameters, cursor, remaining);
    Deserialize2(event.values, cursor, remaining);
}

// The payload is the event array alone, so its size is the array's size.
uint32_t CSecurityEventRequest::PayloadSize() const {
    return ArraySize(m_events);
}

void CSecurityEventRequest::Serialize(uint8_t*& cursor) const {
    Serialize2(m_events, cursor);
}

void CSecurityEventRequest::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    Deserialize2(m_events, cursor, remaining);
}

void CSecurityEventRequest::CheckMessageSize(uint32_t size) const {
    // Only an upper bound of 131072 bytes is enforced; any smaller size passes, including an empty
    // one, and Deserialize then reads against what remains.
    if (size > kMaxMessageSize) {
        throw CSocketRecvException("CSecurityEventRequest::CheckMessageSize: message size too big",
                                   static_cast<int32_t>(size));
    }
}

// An empty string passes, because find_first_not_of returns npos when there is nothing to search.
// "12-34 56:78" passes, while "12/34" fails on '/'.
bool CSecurityEventProtocolHandler::IsAcceptableIncidentTime(const std::string& text) {
    return text.find_first_not_of("0123456789 -:") == std::string::npos;
}

void CSecurityEventProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CSecurityEventRequest request;
    request.Recv(socket);
    if (header.agentId() == 0) {
        throw CInvalidAgentIdReceived(
            "CSecurityEventProtocolHandler::HandleSession: agent has sent an invalid agent id", 0);
    }
    const std::vector<SecurityEventData>& events = request.events();
    // Malformed events are set aside first, so that their record is written even when a
    // later storage failure ends the request.
    std::vector<size_t> skipped;
    // Indices are pushed in ascending order, which the second loop relies on to match them with a
    // single iterator.
    for (size_t i = 0; i < events.size(); ++i) {
        if (!IsAcceptableIncidentTime(events[i].incidentTime)) skipped.push_back(i);
    }
    if (!skipped.empty()) LogMalformedEvents(events, skipped, header);

    CDravenorDatabase& facade = m_context.Facade();
    // nextSkipped advances in step with i. Since both ascend, each skipped index is met exactly
    // once and costs no search.
    auto nextSkipped = skipped.begin();
    for (size_t i = 0; i < events.size(); ++i) {
        if (nextSkipped != skipped.end() && *nextSkipped == i) {
            ++nextSkipped;
            continue;
        }
        try {
            facade.WriteSecurityEvent(header.agentId(), events[i]);
        } catch (const CDatabaseException& e) {
            // Any database failure other than an integrity violation ends the request here; events
            // already written stay written.
            if (!IsIntegrityViolation(e)) throw;
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail("SignatureId", "Associated SignatureId %d may be invalid.",
                             events[i].signatureId);
            record.AddDetail("Header info", header.Text());
            record.AddDetail("Resolution", "The security event was not logged into the database.");
        }
    }
    // The OK reply is sent even when some events were skipped or refused.
    SendOKResponse(socket, header);
}

}  // namespace KorvaneConsole
