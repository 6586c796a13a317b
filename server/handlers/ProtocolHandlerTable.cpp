// The body types the agent protocol service accepts, and the handler of each: the one
// place where a handler is registered. A type missing here is refused by its factory.
//
// A handler joins with one line: {bodyType, &CreateHandler<Class>} for a handler built
// without arguments, {bodyType, &CreateTypedHandler<Class>} for one built with the body
// type it serves (one line per type).
#include <array>

#include "server/handlers/AProtocolHandlerFactory.h"
#include "server/handlers/CAcknowledgeOnlyProtocolHandler.h"
#include "server/handlers/CAgentQueryProtocolHandler.h"
#include "server/handlers/CNewVersionProtocolHandler.h"
#include "server/handlers/CPublicKeyProtocolHandler.h"

namespace KorvaneConsole {

std::span<const ProtocolHandlerEntry> SecuredProtocolHandlers() {
    static constexpr std::array kTable{
        // Secured requests: 100 agent status query, 101 security events, 102 system events,
        // 103 application list, 104 file upload, 105 new version, 111 custom rule files,
        // 112 (acknowledged only), 113 configuration acknowledgement, 114-118 and 121 status
        // acknowledgements, 120 capabilities.
        ProtocolHandlerEntry{100, &CreateHandler<CAgentQueryProtocolHandler>},
        ProtocolHandlerEntry{105, &CreateHandler<CNewVersionProtocolHandler>},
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
