// Benchmark of the trigger manager's sending loop with pacing off (TriggerWaitFactor 0):
// wake-up datagrams per second for a queue of agents on loopback, against a plain sendto
// loop of the same datagrams on one socket in the same run as the bound.
// Usage: bench_trigger_send [agents]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "common/Clock.h"
#include "database/AgentCacheEntry.h"
#include "database/CSchemaCatalog.h"
#include "server/tasks/CTriggerManager.h"

using namespace KorvaneConsole;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int32_t count = argc > 1 ? std::atoi(argv[1]) : 100000;
    KorvaneCommon::CDebug log(0, "/dev/null");
    KorvaneCommon::CDebug::SetInstance(&log);
    char configPath[] = "/tmp/bench-trigger-XXXXXX";
    const int configFile = mkstemp(configPath);
    std::ofstream(configPath) << "ServerThreads=40\nTriggerWaitFactor=0\n";
    ::close(configFile);
    ::setenv("KORVANE_CONFIG", configPath, 1);

    // The agents' socket: datagrams beyond its buffer are dropped by the kernel, which
    // does not slow the sender.
    const int receiver = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);

    CSchemaCatalog catalog;
    std::vector<std::unique_ptr<CAgentCacheEntry>> agents;
    for (int32_t agentId = 1; agentId <= count; ++agentId) {
        auto entry = std::make_unique<CAgentCacheEntry>(std::make_unique<CAgentRecord>(catalog.Get("Agent")));
        entry->record().SetLong("AgentId", agentId);
        entry->record().SetText("IP", "127.0.0.1");
        entry->record().SetLong("UdpPort", ntohs(address.sin_port));
        entry->record().SetLong("VersionId", 1500);
        agents.push_back(std::move(entry));
    }

    CConfiguration configuration;
    KorvaneCommon::AClock& clock = KorvaneCommon::CSystemClock::Instance();
    CTriggerManager triggers(configuration, clock);
    const int64_t deadline = clock.Now() + 3600;
    for (auto& agent : agents) triggers.Trigger(*agent, deadline, 0);
    const Clock::time_point start = Clock::now();
    triggers.Start();
    while (triggers.PendingCount() != 0) std::this_thread::yield();
    triggers.Stop(2000);  // waits for the last send
    const double manager = std::chrono::duration<double>(Clock::now() - start).count();

    const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
    const Clock::time_point boundStart = Clock::now();
    for (int32_t agentId = 1; agentId <= count; ++agentId) {
        const uint32_t datagram[2] = {htonl(static_cast<uint32_t>(agentId)), 0};
        ::sendto(sender, datagram, sizeof datagram, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
                 sizeof address);
    }
    const double bound = std::chrono::duration<double>(Clock::now() - boundStart).count();

    std::printf("%d wake-ups, pacing off\n", count);
    std::printf("CTriggerManager:     %8.3f s  %10.0f datagrams/s\n", manager, count / manager);
    std::printf("plain sendto loop:   %8.3f s  %10.0f datagrams/s\n", bound, count / bound);
    std::printf("manager / bound time ratio: %.2f\n", manager / bound);
    ::close(sender);
    ::close(receiver);
    ::unlink(configPath);
    KorvaneCommon::CDebug::SetInstance(nullptr);
    return 0;
}
