// CAcknowledgeOnlyProtocolHandler: serves body type 112, a request the server accepts but
// has nothing to do for. It reads and discards the request body (within the default body
// limit) and answers with the empty acknowledgement (body type 300), so the agent gets a
// reply and the stream stays aligned at the next header.
//
// Thread-safety: used by one worker thread for one request.
#pragma once

#include "server/handlers/AProtocolHandler.h"

namespace KorvaneConsole {

class CAcknowledgeOnlyProtocolHandler : public AProtocolHandler {
public:
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;
};

}  // namespace KorvaneConsole
