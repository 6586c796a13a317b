/*
 * Answers a request without acting on it. The body is received as a body type that consumes the
 * whole payload and keeps none of it, then the empty acknowledgement is sent.
 */
#include "server/handlers/CAcknowledgeOnlyProtocolHandler.h"

#include "common/ABody.h"
#include "common/CHeader.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

// Any payload within the default body limit, read and dropped.
class CDiscardedBody : public ABody {
public:
    explicit CDiscardedBody(int32_t bodyType) : ABody(bodyType) {}
    uint32_t PayloadSize() const override { return 0; }
    void Serialize(uint8_t*& /*cursor*/) const override {}
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override {
        // Skipping every remaining byte leaves the stream at the next header, whatever size the
        // payload has.
        cursor += remaining;
        remaining = 0;
    }
};

}  // namespace

void CAcknowledgeOnlyProtocolHandler::HandleSession(CSocket& socket, CHeader& header) {
    CDiscardedBody request(header.bodyType());
    request.Recv(socket);
    SendOKResponse(socket, header);
}

}  // namespace KorvaneConsole
