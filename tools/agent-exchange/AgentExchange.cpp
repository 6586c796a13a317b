/*
 * Implements the agent side of the request/reply exchanges. SendRequest packs a header, a body
 * length and a payload into one buffer and sends it with a single Send. ExpectReply reads the next
 * reply header and checks its body type. DownloadRules, ExchangeFirewallModes and
 * ReportSecurityEvents each pair a SendRequest with an ExpectReply and then read the reply body,
 * so the socket is left at the start of the next reply. DownloadRules runs two such exchanges in a
 * fixed order: first the rule files (111), then the acknowledgement (113).
 */
#include "tools/agent-exchange/AgentExchange.h"

#include <memory>

#include "common/CDataMapBody.h"
#include "common/CErrorResponse.h"
#include "common/CTclFile.h"
#include "common/KorDataMap.h"
#include "common/ProtocolExceptions.h"
#include "common/Serialization.h"
#include "common/SocketExceptions.h"

using namespace KorvaneCommon;

namespace KorvaneTools {

namespace {

constexpr int32_t kRuleFilesRequest = 111;
constexpr int32_t kConfigAckRequest = 113;
constexpr int32_t kFirewallModesRequest = 114;
constexpr int32_t kFirewallModesReply = 213;
constexpr int32_t kSecurityEventRequest = 101;

// A rule file whose content is not kept.
class CDroppedFile : public CTclFile {
public:
    // Every read yields an empty string and every write is discarded, so the download keeps only
    // the file names the response records.
    std::string GetContent() override { return {}; }
    void SetContent(std::string) override {}
};

}  // namespace

void SendRequest(CSocket& socket, const CHeader& header, const void* payload, uint32_t length) {
    // The buffer holds the header, a 4-byte body length and the payload, and a zero length sends
    // only the first two.
    std::vector<uint8_t> bytes(CHeader::kSize + 4 + length);
    uint8_t* cursor = bytes.data();
    for (const int32_t field : {header.version(), header.agentId(), header.agentPackageType(),
                                header.installTypeId(), header.bodyType(), int32_t(length)})
        writeInt(field, cursor);
    writeRaw(payload, length, cursor);
    socket.Send(bytes.data(), int32_t(bytes.size()));
}

CHeader ExpectReply(CSocket& socket, int32_t bodyType) {
    CHeader reply;
    // A zero return from Recv is taken to mean the peer closed the connection before any header
    // arrived.
    if (reply.Recv(socket) == 0) throw CSocketRecvException("the server closed the connection", 0);
    if (reply.bodyType() != bodyType)
        throw CProtocolException("unexpected reply body type " + std::to_string(reply.bodyType()),
                                 reply.bodyType());
    return reply;
}

RuleSet DownloadRules(CSocket& socket, const CHeader& agent, uint32_t rulesUid,
                      CTclFilesResponse::FileFactory factory) {
    SendRequest(socket, CHeader(agent, kRuleFilesRequest), nullptr, 0);
    ExpectReply(socket, CTclFilesResponse::kBodyType);
    CTclFilesResponse files;
    // When the factory is empty the code uses CDroppedFile, so a caller that needs only the names
    // can pass nullptr.
    files.setFileFactory(factory ? std::move(factory) : [] { return std::make_unique<CDroppedFile>(); });
    files.Recv(socket);
    RuleSet set;
    set.full = files.flag();
    for (const auto& file : files.files()) set.names.push_back(file->name());

    // The acknowledgement body is two 4-byte fields: the rules identifier, then kind 0.
    std::vector<uint8_t> ack(8);
    uint8_t* cursor = ack.data();
    writeUInt(rulesUid, cursor);
    writeInt(0, cursor);
    SendRequest(socket, CHeader(agent, kConfigAckRequest), ack);
    ExpectReply(socket, COKResponse::kBodyType);
    COKResponse().Recv(socket);
    return set;
}

void ExchangeFirewallModes(CSocket& socket, const CHeader& agent, int32_t ipsOpMode, int32_t firewallOpMode,
                           bool nipsStatus, bool firewallStatus) {
    KorDataMap modes;
    modes.setInt32(61, ipsOpMode);
    modes.setInt32(63, firewallOpMode);
    modes.setBool(65, nipsStatus);
    modes.setBool(67, firewallStatus);
    SendRequest(socket, CHeader(agent, kFirewallModesRequest),
                CDataMapRequest(kFirewallModesRequest, &modes).BuildPayload());
    ExpectReply(socket, kFirewallModesReply);
    CDataMapResponse(kFirewallModesReply).Recv(socket);
}

void ReportSecurityEvents(CSocket& socket, const CHeader& agent, int32_t count, int32_t signatureId) {
    static const std::string kUser = "fleet";
    static const std::string kProcess = "/usr/sbin/fleet-agent";
    static const std::string kTime = "2026-01-01 00:00:00";
    // Each event is four int32 fields, three strings at their encoded sizes and two uint32 counts.
    // The payload is a 4-byte count followed by count such events, so a count of 0 sends only the
    // count.
    const uint32_t eventSize = 4 * 4 + StringSize(kUser) + StringSize(kProcess) + StringSize(kTime) + 4 + 4;
    std::vector<uint8_t> payload(4 + size_t(count) * eventSize);
    uint8_t* cursor = payload.data();
    writeUInt(uint32_t(count), cursor);
    for (int32_t i = 0; i < count; ++i) {
        writeInt(signatureId, cursor);
        writeInt(2, cursor);  // severity level
        writeInt(1, cursor);  // reaction type
        writeInt(1, cursor);  // operating mode
        writeString(kUser, cursor);
        writeString(kProcess, cursor);
        writeString(kTime, cursor);
        writeUInt(0, cursor);  // no parameters
        writeUInt(0, cursor);  // no values
    }
    SendRequest(socket, CHeader(agent, kSecurityEventRequest), payload);
    ExpectReply(socket, COKResponse::kBodyType);
    COKResponse().Recv(socket);
}

}  // namespace KorvaneTools
