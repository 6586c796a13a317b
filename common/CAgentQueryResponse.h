// CAgentQueryResponse: the status reply (body type 200): the state, operating mode and
// version the agent should have, how often it should call in and how long it may hold
// events, whether this query answered a server trigger, and the lists that changed for
// it since its last call.
//
// Wire form, all integers 32-bit big-endian: RequestedState, IPSRequestedOpMode,
// NewVersionId, HeartbeatFrequency, MaxEventLatency, UpdateFlags (unsigned),
// TriggerAnswered; then the policy list, the exception list (exceptions, trusted
// applications and log-disabled signatures in one list) and the severity list, each a
// count followed by its elements. The payload is 40 bytes plus the records' own sizes
// plus 8 per severity pair: the declared length is always the bytes that follow it.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "common/ABody.h"
#include "common/ExceptionRecord.h"
#include "common/PolicyRecord.h"

namespace KorvaneConsole {

class CAgentQueryResponse : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 200;
    static constexpr uint32_t kFixedSize = 40;

    // UpdateFlags
    static constexpr uint32_t kPoliciesIncluded = 0x01;
    static constexpr uint32_t kExceptionsIncluded = 0x02;
    static constexpr uint32_t kSeveritiesIncluded = 0x04;
    static constexpr uint32_t kNewRulesAvailable = 0x10;

    // (SignatureId, SeverityLevelId)
    using SeverityPair = std::pair<int32_t, int32_t>;

    CAgentQueryResponse() : ABody(kBodyType) {}

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;
    // A reply is as long as its lists make it: read whatever length arrives (the
    // buffer grows only with the bytes actually received).
    void CheckMessageSize(uint32_t /*size*/) const override {}

    int32_t RequestedState = 0;
    int32_t IPSRequestedOpMode = 0;
    int32_t NewVersionId = 0;
    int32_t HeartbeatFrequency = 0;
    int32_t MaxEventLatency = 0;
    uint32_t UpdateFlags = 0;
    int32_t TriggerAnswered = 0;
    std::vector<CPolicyRecord> Policies;
    std::vector<CExceptionRecord> Exceptions;
    std::vector<SeverityPair> Severities;
};

}  // namespace KorvaneConsole
