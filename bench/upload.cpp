// Upload throughput: a 100 MB file sent by an agent through the agent protocol service
// (encrypted channel, file body, stored with a temporary, fsync and rename in the agent's
// upload directory), against a plain loopback copy in the same run: a raw TCP connection
// whose receiver writes the bytes to a file in the same file system and fsyncs it. The
// ratio is the service's share of what the machine's loopback and disk allow.
//
// With the private database's environment loaded, the upload's system event is written
// there; without it the write fails quietly. Either way its cost is negligible here.
//
// Usage: bench_upload [megabytes, default 100] [rounds, default 3]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/Measures.h"
#include "common/CClientSession.h"
#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "common/CErrorResponse.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "database/CSharedDatabase.h"
#include "server/handlers/CFileUploadProtocolHandler.h"
#include "server/session/CAgentSessionManager.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;

namespace {

constexpr int32_t kAgentId = 990002;
constexpr size_t kCopyChunk = 65536;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n <= 0) return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Seconds for one upload through the service, from the request's first byte to the
// acknowledgement.
double ServiceUpload(CClientSession& agents, uint16_t port, const std::string& file) {
    auto socket = agents.Connect("127.0.0.1", port);
    const CFileUploadRequest request(file);
    const auto start = std::chrono::steady_clock::now();
    CHeader(kAgentId, 2, 1, CFileUploadRequest::kBodyType).Send(*socket);
    request.Send(*socket);
    CHeader reply;
    reply.Recv(*socket);
    COKResponse().Recv(*socket);
    return Seconds(start);
}

// Seconds for the same bytes over a raw loopback connection into a file, fsynced, until
// the receiver's one-byte acknowledgement.
double PlainCopy(const std::string& file, const std::string& target) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    std::thread receiver([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> buffer(kCopyChunk);
        ssize_t n = 0;
        while ((n = ::recv(connection, buffer.data(), buffer.size(), 0)) > 0)
            WriteAll(out, buffer.data(), size_t(n));
        ::fsync(out);
        ::close(out);
        const char ack = 1;
        ::send(connection, &ack, 1, MSG_NOSIGNAL);
        ::close(connection);
    });
    const int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    const int in = ::open(file.c_str(), O_RDONLY);
    const auto start = std::chrono::steady_clock::now();
    ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::vector<char> buffer(kCopyChunk);
    ssize_t n = 0;
    while ((n = ::read(in, buffer.data(), buffer.size())) > 0) {
        for (ssize_t sent = 0; sent < n;) {
            const ssize_t m = ::send(sender, buffer.data() + sent, size_t(n - sent), MSG_NOSIGNAL);
            if (m <= 0) break;
            sent += m;
        }
    }
    ::shutdown(sender, SHUT_WR);
    char ack = 0;
    ::recv(sender, &ack, 1, 0);
    const double seconds = Seconds(start);
    receiver.join();
    ::close(in);
    ::close(sender);
    ::close(listener);
    return ack == 1 ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 100;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

    char dir[] = "/tmp/korvane-bench-XXXXXX";
    if (!mkdtemp(dir)) return 2;
    const std::string install = dir;
    const std::string privateKey = install + "/privatekey";
    const std::string publicKey = install + "/publickey";
    const std::string config = install + "/KorvaneConsole.conf";
    const std::string file = install + "/upload.bin";
    {
        FILE* out = std::fopen(config.c_str(), "w");
        if (!out) return 2;
        std::fprintf(out, "InstallPath=%s\n", install.c_str());
        std::fclose(out);
        setenv("KORVANE_CONFIG", config.c_str(), 1);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 7);
        for (long i = 0; i < megabytes; ++i)
            if (fd < 0 || !WriteAll(fd, block.data(), block.size())) return 2;
        ::close(fd);
    }
    CDebug quiet(0, "/dev/null");  // a failed event write is nothing to report here
    CDebug::SetInstance(&quiet);
    if (const char* dsn = std::getenv("KORVANE_TEST_DSN")) CSharedDatabase::SetDataSourceName(dsn);
    CSecuredSocket::InstallKeys(privateKey, publicKey);

    int status = 0;
    try {
        CConfiguration configuration;
        HandlerContext context;
        context.configuration = &configuration;
        CAgentSessionManager server(0, 2, {privateKey, 30, 0, 0}, context);
        if (server.Init() != 0) return 2;
        CClientSession agents;
        agents.Initialize(publicKey, 30);
        const std::string stored = install + "/Upload/" + std::to_string(kAgentId) + "/upload.bin";
        std::vector<double> service, plain, ratio;
        for (int round = 0; round < rounds; ++round) {
            service.push_back(ServiceUpload(agents, server.port(), file));
            std::remove(stored.c_str());
            plain.push_back(PlainCopy(file, install + "/plain.bin"));
            std::remove((install + "/plain.bin").c_str());
            ratio.push_back(plain.back() / service.back());
        }
        const double size = double(megabytes);
        std::printf("upload of %ld MB, %d rounds alternating, medians\n", megabytes, rounds);
        std::printf("service (encrypted file body to disk, fsync)  %8.3f s %8.1f MB/s\n",
                    KorvaneBench::Median(service), size / KorvaneBench::Median(service));
        std::printf("plain loopback copy to disk, fsync            %8.3f s %8.1f MB/s\n",
                    KorvaneBench::Median(plain), size / KorvaneBench::Median(plain));
        std::printf("service / plain copy throughput              %8.2f\n", KorvaneBench::Median(ratio));
        server.Stop(6000);
        server.StopWorkers(5000);
    } catch (const CException& e) {
        std::fprintf(stderr, "%s: %s\n", e.category(), e.message().c_str());
        status = 1;
    }
    CDebug::SetInstance(nullptr);
    std::filesystem::remove_all(install);
    return status;
}
