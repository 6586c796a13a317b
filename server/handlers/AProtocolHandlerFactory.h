// The two handler factories of the session loop: CSecuredHandlerFactory for connections
// whose channel is secured, CNonSecuredHandlerFactory for the others (which may only
// fetch the public key). Each creates a new handler for one body type or refuses the
// type with CIllegalBodyType.
//
// The body types each factory knows come from one table per factory
// (ProtocolHandlerTable.cpp): a handler joins the service by adding its line there.
//
// Thread-safety: the factories are stateless; the tables are constant.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

// Creates a handler for the body type it is registered under, with the server's context
// (the body type is passed for handlers that serve several types).
using ProtocolHandlerCreator = std::unique_ptr<AProtocolHandler> (*)(const HandlerContext& context,
                                                                     int32_t bodyType);

struct ProtocolHandlerEntry {
    int32_t bodyType;
    ProtocolHandlerCreator create;
};

// A handler is built from the context when it takes one, else without arguments.
template <class Handler>
std::unique_ptr<AProtocolHandler> CreateHandler(const HandlerContext& context, int32_t /*bodyType*/) {
    if constexpr (std::is_constructible_v<Handler, const HandlerContext&>) {
        return std::make_unique<Handler>(context);
    } else {
        return std::make_unique<Handler>();
    }
}
// A handler that serves several body types is built from the context and its type.
template <class Handler>
std::unique_ptr<AProtocolHandler> CreateTypedHandler(const HandlerContext& context, int32_t bodyType) {
    return std::make_unique<Handler>(context, bodyType);
}

// The registration tables (ProtocolHandlerTable.cpp).
std::span<const ProtocolHandlerEntry> SecuredProtocolHandlers();
std::span<const ProtocolHandlerEntry> NonSecuredProtocolHandlers();

class CSecuredHandlerFactory {
public:
    static std::unique_ptr<AProtocolHandler> CreateProtocolHandler(int32_t bodyType,
                                                                   const HandlerContext& context = {});
};

class CNonSecuredHandlerFactory {
public:
    static std::unique_ptr<AProtocolHandler> CreateProtocolHandler(int32_t bodyType,
                                                                   const HandlerContext& context = {});
};

}  // namespace KorvaneConsole
