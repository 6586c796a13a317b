// CExceptionRecord: one exception the agent applies (signatures it covers, processes,
// users and groups it applies to, and named parameters), as the status reply carries it.
// Trusted applications and log-disabled network signatures travel in the same form (see
// the factory functions).
//
// Wire form, in order: signatures (uint32 count, int32 each), processes, users, groups
// (each uint32 count, then strings), parameters (uint32 count, then name and value
// strings). The ExceptionId is not part of it.
//
// Thread-safety: a value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KorvaneConsole {

class CExceptionRecord {
public:
    using Parameter = std::pair<std::string, std::string>;

    // A trusted application: signature list {-1}, its processes, nothing else.
    static CExceptionRecord TrustedApplication(std::vector<std::string> processes);

    uint32_t size() const;
    void Serialize(uint8_t*& cursor) const;

    std::vector<int32_t> signatures;
    std::vector<std::string> processes;
    std::vector<std::string> users;
    std::vector<std::string> groups;
    std::vector<Parameter> parameters;
};

}  // namespace KorvaneConsole
