// Fuzzes the file bodies: the input is received as a single-file body into a scratch
// directory, and again as a rule-file list. Whatever happens, the directory may hold at
// most the one complete file under an acceptable name, and never a partial one.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/AFileBody.h"
#include "common/CException.h"
#include "common/CTclFilesResponse.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using KorvaneTest::MemorySocket;

namespace {

void Require(bool condition) {
    if (!condition) std::abort();
}

class FileBody : public AFileBody {
public:
    FileBody() : AFileBody(104) {}
};

std::string g_scratch;

void RemoveScratch() {
    rmdir(g_scratch.c_str());
}

const std::string& ScratchDirectory() {
    if (g_scratch.empty()) {
        char pattern[] = "/tmp/korvane-fuzz-XXXXXX";
        Require(mkdtemp(pattern) != nullptr);
        g_scratch = pattern;
        std::atexit(RemoveScratch);
    }
    return g_scratch;
}

// Names in the scratch directory; empties it.
std::vector<std::string> TakeListing(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    Require(dir != nullptr);
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
        unlink((directory + "/" + name).c_str());
    }
    closedir(dir);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string& directory = ScratchDirectory();

    bool received = false;
    FileBody body;
    body.setTargetDirectory(directory);
    try {
        MemorySocket socket(input);
        received = body.Recv(socket) > 0;
    } catch (const CException&) {
    }
    const std::vector<std::string> names = TakeListing(directory);
    if (received) {
        Require(names.size() == 1 && names[0] == body.fileName());
        Require(AFileBody::IsAcceptableName(names[0]));
    } else {
        Require(names.empty());
    }

    try {
        MemorySocket socket(input);
        CTclFilesResponse response;
        const int64_t count = response.Recv(socket);
        Require(count == response.count());
        for (const auto& file : response.files()) Require(file->name().size() <= CTclFile::kMaxNameLength);
    } catch (const CException&) {
    }
    return 0;
}
