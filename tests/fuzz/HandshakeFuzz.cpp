// Fuzz target: the server side of the secured-channel handshake, fed the fuzz bytes as
// everything the agent sends (hello, challenge, key-agreement value, then channel data)
// through a socket pair. After a successful attach it echoes one read through the session.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/CException.h"
#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"
#include "tests/support/ManualClock.h"

using namespace KorvaneCommon;

namespace {

struct Harness {
    std::string dir;
    CServerSessionManager manager;
    KorvaneTest::ManualClock clock{1'700'000'000};

    Harness() {
        char pattern[] = "/tmp/handshake-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
        CSecuredSocket::InstallKeys(dir + "/privatekey", dir + "/publickey");
        manager.Initialize(dir + "/privatekey", 1, 300, 0);
        // Each input moves the clock on a day, so that every attach purges the sessions of
        // earlier inputs and the cache stays small.
        manager.SetClock(clock);
    }
    ~Harness() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Harness harness;
    if (size > 32768) return 0;  // stays below the socket pair's buffer: the writer never blocks
    harness.clock.Advance(86400);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fds[1], data + done, size - done);
        if (n <= 0) std::abort();
        done += size_t(n);
    }
    shutdown(fds[1], SHUT_WR);  // the agent has said all it will say
    {
        CSecuredSocket server(fds[0], SeccomDefaultFlags);
        try {
            harness.manager.AttachSession(server);
            uint8_t buffer[8192];
            const int32_t received = server.Recv(buffer, sizeof buffer);
            server.Send(buffer, received);
        } catch (const CException&) {
            // Refusals are the expected outcome for most inputs.
        }
    }
    close(fds[1]);
    return 0;
}
