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
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/CTclFile.h"
#include "common/ProtocolExceptions.h"
#include "tools/agent-exchange/AgentExchange.h"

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
        const KorvaneTools::RuleSet files = KorvaneTools::DownloadRules(
            *socket, header, uint32_t(rulesUid), [&] { return std::make_unique<CTclStoredFile>(args[4]); });
        std::printf("%s rule set, %zu files\n", files.full ? "complete" : "changed", files.names.size());
        for (const std::string& name : files.names) std::printf("  %s\n", name.c_str());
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
