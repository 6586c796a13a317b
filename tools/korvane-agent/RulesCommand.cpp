// korvane-agent rules: plays an agent told that new rules wait for it. It downloads its
// rule files (request 111) into a directory, one file per rule file, deleting the file of
// a signature the server withdraws (sent empty), then acknowledges the rule set under the
// given identifier (request 113, kind 0).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/CClientSession.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/CTclFilesResponse.h"
#include "common/ProtocolExceptions.h"
#include "common/Serialization.h"

using namespace KorvaneCommon;

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitConnection = 2;
constexpr int kExitErrorReply = 3;

bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t& value) {
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 0);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

// The request header, the payload length and the payload in one write.
void SendRequest(CSocket& socket, const CHeader& header, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> bytes(CHeader::kSize + 4 + payload.size());
    uint8_t* cursor = bytes.data();
    for (const int32_t field : {header.version(), header.agentId(), header.agentPackageType(),
                                header.installTypeId(), header.bodyType(), int32_t(payload.size())})
        writeInt(field, cursor);
    writeRaw(payload.data(), payload.size(), cursor);
    socket.Send(bytes.data(), int32_t(bytes.size()));
}

void ExpectReply(CSocket& socket, int32_t bodyType) {
    CHeader reply;
    if (reply.Recv(socket) == 0) throw CSocketRecvException("the server closed the connection", 0);
    if (reply.bodyType() != bodyType)
        throw CProtocolException("unexpected reply body type " + std::to_string(reply.bodyType()), 0);
}

}  // namespace

// korvane-agent rules HOST PORT PUBKEY AGENTID DIRECTORY RULESUID [--package-type N]
int RulesCommand(const std::vector<std::string>& args) {
    int64_t port = 0, agentId = 0, rulesUid = 0, packageType = 1;
    if ((args.size() != 6 && !(args.size() == 8 && args[6] == "--package-type")) ||
        !ParseNumber(args[1], 1, 65535, port) || !ParseNumber(args[3], 1, INT32_MAX, agentId) ||
        !ParseNumber(args[5], 0, UINT32_MAX, rulesUid) ||
        (args.size() == 8 && !ParseNumber(args[7], INT32_MIN, INT32_MAX, packageType))) {
        std::fprintf(stderr,
                     "usage: korvane-agent rules HOST PORT PUBKEY AGENTID DIRECTORY RULESUID "
                     "[--package-type N]\n");
        return kExitUsage;
    }
    try {
        CClientSession session;
        session.Initialize(args[2], 30);
        auto socket = session.Connect(args[0], uint16_t(port));
        const CHeader header(int32_t(agentId), int32_t(packageType), 1, 111);

        SendRequest(*socket, header, {});
        ExpectReply(*socket, CTclFilesResponse::kBodyType);
        CTclFilesResponse files;
        files.setFileFactory([&] { return std::make_unique<CTclStoredFile>(args[4]); });
        files.Recv(*socket);
        std::printf("%s rule set, %d files\n", files.flag() ? "complete" : "changed", files.count());
        for (const auto& file : files.files()) std::printf("  %s\n", file->name().c_str());

        std::vector<uint8_t> ack(8);
        uint8_t* cursor = ack.data();
        writeUInt(uint32_t(rulesUid), cursor);
        writeInt(0, cursor);
        SendRequest(*socket, CHeader(header, 113), ack);
        ExpectReply(*socket, COKResponse::kBodyType);
        COKResponse().Recv(*socket);
        std::printf("acknowledged rule set %lld\n", static_cast<long long>(rulesUid));
        return 0;
    } catch (const CProtocolErrorResponse& e) {
        std::fprintf(stderr, "korvane-agent: error reply %d: %s\n", e.errorCode(), e.message().c_str());
        return kExitErrorReply;
    } catch (const CException& e) {
        std::fprintf(stderr, "korvane-agent: %s\n", e.message().c_str());
        return kExitConnection;
    }
}
