// Fuzzes the fixed-size request bodies: the input is received as a framed body (length,
// then payload) by the new-version request (105), the rule-file request (111) and the
// configuration acknowledgement (113). A body that is accepted came either as an empty
// frame, which leaves it as constructed, or with exactly its payload size, and then it
// writes back the very payload it read.
#include <cstdint>
#include <string>

#include "common/CException.h"
#include "server/handlers/CConfigAckProtocolHandler.h"
#include "server/handlers/CCustomRuleFilesProtocolHandler.h"
#include "server/handlers/CNewVersionProtocolHandler.h"
#include "tests/fuzz/BodyRoundTrip.h"
#include "tests/support/TestSockets.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using KorvaneFuzz::Require;
using KorvaneFuzz::Written;

namespace {

// untouched: what the body writes when it was left as constructed.
void Receive(ABody& body, const std::string& input, const std::string& untouched) {
    KorvaneTest::MemorySocket socket(input);
    int64_t read = 0;
    try {
        read = body.Recv(socket);
    } catch (const CException&) {
        return;
    }
    Require(read == static_cast<int64_t>(socket.consumed()));
    if (read == 4) {
        Require(Written(body) == untouched);
        return;
    }
    Require(read == 4 + int64_t{body.PayloadSize()});
    Require(Written(body) == input.substr(4, body.PayloadSize()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    CNewVersionRequest version;
    Receive(version, input, Written(CNewVersionRequest()));
    CTclFilesRequest ruleFiles;
    Receive(ruleFiles, input, "");
    CConfigAckRequest ack;
    Receive(ack, input, Written(CConfigAckRequest()));
    return 0;
}
