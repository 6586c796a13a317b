// The layering of the source tree: common <- database <- server, and no include points
// from a lower layer to a higher one. The mail library compiles in the socket and exception
// code of common and links nothing else of it, so it may reach those files only, and they
// reach nothing beyond themselves; the tools use common, or the mail library they drive,
// and never the server's layers. Tests and benchmarks sit on top and are not checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The files of common that the mail library compiles in, with their headers.
const std::set<std::string> kMailCommon = {
    "common/CException.h", "common/CSocket.cpp",      "common/CSocket.h",
    "common/SocketExceptions.h", "common/SystemCalls.cpp", "common/SystemCalls.h",
};

std::string LayerOf(const std::string& path) {
    return path.substr(0, path.find('/'));
}

// Whether the source file `from` (a path from the checkout's root) may include `included`.
bool MayInclude(const std::string& from, const std::string& included) {
    if (included.find('/') == std::string::npos) return true;  // beside the including file
    if (kMailCommon.count(from) != 0) return kMailCommon.count(included) != 0;
    static const std::map<std::string, std::set<std::string>> kLayersBelow = {
        {"common", {"common"}},
        {"database", {"common", "database"}},
        {"server", {"common", "database", "server"}},
        {"mail", {"mail"}},
        {"tools", {"common", "mail", "tools"}},
    };
    const std::string layer = LayerOf(from);
    if (layer == "mail" && kMailCommon.count(included) != 0) return true;
    const auto below = kLayersBelow.find(layer);
    return below != kLayersBelow.end() && below->second.count(LayerOf(included)) != 0;
}

struct IncludeCase {
    const char* from;
    const char* included;
    bool allowed;
};

TEST(Layering, IncludeRules) {
    const IncludeCase cases[] = {
        {"database/CDravenorDatabase.cpp", "common/Sync.h", true},
        {"database/CDravenorDatabase.cpp", "server/handlers/HandlerContext.h", false},
        {"common/CDebug.h", "database/CServerDebug.h", false},
        {"common/CDebug.h", "server/CServer.h", false},
        {"server/handlers/AProtocolHandler.cpp", "database/CDravenorDatabase.h", true},
        {"server/session/CAgentSession.cpp", "server/handlers/AProtocolHandlerFactory.h", true},
        {"server/CServer.cpp", "tests/support/ManualClock.h", false},
        {"database/CSharedDatabase.cpp", "mail/CSmtp.h", false},
        {"mail/CSmtp.cpp", "common/CSocket.h", true},
        {"mail/CSmtp.cpp", "common/Sync.h", false},
        {"mail/CSmtp.cpp", "database/OdbcCalls.h", false},
        {"common/CSocket.h", "common/SocketExceptions.h", true},
        {"common/CSocket.cpp", "common/CDebug.h", false},  // would pull the log into the library
        {"common/CDebug.cpp", "common/CSocket.h", true},
        {"tools/korvane-agent/main.cpp", "common/CClientSession.h", true},
        {"tools/korvane-agent/main.cpp", "database/CDravenorDatabase.h", false},
        {"tools/korvane-agent/main.cpp", "server/CServer.h", false},
        {"tools/postrel-send/main.cpp", "mail/CSmtp.h", true},
        {"server/main.cpp", "EntryPoint.h", true},
    };
    for (const IncludeCase& c : cases)
        EXPECT_EQ(MayInclude(c.from, c.included), c.allowed) << c.from << " -> " << c.included;
}

// The quoted path of an include line ("#  include \"a/b.h\""), or "" for any other line.
std::string QuotedInclude(const std::string& line) {
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#') return "";
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0) return "";
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || line[at] != '"') return "";
    const size_t end = line.find('"', at + 1);
    return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
}

TEST(Layering, NoIncludePointsUpward) {
    const fs::path root = KORVANE_SOURCE_DIR;
    std::vector<std::string> violations;
    for (const char* folder : {"common", "database", "server", "mail", "tools"}) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << (root / folder);
        size_t includes = 0;
        for (const auto& item : fs::recursive_directory_iterator(root / folder)) {
            const std::string extension = item.path().extension().string();
            if (!item.is_regular_file() || (extension != ".h" && extension != ".cpp")) continue;
            const std::string from = fs::relative(item.path(), root).generic_string();
            std::ifstream in(item.path());
            for (std::string line; std::getline(in, line);) {
                const std::string included = QuotedInclude(line);
                if (included.empty()) continue;
                ++includes;
                if (!MayInclude(from, included)) violations.push_back(from + " -> " + included);
            }
        }
        EXPECT_GT(includes, 0u) << folder << ": no include found, so nothing was checked";
    }
    for (const std::string& violation : violations) ADD_FAILURE() << violation;
}

}  // namespace
