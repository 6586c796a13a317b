// How long one read of a setting that is not cached takes: the configuration store is
// parsed again at every such read, so settings read per connection pay this each time.
// Usage: bench_configuration_read [reads]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/CConfiguration.h"

int main(int argc, char** argv) {
    const long reads = argc > 1 ? std::atol(argv[1]) : 200000;
    char path[] = "/tmp/korvane-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return 1;
    // A store of realistic size: every setting and a comment for each.
    const std::string store =
        "# install\nInstallPath=/opt/korvane\n# policy\nErrorPolicy=0x00050505\nkorvane4=korvane4\nServerPort=5000\n"
        "ServerThreads=40\nNotifyServerPeriod=5\nDisconnectMarkerPeriod=300\nStowmerePeriod=86400\n"
        "PersistentKeyValidTime=3600\nPersistentKeyVariance=600\nSeccomTimeout=30\nUploadSizeLimit=50\n"
        "UploadFileLimit=100\nTriggerWaitFactor=2000\nHeartBeatFactor=58\nMaxEventLatencyFactor=5\n"
        "ConsoleVersion=5.\nInstallType=Local\n";
    if (write(fd, store.data(), store.size()) != static_cast<ssize_t>(store.size())) return 1;
    close(fd);
    setenv("KORVANE_CONFIG", path, 1);

    KorvaneConsole::CConfiguration configuration;
    long sum = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < reads; ++i) sum += configuration.SeccomTimeout();
    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    unlink(path);
    std::printf("%ld reads of SeccomTimeout in %.3f s: %.2f us per read (checksum %ld)\n", reads, elapsed,
                elapsed * 1e6 / static_cast<double>(reads), sum);
    return 0;
}
