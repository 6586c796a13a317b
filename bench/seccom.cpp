// Secured-channel benchmark over loopback: new-session negotiations per second, resumed-
// session attaches per second, encrypted and plain transfer in MB/s, and the bare OpenSSL
// cost of what a new session must do on the server (one DSA-1024 signature, one DH-1024
// key generation and derivation), printed as the bound a server core could reach.
//
// The server runs its connections one after another on one thread, whose CPU time gives
// the per-core figure; the client runs on the main thread.
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/BareSessionCost.h"
#include "common/CClientSession.h"
#include "common/CSecuredSocket.h"
#include "common/CServerSessionManager.h"

using namespace KorvaneCommon;
using KorvaneBench::BareCostSeconds;
using KorvaneBench::ThreadCpuSeconds;

namespace {

double WallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Serves connections sequentially; each connection's handler runs until the peer closes.
class BenchServer {
public:
    explicit BenchServer(const std::string& privateKey) {
        manager.Initialize(privateKey, 30, 86400, 0);
        listener.Listen(0);
    }
    void Run(int connections, bool sink) {
        m_cpu = 0;
        m_thread = std::thread([this, connections, sink] {
            const double start = ThreadCpuSeconds();
            std::vector<char> buffer(1 << 20);
            for (int i = 0; i < connections; ++i) {
                auto accepted = listener.Accept(-1);
                auto& socket = static_cast<CSecuredSocket&>(*accepted);
                manager.AttachSession(socket);
                if (sink) {
                    while (socket.Recv(buffer.data(), int32_t(buffer.size())) > 0) {
                    }
                } else {
                    char byte;
                    socket.Recv(&byte, 1);  // waits for the client to close
                }
            }
            m_cpu = ThreadCpuSeconds() - start;
        });
    }
    double Join() {
        m_thread.join();
        return m_cpu;
    }
    uint16_t port() const { return listener.LocalPort(); }

    CServerSessionManager manager;
    CSecuredSocket listener;

private:
    std::thread m_thread;
    double m_cpu = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const int newSessions = argc > 1 ? std::atoi(argv[1]) : 400;
    const int resumed = argc > 2 ? std::atoi(argv[2]) : 4000;
    const int megabytes = argc > 3 ? std::atoi(argv[3]) : 256;

    char pattern[] = "/tmp/seccom-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    CSecuredSocket::InstallKeys(dir + "/privatekey", dir + "/publickey");

    BenchServer server(dir + "/privatekey");
    CClientSession client;
    client.Initialize(dir + "/publickey", 30);

    // Bare bound first, on an otherwise idle process.
    const double bare = BareCostSeconds(dir + "/privatekey", newSessions);

    // New sessions: the client forgets its session before every connection.
    server.Run(newSessions, false);
    double start = WallSeconds();
    for (int i = 0; i < newSessions; ++i) {
        client.ForgetSessions();
        client.Connect("127.0.0.1", server.port());
    }
    double wall = WallSeconds() - start;
    const double newCpu = server.Join();

    // Resumed sessions: every connection names the session of the one before.
    client.ForgetSessions();
    server.Run(resumed + 1, false);
    client.Connect("127.0.0.1", server.port());
    start = WallSeconds();
    for (int i = 0; i < resumed; ++i) client.Connect("127.0.0.1", server.port());
    const double resumedWall = WallSeconds() - start;
    const double resumedCpu = server.Join();

    // Transfer: the client writes megabytes in 1 MiB sends, the server reads and drops them.
    double mbps[2] = {};
    const uint32_t flagsOf[2] = {SeccomDefaultFlags, SeccomServerProof};
    std::vector<char> block(1 << 20, 'k');
    for (int mode = 0; mode < 2; ++mode) {
        client.ForgetSessions();
        server.Run(1, true);
        {
            auto socket = client.Connect("127.0.0.1", server.port(), flagsOf[mode]);
            start = WallSeconds();
            for (int i = 0; i < megabytes; ++i) socket->Send(block.data(), int32_t(block.size()));
        }
        server.Join();
        mbps[mode] = megabytes * 1.048576 / (WallSeconds() - start);
    }

    const double perServerCore = newSessions / newCpu;
    const double bound = 1.0 / bare;
    std::printf(
        "bare OpenSSL (DSA-1024 sign + DH-1024 keygen + derive): %.3f ms  -> bound %.0f sessions/s per "
        "core\n",
        bare * 1e3, bound);
    std::printf(
        "new sessions:     %8.0f /s over loopback (client and server in one process), "
        "server CPU %.3f ms each -> %.0f /s per server core\n",
        newSessions / wall, newCpu / newSessions * 1e3, perServerCore);
    std::printf("ratio new sessions per server core / bare bound: %.1f %%\n", 100.0 * perServerCore / bound);
    std::printf("resumed attaches: %8.0f /s over loopback, server CPU %.1f us each\n", resumed / resumedWall,
                resumedCpu / (resumed + 1) * 1e6);
    std::printf("transfer:         %8.1f MB/s encrypted, %.1f MB/s plain (one connection, 1 MiB sends)\n",
                mbps[0], mbps[1]);

    client.Uninitialize();
    server.manager.Uninitialize();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
