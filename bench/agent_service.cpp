// Throughput of the agent protocol service over loopback: request round trips on one
// encrypted connection (acknowledge-only requests, so the figure is the service's own
// cost: framing, cipher, dispatch), connections that resume a cached session, and
// connections that negotiate a new one (signature and key agreement).
// Usage: bench_agent_service [round trips] [resumed connections] [negotiations] [workers]
#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/CClientSession.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "server/session/CAgentSessionManager.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;

namespace {

// Seconds elapsed on the steady clock since start.
double Elapsed(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void RoundTrip(CSocket& socket) {
    // Built once on first use: six 32-bit fields, each converted to network byte order with htonl
    // before appending its 4 bytes.
    static const std::string request = [] {
        std::string bytes;
        for (const uint32_t field : {4u, 9u, 2u, 1u, 112u, 0u}) {
            const uint32_t value = htonl(field);
            bytes.append(reinterpret_cast<const char*>(&value), 4);
        }
        return bytes;
    }();
    socket.Send(request.data(), int32_t(request.size()));
    CHeader reply;
    // The reply is read as a header followed by an OK body. The call blocks until both arrive, so
    // each loop iteration is one complete round trip.
    reply.Recv(socket);
    COKResponse().Recv(socket);
}

}  // namespace

int main(int argc, char** argv) {
    const long roundTrips = argc > 1 ? std::atol(argv[1]) : 20000;
    const long resumed = argc > 2 ? std::atol(argv[2]) : 2000;
    const long negotiations = argc > 3 ? std::atol(argv[3]) : 50;
    const int workers = argc > 4 ? std::atoi(argv[4]) : 4;

    char dir[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string privateKey = std::string(dir) + "/privatekey";
    const std::string publicKey = std::string(dir) + "/publickey";
    CSecuredSocket::InstallKeys(privateKey, publicKey);

    // Connections below go to server.port() rather than the value passed here.
    CAgentSessionManager server(0, workers, {privateKey, 30, 0, 0});
    if (server.Init() != 0) return 1;
    CClientSession agents;
    agents.Initialize(publicKey, 30);

    {
        // The handshake happens before start is taken, so this figure covers only requests on one
        // already-secured connection.
        auto socket = agents.Connect("127.0.0.1", server.port());
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < roundTrips; ++i) RoundTrip(*socket);
        const double seconds = Elapsed(start);
        std::printf("request round trips (one encrypted connection): %ld in %.3f s, %.1f us each\n",
                    roundTrips, seconds, seconds * 1e6 / double(roundTrips));
    }
    {
        const auto start = std::chrono::steady_clock::now();
        long resumedCount = 0;
        uint32_t previous = 0;
        for (long i = 0; i < resumed; ++i) {
            auto socket = agents.Connect("127.0.0.1", server.port());
            // Counts a connection as resumed when its session id equals the previous connection's.
            // The first one is compared with 0, so 2000 connections all on one session report
            // 1999.
            resumedCount += socket->SessionId() == previous;
            previous = socket->SessionId();
            RoundTrip(*socket);
        }
        const double seconds = Elapsed(start);
        std::printf(
            "connections with one request, session offered for resumption: %ld in %.3f s, %.1f us each "
            "(%ld resumed)\n",
            resumed, seconds, seconds * 1e6 / double(resumed), resumedCount);
    }
    {
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < negotiations; ++i) {
            // Dropping the client's cached sessions before every connect forces a full negotiation
            // each time.
            agents.ForgetSessions();
            auto socket = agents.Connect("127.0.0.1", server.port());
            RoundTrip(*socket);
        }
        const double seconds = Elapsed(start);
        std::printf("connections negotiating a new session: %ld in %.3f s, %.2f ms each\n", negotiations,
                    seconds, seconds * 1e3 / double(negotiations));
    }
    // The server is stopped before its workers. The key files are removed before rmdir, because
    // rmdir only removes an empty directory.
    server.Stop(6000);
    server.StopWorkers(5000);
    std::remove(privateKey.c_str());
    std::remove(publicKey.c_str());
    rmdir(dir);
    return 0;
}
