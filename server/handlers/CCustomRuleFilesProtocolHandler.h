// The rule-file download (body type 111): an agent told by its status reply that new rules
// wait asks for them with an empty request and gets its rule files in one CTclFilesResponse
// (body type 211): first the server-description file "MgmtServerExt.rul", then one file per
// signature the facade selects. The reply's flag says whether the files are a complete set
// (the agent holds no rule set: its stored LastRulesUID is 0) or only the changes since the
// agent's ConfigModifiedOn.
//
// The download stamps the cache entry's RulesSentTime (the acknowledgement, body type 113,
// stores it as ConfigModifiedOn) and clears RulesState; when the files cannot be built or
// sent, the notification is raised again, so the next status reply announces the rules
// once more.
//
// Thread-safety: used by one worker thread for one request; the cache entry's indicators
// are atomics shared with the notification poller.
#pragma once

#include <string>

#include "common/ABody.h"
#include "server/handlers/AProtocolHandler.h"
#include "server/handlers/HandlerContext.h"

namespace KorvaneConsole {

// The empty request body; any payload is refused before it is read.
class CTclFilesRequest : public KorvaneCommon::ABody {
public:
    static constexpr int32_t kBodyType = 111;
    CTclFilesRequest() : ABody(kBodyType) {}
    uint32_t PayloadSize() const override { return 0; }
    void Serialize(uint8_t*& /*cursor*/) const override {}
    void Deserialize(const uint8_t*& /*cursor*/, uint32_t& /*remaining*/) override {}
    void CheckMessageSize(uint32_t size) const override;
};

class CCustomRuleFilesProtocolHandler : public AProtocolHandler {
public:
    static constexpr const char* kServerFileName = "MgmtServerExt.rul";

    explicit CCustomRuleFilesProtocolHandler(const HandlerContext& context) : m_context(context) {}
    void HandleSession(KorvaneCommon::CSocket& socket, KorvaneCommon::CHeader& header) override;

    // The content of "MgmtServerExt.rul": what this server supports, one line each.
    static std::string ServerDescription(const std::string& consoleVersion);

private:
    const HandlerContext& m_context;
};

}  // namespace KorvaneConsole
