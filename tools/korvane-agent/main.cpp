// korvane-agent: the agent side of the protocol on the command line, for administrators
// and tests.
//
//   korvane-agent pubkey HOST PORT OUTFILE
//       fetch the server's public key over a plain connection into OUTFILE
//   korvane-agent handshake HOST PORT PUBKEY [RESUMES]
//       negotiate a secured session, then reconnect RESUMES times offering it; print timings
//   korvane-agent send HOST PORT PUBKEY BODYTYPE PAYLOADFILE [options]
//       send one request whose body payload is the file's content ("-" for none) and
//       print the reply header and body
//       options: --agent-id N  --package-type N  --install-type N  --plain (no session
//       security; PUBKEY is then not read and may be "-")
//   korvane-agent rules HOST PORT PUBKEY AGENTID DIRECTORY RULESUID [--package-type N]
//       download the agent's rule files into DIRECTORY and acknowledge them as RULESUID
//   korvane-agent status HOST PORT PUBKEY [options]
//       send one status query (registration when the agent id is 0) and print the decoded
//       reply: the ids, the state, version and flags the agent is told, and each list
//       options: --agent-id N  --package-type N (1)  --install-type N (1)  --name NAME
//       (this host's name)  --hips N (1)  --ips-mode N  --version N  --uptime N
//       --ip A.B.C.D (127.0.0.1)  --udp-port N  --rules-uid N  --triggered  --resend-all
//
// Exit codes: 0 done, 1 usage, 2 connection or handshake failure, 3 error reply,
// 4 local file failure.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/CAgentQueryRequest.h"
#include "common/CAgentQueryResponse.h"
#include "common/CClientSession.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "common/ProtocolExceptions.h"
#include "common/SocketExceptions.h"
#include "tools/agent-exchange/AgentExchange.h"

using namespace KorvaneCommon;

int RulesCommand(const std::vector<std::string>& args);  // RulesCommand.cpp

namespace {

// main returns these values, and RulesCommand keeps its own copies of the first three.
constexpr int kExitUsage = 1;
constexpr int kExitConnection = 2;
constexpr int kExitErrorReply = 3;
constexpr int kExitFile = 4;
// Passed as the second argument of every CClientSession::Initialize call in this file.
constexpr int32_t kWaitLimitSeconds = 30;

// Carries an exit code up to main, and an empty text makes main print the usage instead of a
// message.
struct ToolError {
    int exitCode;
    std::string text;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: korvane-agent pubkey HOST PORT OUTFILE\n"
                 "       korvane-agent handshake HOST PORT PUBKEY [RESUMES]\n"
                 "       korvane-agent send HOST PORT PUBKEY BODYTYPE PAYLOADFILE [--agent-id N]\n"
                 "                     [--package-type N] [--install-type N] [--plain]\n"
                 "       korvane-agent rules HOST PORT PUBKEY AGENTID DIRECTORY RULESUID\n"
                 "                     [--package-type N]\n"
                 "       korvane-agent status HOST PORT PUBKEY [--agent-id N] [--package-type N]\n"
                 "                     [--install-type N] [--name NAME] [--hips N] [--ips-mode N]\n"
                 "                     [--version N] [--uptime N] [--ip A.B.C.D] [--udp-port N]\n"
                 "                     [--rules-uid N] [--triggered] [--resend-all]\n");
}

// strtol with base 0 accepts decimal, 0x hex and leading-zero octal, so "0x10" yields 16 and "010"
// yields 8. errno is cleared first so that an out-of-range long (ERANGE) is caught. The int32
// bounds also reject values that a 64-bit long can hold, such as 3000000000.
int32_t ParseInt(const std::string& text, const char* what) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        throw ToolError{kExitUsage, std::string("invalid ") + what + ": '" + text + "'"};
    return int32_t(value);
}

uint16_t ParsePort(const std::string& text) {
    const int32_t port = ParseInt(text, "port");
    // Values that parse but fall outside 1..65535, such as 0 or 70000, are rejected here with the
    // same text ParseInt would give.
    if (port < 1 || port > 65535) throw ToolError{kExitUsage, "invalid port: '" + text + "'"};
    return uint16_t(port);
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError{kExitFile, "cannot read '" + path + "'"};
    // Reads every byte in binary mode, so an empty file gives an empty payload, the same as
    // passing "-".
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    // steady_clock is monotonic, so a wall-clock adjustment during a handshake cannot skew the
    // timing.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Connects and runs the handshake, turning the channel's failures into the tool's texts.
std::unique_ptr<CSecuredSocket> Open(CClientSession& session, const std::string& host, uint16_t port,
                                     uint32_t flags, const std::string& keyPath) {
    // The specific handlers come before the CException one so that the wrong-key, connect and
    // resolve cases each get their own text. Any other CException from Connect is reported as a
    // failed handshake.
    try {
        return session.Connect(host, port, flags);
    } catch (const CSeccomAuthenticationFailed&) {
        throw ToolError{kExitConnection, "the server at " + host + ":" + std::to_string(port) +
                                             " could not prove its identity with the public key '" + keyPath +
                                             "' (wrong key?)"};
    } catch (const CSocketConnectException& e) {
        throw ToolError{kExitConnection,
                        "cannot connect to " + host + ":" + std::to_string(port) + ": " + e.message()};
    } catch (const CSocketGetHostException& e) {
        throw ToolError{kExitConnection, "cannot resolve '" + host + "': " + e.message()};
    } catch (const CException& e) {
        throw ToolError{kExitConnection, "handshake with " + host + ":" + std::to_string(port) +
                                             " failed: " + e.message() + " (is it a Korvane server?)"};
    }
}

void LoadKey(CClientSession& session, const std::string& keyPath) {
    try {
        // A key that cannot be loaded counts as a local file failure (exit 4), not a connection
        // failure.
        session.Initialize(keyPath, kWaitLimitSeconds);
    } catch (const CException& e) {
        throw ToolError{kExitFile, "cannot load the public key '" + keyPath + "': " + e.message()};
    }
}

void RecvExact(CSocket& socket, void* buffer, int32_t length) {
    // A zero length skips Recv entirely. Any count other than length, whether a short read or a
    // close, ends the tool with exit 2.
    if (length > 0 && socket.Recv(buffer, length) != length)
        throw ToolError{kExitConnection, "the server closed the connection in the middle of the reply"};
}

uint32_t RecvLength(CSocket& socket) {
    uint32_t value = 0;
    // The 4-byte length arrives in network byte order and is converted with ntohl.
    RecvExact(socket, &value, 4);
    return ntohl(value);
}

// Reads a reply header; an error reply becomes a ToolError.
CHeader RecvReplyHeader(CSocket& socket) {
    CHeader reply;
    try {
        // A zero return means the peer closed before sending a header. CHeader::Recv itself throws
        // CProtocolErrorResponse for an error reply, which becomes exit 3 carrying the error code.
        if (reply.Recv(socket) == 0) throw ToolError{kExitConnection, "the server closed the connection"};
    } catch (const CProtocolErrorResponse& e) {
        throw ToolError{kExitErrorReply, "error reply " + std::to_string(e.errorCode()) + ": " + e.message()};
    }
    return reply;
}

// A file body (replies 205 and 210): the framed name and size, then the raw content.
std::pair<std::string, std::string> RecvFileBody(CSocket& socket) {
    const uint32_t headerSize = RecvLength(socket);
    // The header is a 4-byte name length, the name and a 4-byte content size, so it is at least 8
    // bytes long, and the 200 cap limits the name to 192 bytes.
    if (headerSize < 8 || headerSize > 200) throw ToolError{kExitConnection, "malformed file body header"};
    std::vector<char> header(headerSize);
    RecvExact(socket, header.data(), int32_t(headerSize));
    uint32_t nameLength = 0;
    std::memcpy(&nameLength, header.data(), 4);
    nameLength = ntohl(nameLength);
    // The name length must account for every header byte: a 7-byte name such as "key.pem" needs a
    // 15-byte header.
    if (nameLength + 8 != headerSize) throw ToolError{kExitConnection, "malformed file body header"};
    std::string name(header.data() + 4, nameLength);
    uint32_t size = 0;
    std::memcpy(&size, header.data() + 4 + nameLength, 4);
    size = ntohl(size);
    // Capping the size at 0x7fffffff keeps the int32_t cast passed to RecvExact non-negative.
    if (size > 0x7fffffffu) throw ToolError{kExitConnection, "malformed file body size"};
    std::string content(size, '\0');
    RecvExact(socket, content.data(), int32_t(size));
    return {name, content};
}

void SendRequest(CSocket& socket, const CHeader& header, const std::string& payload) {
    // Lets the commands pass std::string payloads, with the length taken as the string's byte
    // count including any embedded zeros.
    KorvaneTools::SendRequest(socket, header, payload.data(), uint32_t(payload.size()));
}

void PrintHex(const std::string& bytes) {
    // Prints 16 bytes per row after an 8-digit hex offset. For example, 20 bytes give rows at
    // 00000000 (16 bytes) and 00000010 (4 bytes), and an empty string prints nothing.
    for (size_t offset = 0; offset < bytes.size(); offset += 16) {
        std::printf("  %08zx ", offset);
        for (size_t i = offset; i < offset + 16 && i < bytes.size(); ++i)
            std::printf(" %02x", unsigned(static_cast<unsigned char>(bytes[i])));
        std::printf("\n");
    }
}

int PublicKey(const std::vector<std::string>& args) {
    if (args.size() != 3) throw ToolError{kExitUsage, ""};
    const std::string& host = args[0];
    const uint16_t port = ParsePort(args[1]);
    CClientSession session;  // a plain session needs no key
    // Flags 0 request no session security, and the empty key path only feeds Open's error texts.
    auto socket = Open(session, host, port, 0, "");
    // Sends body type 110 with an empty payload. The reply must be 210, a file body whose content
    // is written to OUTFILE unchanged.
    SendRequest(*socket, CHeader(0, 0, 0, 110), "");
    const CHeader reply = RecvReplyHeader(*socket);
    if (reply.bodyType() != 210)
        throw ToolError{kExitConnection, "unexpected reply body type " + std::to_string(reply.bodyType())};
    const auto [name, content] = RecvFileBody(*socket);
    std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
    // The flush is checked so that a write error that appears only at flush still yields exit 4.
    if (!out || !out.write(content.data(), std::streamsize(content.size())) || !out.flush())
        throw ToolError{kExitFile, "cannot write '" + args[2] + "'"};
    std::printf("public key '%s' (%zu bytes) saved to %s\n", name.c_str(), content.size(), args[2].c_str());
    return 0;
}

int Handshake(const std::vector<std::string>& args) {
    if (args.size() != 3 && args.size() != 4) throw ToolError{kExitUsage, ""};
    const std::string& host = args[0];
    const uint16_t port = ParsePort(args[1]);
    const int32_t resumes = args.size() == 4 ? ParseInt(args[3], "resume count") : 0;
    // ParseInt accepts negatives, so a negative count is rejected here. A count of 0, or no count
    // at all, makes only the first connection.
    if (resumes < 0) throw ToolError{kExitUsage, "invalid resume count"};
    CClientSession session;
    LoadKey(session, args[2]);
    auto start = std::chrono::steady_clock::now();
    uint32_t id = 0;
    {
        // This socket lives only inside the braces, so it is closed before the resumes, and the
        // same CClientSession serves every Connect that follows.
        auto socket = Open(session, host, port, SeccomDefaultFlags, args[2]);
        id = socket->SessionId();
        std::printf("negotiated session %u (flags 0x%x) in %.3f ms\n", id, socket->flags(),
                    MillisecondsSince(start));
    }
    for (int32_t i = 1; i <= resumes; ++i) {
        start = std::chrono::steady_clock::now();
        auto socket = Open(session, host, port, SeccomDefaultFlags, args[2]);
        // A connection counts as resumed when its session id equals the previous connection's. id
        // is then updated, so each connection is compared with the one just before it.
        const uint32_t again = socket->SessionId();
        std::printf("connection %d: session %u %s in %.3f ms\n", i, again,
                    again == id ? "resumed" : "negotiated anew", MillisecondsSince(start));
        id = again;
    }
    return 0;
}

int Send(const std::vector<std::string>& args) {
    if (args.size() < 5) throw ToolError{kExitUsage, ""};
    const std::string& host = args[0];
    const uint16_t port = ParsePort(args[1]);
    const std::string& keyPath = args[2];
    const int32_t bodyType = ParseInt(args[3], "body type");
    // "-" means no payload, so the request carries a zero body length.
    const std::string payload = args[4] == "-" ? std::string() : ReadWholeFile(args[4]);
    int32_t agentId = 0, packageType = 0, installType = 0;
    bool plain = false;
    for (size_t i = 5; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--plain") {
            plain = true;
            continue;
        }
        // Every option except --plain takes the next argument as its value, so a trailing
        // --agent-id with nothing after it is a usage error.
        if (i + 1 >= args.size()) throw ToolError{kExitUsage, "option " + option + " needs a value"};
        if (option == "--agent-id")
            agentId = ParseInt(args[++i], "agent id");
        else if (option == "--package-type")
            packageType = ParseInt(args[++i], "package type");
        else if (option == "--install-type")
            installType = ParseInt(args[++i], "install type");
        else
            throw ToolError{kExitUsage, "unknown option " + option};
    }
    CClientSession session;
    // With --plain no key is loaded and the flags are 0, so PUBKEY is never read.
    if (!plain) LoadKey(session, keyPath);
    auto socket = Open(session, host, port, plain ? 0 : SeccomDefaultFlags, keyPath);
    try {
        SendRequest(*socket, CHeader(agentId, packageType, installType, bodyType), payload);
        const CHeader reply = RecvReplyHeader(*socket);
        std::printf(
            "reply header: version %d, AgentId %d, AgentPackageType %d, InstallTypeId %d, body type %d\n",
            reply.version(), reply.agentId(), reply.agentPackageType(), reply.installTypeId(),
            reply.bodyType());
        // Types 205 and 210 carry a file body, shown by name, size and hex. Type 211 is not read
        // at all. Any other type is read as a 4-byte length followed by that many bytes.
        if (reply.bodyType() == 205 || reply.bodyType() == 210) {
            const auto [name, content] = RecvFileBody(*socket);
            std::printf("file '%s', %zu bytes\n", name.c_str(), content.size());
            PrintHex(content);
        } else if (reply.bodyType() == 211) {
            std::printf("rule files follow (not decoded)\n");
        } else {
            const uint32_t size = RecvLength(*socket);
            // The 16 MiB cap keeps an unexpected length from causing a huge allocation before the
            // read.
            if (size > 16u * 1024 * 1024) throw ToolError{kExitConnection, "reply body too large"};
            std::string body(size, '\0');
            RecvExact(*socket, body.data(), int32_t(size));
            std::printf("body: %u bytes\n", size);
            PrintHex(body);
        }
    } catch (const CSocketException& e) {
        // Socket failures during the exchange become exit 2, while ToolErrors thrown inside pass
        // through unchanged.
        throw ToolError{kExitConnection, "connection failed: " + e.message()};
    }
    return 0;
}

std::string Quoted(const std::vector<std::string>& texts) {
    std::string joined;
    // Each text is wrapped in double quotes and separated by one space inside brackets: {"a", "b"}
    // becomes ["a" "b"], and an empty list becomes [].
    for (const std::string& text : texts) joined += (joined.empty() ? "\"" : " \"") + text + "\"";
    return "[" + joined + "]";
}

void PrintStatusReply(const CHeader& header, const KorvaneConsole::CAgentQueryResponse& reply) {
    using Reply = KorvaneConsole::CAgentQueryResponse;
    std::printf("AgentId %d (AgentPackageType %d, InstallTypeId %d)\n", header.agentId(),
                header.agentPackageType(), header.installTypeId());
    std::printf(
        "RequestedState %d\nIPSRequestedOpMode %d\nNewVersionId %d\nHeartbeatFrequency %d\n"
        "MaxEventLatency %d\nTriggerAnswered %d\n",
        reply.RequestedState, reply.IPSRequestedOpMode, reply.NewVersionId, reply.HeartbeatFrequency,
        reply.MaxEventLatency, reply.TriggerAnswered);
    // The flags are printed in hex, followed by a name for each known bit that is set, so a value
    // of 0 prints only 0x00.
    std::printf("UpdateFlags 0x%02x%s%s%s%s\n", reply.UpdateFlags,
                reply.UpdateFlags & Reply::kPoliciesIncluded ? " policies" : "",
                reply.UpdateFlags & Reply::kExceptionsIncluded ? " exceptions" : "",
                reply.UpdateFlags & Reply::kSeveritiesIncluded ? " severities" : "",
                reply.UpdateFlags & Reply::kNewRulesAvailable ? " new-rules" : "");
    std::printf("policies %zu\n", reply.Policies.size());
    for (const auto& policy : reply.Policies) {
        const auto& r = policy.reactions();
        // Reactions are printed in the order info, low, medium, high.
        std::printf("  group \"%s\" id %d sid \"%s\" reactions %d %d %d %d\n", policy.groupName().c_str(),
                    policy.groupId(), policy.groupSid().c_str(), r.reactionInfo, r.reactionLow,
                    r.reactionMedium, r.reactionHigh);
    }
    std::printf("exceptions %zu\n", reply.Exceptions.size());
    for (const auto& exception : reply.Exceptions) {
        // Signature ids are joined with single spaces and no leading separator.
        std::string signatures;
        for (const int32_t id : exception.signatures)
            signatures += (signatures.empty() ? "" : " ") + std::to_string(id);
        std::vector<std::string> parameters;
        for (const auto& [name, value] : exception.parameters) parameters.push_back(name + "=" + value);
        std::printf("  signatures [%s] processes %s users %s groups %s parameters %s\n", signatures.c_str(),
                    Quoted(exception.processes).c_str(), Quoted(exception.users).c_str(),
                    Quoted(exception.groups).c_str(), Quoted(parameters).c_str());
    }
    std::printf("severities %zu\n", reply.Severities.size());
    for (const auto& [signature, level] : reply.Severities)
        std::printf("  signature %d level %d\n", signature, level);
}

std::string LocalHostName() {
    char name[256] = {};
    // The buffer starts zeroed and gethostname is given one byte less than its size, so the name
    // stays terminated even when truncated. On failure the name is empty.
    return ::gethostname(name, sizeof name - 1) == 0 ? name : "";
}

int Status(const std::vector<std::string>& args) {
    if (args.size() < 3) throw ToolError{kExitUsage, ""};
    const std::string& host = args[0];
    const uint16_t port = ParsePort(args[1]);
    const std::string& keyPath = args[2];
    // Defaults set before the options are read: package and install type 1, HIPS status 1, this
    // host's name and the loopback address in network byte order.
    int32_t agentId = 0, packageType = 1, installType = 1;
    KorvaneConsole::CAgentQueryRequest request;
    request.HIPSStatus = 1;
    request.ComputerName = LocalHostName();
    request.IP = htonl(INADDR_LOOPBACK);
    for (size_t i = 3; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--triggered") {
            request.TriggeredQuery = 1;
            continue;
        }
        if (option == "--resend-all") {
            request.ResendAll = true;
            continue;
        }
        // Only --triggered and --resend-all stand alone, and every other option consumes the next
        // argument as its value.
        if (i + 1 >= args.size()) throw ToolError{kExitUsage, "option " + option + " needs a value"};
        const std::string& value = args[++i];
        if (option == "--agent-id") {
            agentId = ParseInt(value, "agent id");
        } else if (option == "--package-type") {
            packageType = ParseInt(value, "package type");
        } else if (option == "--install-type") {
            installType = ParseInt(value, "install type");
        } else if (option == "--name") {
            request.ComputerName = value;
        } else if (option == "--hips") {
            request.HIPSStatus = ParseInt(value, "HIPS status");
        } else if (option == "--ips-mode") {
            request.IPSOpMode = ParseInt(value, "IPS mode");
        } else if (option == "--version") {
            request.VersionId = ParseInt(value, "version");
        } else if (option == "--uptime") {
            request.UpTime = ParseInt(value, "up-time");
        } else if (option == "--udp-port") {
            // The int32 value is narrowed to int16_t, which keeps its low 16 bits, so 40000 is
            // stored as -25536.
            request.UdpPort = static_cast<int16_t>(ParseInt(value, "UDP port"));
        } else if (option == "--rules-uid") {
            // ParseInt limits the input to the int32 range, and the value is then reinterpreted as
            // unsigned, so -1 is stored as 4294967295.
            request.LastRulesUID = static_cast<uint32_t>(ParseInt(value, "rules UID"));
        } else if (option == "--ip") {
            in_addr address{};
            // inet_pton writes the address in network byte order, the same order as the loopback
            // default.
            if (inet_pton(AF_INET, value.c_str(), &address) != 1)
                throw ToolError{kExitUsage, "invalid IPv4 address: '" + value + "'"};
            request.IP = address.s_addr;
        } else {
            throw ToolError{kExitUsage, "unknown option " + option};
        }
    }
    CClientSession session;
    LoadKey(session, keyPath);
    auto socket = Open(session, host, port, SeccomDefaultFlags, keyPath);
    try {
        // The request builds its own body and supplies its body type for the header. The bytes are
        // copied into a string to use the local SendRequest overload.
        const std::vector<uint8_t> payload = request.BuildPayload();
        SendRequest(*socket, CHeader(agentId, packageType, installType, request.bodyType()),
                    std::string(payload.begin(), payload.end()));
        const CHeader header = RecvReplyHeader(*socket);
        if (header.bodyType() != KorvaneConsole::CAgentQueryResponse::kBodyType)
            throw ToolError{kExitConnection,
                            "unexpected reply body type " + std::to_string(header.bodyType())};
        KorvaneConsole::CAgentQueryResponse reply;
        // Recv runs only after the header type matches, so the decoder sees only its own body
        // type.
        reply.Recv(*socket);
        PrintStatusReply(header, reply);
    } catch (const CSocketException& e) {
        throw ToolError{kExitConnection, "connection failed: " + e.message()};
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return kExitUsage;
    }
    const std::string command = argv[1];
    // argv[1] selects the command, and the command functions see only the arguments after it, so
    // args[0] is HOST.
    const std::vector<std::string> args(argv + 2, argv + argc);
    try {
        if (command == "pubkey") return PublicKey(args);
        if (command == "handshake") return Handshake(args);
        if (command == "send") return Send(args);
        if (command == "rules") return RulesCommand(args);
        if (command == "status") return Status(args);
        // An unknown command throws with an empty text, which prints the usage and exits with 1.
        throw ToolError{kExitUsage, ""};
    } catch (const ToolError& e) {
        if (e.text.empty()) {
            Usage();
        } else {
            std::fprintf(stderr, "korvane-agent: %s\n", e.text.c_str());
        }
        return e.exitCode;
    } catch (const CException& e) {
        // Any CException that a command does not turn into a ToolError ends with exit 2.
        std::fprintf(stderr, "korvane-agent: %s\n", e.message().c_str());
        return kExitConnection;
    }
}
