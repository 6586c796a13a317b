// CExceptionRecord: one exception the agent applies (signatures it covers, processes,
// users and groups it applies to, and named parameters), as the status reply carries it.
// Trusted applications and log-disabled signatures travel in the same form (see the
// factory functions); the agent side reads the form back.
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
    // Signatures whose events the agent keeps to itself: every process, user and group,
    // and the parameter "IsLogEnabled" = "0", which tells the agent to stop logging them
    // rather than to stop reacting to them.
    static CExceptionRecord LogDisabledSignatures(std::vector<int32_t> signatureIds);

    uint32_t size() const;
    void Serialize(uint8_t*& cursor) const;
    // Reads the wire form; CSocketRecvException when the payload ends inside it.
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining);

    bool operator==(const CExceptionRecord&) const = default;

    std::vector<int32_t> signatures;
    std::vector<std::string> processes;
    std::vector<std::string> users;
    std::vector<std::string> groups;
    std::vector<Parameter> parameters;
};

}  // namespace KorvaneConsole
