/*
 * Implements both factories as a search of their own registration table. The first entry whose
 * body type matches creates the handler with the caller's context. If no entry matches, the
 * factory throws CIllegalBodyType with a formatted message, error code 0, and a source name and
 * line that show which factory refused.
 */
#include "server/handlers/AProtocolHandlerFactory.h"

#include <cstdio>

#include "common/ProtocolExceptions.h"

namespace KorvaneConsole {
namespace {

// The refusals name this file and line as agents and older logs know them.
constexpr const char* kFactorySource = "Agent Server\\Server\\AProtocolHandlerFactory";
constexpr int32_t kSecuredRefusalLine = 53;
constexpr int32_t kNonSecuredRefusalLine = 67;

// Returns the first match, so a body type listed twice is served by its earlier entry. nullptr
// means the type is not in the table.
std::unique_ptr<AProtocolHandler> Lookup(std::span<const ProtocolHandlerEntry> table, int32_t bodyType,
                                         const HandlerContext& context) {
    for (const ProtocolHandlerEntry& entry : table) {
        if (entry.bodyType == bodyType) return entry.create(context, bodyType);
    }
    return nullptr;
}

// snprintf cuts the text to 199 characters plus the terminator. Only one integer is substituted,
// so each format must contain exactly one %d.
std::string Format(const char* format, int32_t value) {
    char text[200];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::unique_ptr<AProtocolHandler> CSecuredHandlerFactory::CreateProtocolHandler(int32_t bodyType,
                                                                                const HandlerContext& context) {
    if (auto handler = Lookup(SecuredProtocolHandlers(), bodyType, context)) return handler;
    throw KorvaneCommon::CIllegalBodyType(
        Format("CSecuredHandlerFactory::CreateProtocolHandler(): illegal request to create a secured handler "
               "for message type: %d.",
               bodyType),
        0, kFactorySource, kSecuredRefusalLine);
}

std::unique_ptr<AProtocolHandler> CNonSecuredHandlerFactory::CreateProtocolHandler(int32_t bodyType,
                                                                                   const HandlerContext& context) {
    if (auto handler = Lookup(NonSecuredProtocolHandlers(), bodyType, context)) return handler;
    throw KorvaneCommon::CIllegalBodyType(
        Format("CNonSecuredHandlerFactory::CreateProtocolHandler(): illegal request to create a non-secured "
               "handler for message type: %d.",
               bodyType),
        0, kFactorySource, kNonSecuredRefusalLine);
}

}  // namespace KorvaneConsole
