// CHeader: the fixed 20-byte header in front of every message: protocol version (always
// 4), AgentId, AgentPackageType, InstallTypeId and body type, each a big-endian 32-bit
// signed integer.
//
// Recv keeps what it read even when it then throws, so an error reply built from the
// header afterwards repeats the received values. A header announcing the error reply
// (301) is followed by its body; Recv reads it and throws CProtocolErrorResponse, which
// is how a peer's refusal reaches the code that sent the request.
//
// Thread-safety: a header object belongs to one connection and one thread.
#pragma once

#include <cstdint>
#include <string>

namespace KorvaneCommon {

class CSocket;

class CHeader {
public:
    static constexpr int32_t kProtocolVersion = 4;
    static constexpr int32_t kSize = 20;
    static constexpr int32_t kErrorBodyType = 301;

    CHeader() = default;
    CHeader(int32_t agentId, int32_t agentPackageType, int32_t installTypeId, int32_t bodyType)
        : m_agentId(agentId),
          m_agentPackageType(agentPackageType),
          m_installTypeId(installTypeId),
          m_bodyType(bodyType) {}
    // A reply header: the request's version and agent fields with the reply's body type.
    CHeader(const CHeader& request, int32_t replyBodyType) : CHeader(request) { m_bodyType = replyBodyType; }
    CHeader(const CHeader&) = default;
    CHeader& operator=(const CHeader&) = default;

    // Sends the 20 bytes in one socket call; returns 20.
    int32_t Send(CSocket& socket) const;
    // Reads a header: 20, or 0 when the peer ended the session before sending anything.
    int32_t Recv(CSocket& socket);

    // "Protocol version: %d.\nAgentId: %d.\nAgentPackageType: %d.\nBody type: %d"
    std::string Text() const;

    int32_t version() const { return m_version; }
    int32_t agentId() const { return m_agentId; }
    int32_t agentPackageType() const { return m_agentPackageType; }
    int32_t installTypeId() const { return m_installTypeId; }
    int32_t bodyType() const { return m_bodyType; }
    void setVersion(int32_t value) { m_version = value; }
    void setAgentId(int32_t value) { m_agentId = value; }
    void setAgentPackageType(int32_t value) { m_agentPackageType = value; }
    void setInstallTypeId(int32_t value) { m_installTypeId = value; }
    void setBodyType(int32_t value) { m_bodyType = value; }

    bool operator==(const CHeader&) const = default;

private:
    int32_t m_version = kProtocolVersion;
    int32_t m_agentId = 0;
    int32_t m_agentPackageType = 0;
    int32_t m_installTypeId = 0;
    int32_t m_bodyType = 0;
};

}  // namespace KorvaneCommon
