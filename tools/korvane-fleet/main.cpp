// korvane-fleet: plays many agents against one server, for sizing and load runs.
//
//   korvane-fleet register N [options]   add N agents to the fleet and register each once
//   korvane-fleet run [options]          every agent calls in each heartbeat, for --duration
//   korvane-fleet storm [options]        every agent calls in at once; ends when all were answered
//   korvane-fleet max [options]          closed loop on --connections workers, for --duration
//
// options: --host H (127.0.0.1)  --port N (5000)  --key PUBKEY (the server's public key file)
//   --state FILE (fleet.state)  --connections C (32)  --duration S (10)  --heartbeat S (the
//   server's HeartbeatFrequency)  --jitter F (0.1)  --events-per-minute E (0)  --version V
//   (1500, for new agents)  --name-prefix P (fleet)  --package-type N (1)  --install-type N (1)
//   --signature N (1: the SignatureId of reported events)  --trigger-ports N (4)
//   --trigger-port-base N (any free ports; fixed ones let triggers reach a fleet across runs)
//   --wait-limit S (30)  --quiet (no progress lines)
//   --until-exception-lists N, --until-triggers-answered N: run and max end early once N
//   replies carried the exception list, or N visits answered a trigger
//
// A progress line per second goes to stderr, the summary to stdout; its last line holds
// key=value pairs for scripts. Exit codes: 0 done, 1 usage, 2 a request failed (or an agent
// of register/storm was never answered), 4 local file failure.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/CException.h"
#include "common/SeccomCrypto.h"
#include "tools/korvane-fleet/FleetRunner.h"
#include "tools/korvane-fleet/FleetState.h"

using namespace KorvaneFleet;

namespace {

constexpr int kExitUsage = 1;
constexpr int kExitFailures = 2;
constexpr int kExitFile = 4;

struct UsageError {
    std::string text;
};

void Usage() {
    std::fprintf(stderr,
                 "usage: korvane-fleet register N|run|storm|max [--host H] [--port N] [--key PUBKEY]\n"
                 "         [--state FILE] [--connections C] [--duration S] [--heartbeat S] [--jitter F]\n"
                 "         [--events-per-minute E] [--version V] [--name-prefix P] [--package-type N]\n"
                 "         [--install-type N] [--signature N] [--trigger-ports N]\n"
                 "         [--trigger-port-base N] [--wait-limit S] [--quiet] [--until-exception-lists N]\n"
                 "         [--until-triggers-answered N]\n");
}

double ParseNumber(const std::string& text, const char* what, double low, double high) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !(value >= low && value <= high))
        throw UsageError{std::string("invalid ") + what + ": '" + text + "'"};
    return value;
}

struct Options {
    std::string mode;
    int64_t newAgents = 0;
    std::string keyPath = "publickey";
    std::string statePath = "fleet.state";
    std::string prefix = "fleet";
    int32_t version = 1500;
    FleetTarget target;
    RunOptions run;
};

Options Parse(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError{""};
    Options o;
    o.target.port = 5000;
    o.run.progress = stderr;
    o.mode = args[0];
    size_t i = 1;
    if (o.mode == "register") {
        if (args.size() < 2) throw UsageError{"register needs the number of agents"};
        o.newAgents = int64_t(ParseNumber(args[1], "agent count", 1, 10'000'000));
        i = 2;
    } else if (o.mode != "run" && o.mode != "storm" && o.mode != "max") {
        throw UsageError{"unknown mode '" + o.mode + "'"};
    }
    for (; i < args.size(); ++i) {
        const std::string& option = args[i];
        if (option == "--quiet") {
            o.run.progress = nullptr;
            continue;
        }
        if (i + 1 >= args.size()) throw UsageError{"option " + option + " needs a value"};
        const std::string& value = args[++i];
        if (option == "--host") o.target.host = value;
        else if (option == "--port") o.target.port = uint16_t(ParseNumber(value, "port", 1, 65535));
        else if (option == "--key") o.keyPath = value;
        else if (option == "--state") o.statePath = value;
        else if (option == "--name-prefix") o.prefix = value;
        else if (option == "--connections") o.run.connections = int32_t(ParseNumber(value, "connections", 1, 4096));
        else if (option == "--duration") o.run.durationSeconds = ParseNumber(value, "duration", 0, 1e7);
        else if (option == "--heartbeat") o.run.heartbeatSeconds = ParseNumber(value, "heartbeat", 0.001, 1e7);
        else if (option == "--jitter") o.run.jitter = ParseNumber(value, "jitter", 0, 0.99);
        else if (option == "--events-per-minute") o.run.eventsPerMinute = ParseNumber(value, "event rate", 0, 1e6);
        else if (option == "--version") o.version = int32_t(ParseNumber(value, "version", 0, INT32_MAX));
        else if (option == "--package-type") o.target.packageType = int32_t(ParseNumber(value, "package type", 0, INT32_MAX));
        else if (option == "--install-type") o.target.installType = int32_t(ParseNumber(value, "install type", 0, INT32_MAX));
        else if (option == "--signature") o.target.signatureId = int32_t(ParseNumber(value, "signature", INT32_MIN, INT32_MAX));
        else if (option == "--trigger-ports") o.run.triggerPorts = int32_t(ParseNumber(value, "trigger ports", 0, 64));
        else if (option == "--trigger-port-base") o.run.triggerPortBase = uint16_t(ParseNumber(value, "port", 1, 65000));
        else if (option == "--until-exception-lists") o.run.untilExceptionLists = int64_t(ParseNumber(value, "count", 1, 1e9));
        else if (option == "--until-triggers-answered") o.run.untilTriggersAnswered = int64_t(ParseNumber(value, "count", 1, 1e9));
        else if (option == "--wait-limit") o.target.waitLimitSeconds = int32_t(ParseNumber(value, "wait limit", 1, 86400));
        else throw UsageError{"unknown option " + option};
    }
    o.run.mode = o.mode == "run" ? RunOptions::Mode::Paced
                 : o.mode == "max" ? RunOptions::Mode::Closed
                                   : RunOptions::Mode::Once;
    return o;
}

void PrintSummary(const Options& o, const FleetSummary& s, int64_t agents, int64_t givenUp) {
    std::printf("%s: %lld agents, %.1f s\n", o.mode.c_str(), (long long)agents, s.seconds);
    const double seconds = s.seconds > 0 ? s.seconds : 1;
    std::printf("  status queries  %lld (%.1f/s)\n", (long long)s.queries, double(s.queries) / seconds);
    std::printf("  registrations   %lld (%.1f/s)\n", (long long)s.registrations, double(s.registrations) / seconds);
    std::printf("  security events %lld (%.1f/s)\n", (long long)s.events, double(s.events) / seconds);
    std::printf("  rule downloads  %lld, firewall exchanges %lld\n", (long long)s.ruleDownloads,
                (long long)s.firewallExchanges);
    std::printf("  triggers        %lld received, %lld answered\n", (long long)s.triggersReceived,
                (long long)s.triggersAnswered);
    std::printf("  exception lists %lld\n", (long long)s.exceptionLists);
    std::printf("  sessions        %lld resumed, %lld negotiated, %lld resumptions refused\n", (long long)s.resumed,
                (long long)s.negotiated, (long long)s.resumptionsRefused);
    std::printf("  latency         p50 %.2f ms, p95 %.2f ms, p99 %.2f ms, max %.2f ms\n", s.p50, s.p95, s.p99, s.maxMs);
    std::printf("  failures        %lld", (long long)s.failures);
    for (const auto& [kind, count] : s.failuresByKind) std::printf(", %s: %lld", kind.c_str(), (long long)count);
    std::printf("\n");
    if (!s.firstFailure.empty()) std::printf("  first failure   %s\n", s.firstFailure.c_str());
    if (givenUp > 0) std::printf("  never answered  %lld agents\n", (long long)givenUp);
    std::printf("%s given_up=%lld\n", SummaryLine(s).c_str(), (long long)givenUp);
}

int Main(const std::vector<std::string>& args) {
    Options o = Parse(args);
    KorvaneCommon::EvpPkeyPtr key;
    if (!KorvaneCommon::SeccomCrypto::LoadPublicKey(o.keyPath, key) ||
        !KorvaneCommon::SeccomCrypto::RegisterChannelCipher()) {
        std::fprintf(stderr, "korvane-fleet: cannot load the server's public key '%s'\n", o.keyPath.c_str());
        return kExitFile;
    }
    o.target.serverKey = key.get();
    std::vector<FleetAgent> agents = LoadFleet(o.statePath);
    std::vector<uint32_t> selected;
    if (o.mode == "register") {
        for (int64_t n = 0; n < o.newAgents; ++n) {
            FleetAgent agent;
            agent.name = o.prefix + "-" + std::to_string(agents.size());
            agent.versionId = o.version;
            agents.push_back(std::move(agent));
        }
        for (uint32_t i = 0; i < agents.size(); ++i)
            if (agents[i].agentId == 0) selected.push_back(i);
    } else if (agents.empty()) {
        std::fprintf(stderr, "korvane-fleet: no agents in '%s' (register some first)\n", o.statePath.c_str());
        return kExitUsage;
    }
    FleetRunner runner(agents, o.target, o.run);
    const FleetSummary summary = runner.Run(selected);
    SaveFleet(o.statePath, agents);
    PrintSummary(o, summary, int64_t(o.mode == "register" ? selected.size() : agents.size()), runner.givenUp());
    // Once modes retry refused visits; an agent answered in the end is no failure there.
    const bool failed = o.run.mode == RunOptions::Mode::Once ? runner.givenUp() > 0 : summary.failures > 0;
    return failed ? kExitFailures : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Main(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const UsageError& e) {
        if (!e.text.empty()) std::fprintf(stderr, "korvane-fleet: %s\n", e.text.c_str());
        Usage();
        return kExitUsage;
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "korvane-fleet: %s\n", e.what());
        return kExitFile;
    } catch (const KorvaneCommon::CException& e) {
        std::fprintf(stderr, "korvane-fleet: %s\n", e.message().c_str());
        return kExitFailures;
    }
}
