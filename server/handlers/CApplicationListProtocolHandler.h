// Application lists (body type 103): an agent reports the applications it knows, each a
// text and an active flag; the handler replaces the agent's stored list with it (an empty
// list deletes them all). A list from AgentId 0 is acknowledged and not stored.
//
// On the wire each record is the text followed by IsActive as a 32-bit integer, of which
// the low byte is kept.
//
// Thread-safety: request and handler are used by one worker thread for one request; the
// facade synchronises itself.
#pragma once

#include <cstdint>
#include <vector>

#include "common/ABody.h"
#include "database/CDravenorDatabase.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

// The wire form of one application entry; beside the entry's type, where the array
// templates of the serialization code find it.
namespace Facade {
uint32_t SerializedSize(const AgentApplication& application);
void Serialize(const AgentApplication& application, uint8_t*& cursor);
void Deserialize(AgentApplication& application, const uint8_t*& cursor, uint32_t& remaining);
}  // namespace Facade

class CApplicationListRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 103;

    CApplicationListRequest() : ABody(kBodyType) {}
    explicit CApplicationListRequest(std::vector<CDravenorDatabase::AgentApplication> applications)
        : ABody(kBodyType), m_applications(std::move(applications)) {}

    const std::vector<CDravenorDatabase::AgentApplication>& applications() const { return m_applications; }

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

private:
    std::vector<CDravenorDatabase::AgentApplication> m_applications;
};

class CApplicationListProtocolHandler : public AProtocolHandler {
public:
    explicit CApplicationListProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

private:
    HandlerContext m_context;
};

}  // namespace KorvaneConsole
