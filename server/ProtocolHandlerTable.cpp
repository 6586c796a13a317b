// The body types the agent protocol service accepts, and the handler of each: the one
// place where a handler is registered. A type missing here is refused by its factory.
#include <array>

#include "server/AProtocolHandlerFactory.h"
#include "server/CAcknowledgeOnlyProtocolHandler.h"
#include "server/CPublicKeyProtocolHandler.h"

namespace KorvaneConsole {

std::span<const ProtocolHandlerEntry> SecuredProtocolHandlers() {
    static constexpr std::array kTable{
        // 100 agent status query, 101 security events, 102 system events, 103 application
        // list, 104 file upload, 105 new version, 111 custom rule files, 113 configuration
        // acknowledgement, 114-118 and 121 status acknowledgements, 120 capabilities.
        ProtocolHandlerEntry{112, &CreateHandler<CAcknowledgeOnlyProtocolHandler>},
    };
    return kTable;
}

std::span<const ProtocolHandlerEntry> NonSecuredProtocolHandlers() {
    static constexpr std::array kTable{
        ProtocolHandlerEntry{110, &CreateHandler<CPublicKeyProtocolHandler>},
    };
    return kTable;
}

}  // namespace KorvaneConsole
