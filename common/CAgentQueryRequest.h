// CAgentQueryRequest: the status query every agent sends (body type 100), and the way an
// agent registers (header AgentId 0). It reports the agent's protection status, operating
// mode, running version, address and trigger port, the rule set it holds and its
// computer name.
//
// Wire form, all integers 32-bit big-endian: HIPSStatus, IPSOpMode, VersionId, two
// reserved values (sent as 0, ignored when read), UpTime, IP (4 bytes in network order,
// copied as held), TriggeredQuery, UdpPort (kept as a signed 16-bit value), LastRulesUID
// (unsigned), ComputerName (length, then the bytes), ResendAll (non-zero = true). The
// payload is 48 bytes plus the length of the name.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/ABody.h"

namespace KorvaneConsole {

class CAgentQueryRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 100;
    static constexpr uint32_t kFixedSize = 48;

    CAgentQueryRequest() : ABody(kBodyType) {}

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

    int32_t HIPSStatus = 0;
    int32_t IPSOpMode = 0;
    int32_t VersionId = 0;
    int32_t UpTime = 0;
    uint32_t IP = 0;  // network order
    int32_t TriggeredQuery = 0;
    int16_t UdpPort = 0;
    uint32_t LastRulesUID = 0;
    std::string ComputerName;
    bool ResendAll = false;
};

}  // namespace KorvaneConsole
