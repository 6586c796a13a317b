// The configuration acknowledgement (body type 113): after applying downloaded rule files
// the agent names the rule set it now holds (LastRulesUID) with acknowledgement kind 0.
// The identifier becomes the agent's stored LastRulesUID and the time the rules were sent
// (the cache entry's RulesSentTime) its ConfigModifiedOn, so the next delta starts there;
// an acknowledgement without a download in between stores 0 for both, which makes the
// next download a complete set. Kind 2 asks for the capability map instead; any other
// kind gets error reply 1. The reply to an acknowledgement is the empty COKResponse.
//
// Thread-safety: used by one worker thread for one request; RulesSentTime is an atomic
// shared with the rule-file download of other connections and with the poller.
#pragma once

#include <cstdint>

#include "common/ABody.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

// Exactly 8 payload bytes: LastRulesUID (uint32), AckKind (int32).
class CConfigAckRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 113;
    static constexpr int32_t kAckRules = 0;
    static constexpr int32_t kAskCapabilities = 2;

    CConfigAckRequest(uint32_t lastRulesUid = 0, int32_t ackKind = 0)
        : ABody(kBodyType), m_lastRulesUid(lastRulesUid), m_ackKind(ackKind) {}
    uint32_t lastRulesUid() const { return m_lastRulesUid; }
    int32_t ackKind() const { return m_ackKind; }

    uint32_t PayloadSize() const override { return 8; }
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;
    void CheckMessageSize(uint32_t size) const override;

private:
    uint32_t m_lastRulesUid;
    int32_t m_ackKind;
};

class CConfigAckProtocolHandler : public AProtocolHandler {
public:
    explicit CConfigAckProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

private:
    void AcknowledgeRules(int32_t agentId, uint32_t lastRulesUid);

    const HandlerContext& m_context;
};

}  // namespace KorvaneConsole
