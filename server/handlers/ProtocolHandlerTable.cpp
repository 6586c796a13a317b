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
#include "server/handlers/CApplicationListProtocolHandler.h"
#include "server/handlers/CCapabilityProtocolHandler.h"
#include "server/handlers/CConfigAckProtocolHandler.h"
#include "server/handlers/CCustomRuleFilesProtocolHandler.h"
#include "server/handlers/CFileUploadProtocolHandler.h"
#include "server/handlers/CFirewallExchangeProtocolHandler.h"
#include "server/handlers/CNewVersionProtocolHandler.h"
#include "server/handlers/CPublicKeyProtocolHandler.h"
#include "server/handlers/CSecurityEventProtocolHandler.h"
#include "server/handlers/CSystemEventProtocolHandler.h"

namespace KorvaneConsole {

std::span<const ProtocolHandlerEntry> SecuredProtocolHandlers() {
    static constexpr std::array kTable{
        // Secured requests: 100 agent status query, 101 security events, 102 system events,
        // 103 application list, 104 file upload, 105 new version, 111 custom rule files,
        // 112 (acknowledged only), 113 configuration acknowledgement, 114-118 and 121 status
        // acknowledgements, 120 capabilities.
        ProtocolHandlerEntry{100, &CreateHandler<CAgentQueryProtocolHandler>},
        ProtocolHandlerEntry{101, &CreateHandler<CSecurityEventProtocolHandler>},
        ProtocolHandlerEntry{102, &CreateHandler<CSystemEventProtocolHandler>},
        ProtocolHandlerEntry{103, &CreateHandler<CApplicationListProtocolHandler>},
        ProtocolHandlerEntry{104, &CreateHandler<CFileUploadProtocolHandler>},
        ProtocolHandlerEntry{105, &CreateHandler<CNewVersionProtocolHandler>},
        ProtocolHandlerEntry{111, &CreateHandler<CCustomRuleFilesProtocolHandler>},
        ProtocolHandlerEntry{112, &CreateHandler<CAcknowledgeOnlyProtocolHandler>},
        ProtocolHandlerEntry{113, &CreateHandler<CConfigAckProtocolHandler>},
        ProtocolHandlerEntry{114, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
        ProtocolHandlerEntry{115, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
        ProtocolHandlerEntry{116, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
        ProtocolHandlerEntry{117, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
        ProtocolHandlerEntry{118, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
        ProtocolHandlerEntry{120, &CreateHandler<CCapabilityProtocolHandler>},
        ProtocolHandlerEntry{121, &CreateTypedHandler<CFirewallExchangeProtocolHandler>},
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
