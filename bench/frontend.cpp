// The agent service's front end under connections that do not behave, each goal printed as
// a ratio against its bound, all in one run:
//   (a) 1,000 idle and 100 trickling connections (half within the hello, half within a
//       request after their handshake; a byte every 5 s) are held open while 100 agents at
//       once each negotiate a new session and send one request: the 99th percentile of
//       their times against 1 s, and how many were refused (bound 0);
//   (b) the server's resident memory per waiting connection with 10,000 idle ones, against
//       16 KB (taken first, so that no memory freed by earlier connections is reused);
//   (c) a storm of 10,000 connections opened at once, each with a handshake (server proof)
//       and one request, against the same 10,000 run 8 at a time: the time ratio against
//       1.5, failures and the kernel's listen-queue drops (bound 0 each).
// The server (8 workers, default limits) runs in this process; the clients run in a child
// forked before any thread starts, so that each side has its own descriptor limit. Every
// client connection comes from its own loopback address, as agents do: the per-address
// handshake cap is not what is measured here.
// Usage: bench_frontend [storm connections] [idle connections]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Measures.h"
#include "common/CClientSession.h"
#include "common/CErrorResponse.h"
#include "common/CException.h"
#include "common/CHeader.h"
#include "common/CSecuredSocket.h"
#include "server/session/CAgentSessionManager.h"

using namespace KorvaneCommon;
using namespace KorvaneConsole;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWorkers = 8;
constexpr int kIdle = 1000;
constexpr int kTrickling = 100;
constexpr int kAgents = 100;
constexpr int kSequentialWidth = 8;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

std::string Be32(uint32_t value) {
    const uint32_t big = htonl(value);
    return std::string(reinterpret_cast<const char*>(&big), 4);
}

// An acknowledge-only request: the service's own cost.
std::string Request() {
    return Be32(4) + Be32(9) + Be32(2) + Be32(1) + Be32(112) + Be32(0);
}

// The parent and the child talk in lines over two pipes.
class Line {
public:
    Line(int in, int out) : m_in(in), m_out(out) {}
    void Say(const std::string& text) {
        const std::string line = text + "\n";
        if (write(m_out, line.data(), line.size()) != ssize_t(line.size())) std::exit(2);
    }
    std::string Hear() {
        std::string line;
        char c = 0;
        while (read(m_in, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    int m_in;
    int m_out;
};

// ---- the server side ----

class CountingManager : public CAgentSessionManager {
public:
    using CAgentSessionManager::CAgentSessionManager;
    ~CountingManager() override {
        Stop(6000);
        StopWorkers(5000);
    }
    // Waits (a minute at most) until that many connections were accepted in all.
    bool WaitAccepted(long count) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_accepted >= count; });
    }

protected:
    void OnAcceptPass() override {
        {
            std::lock_guard lock(m_lock);
            ++m_accepted;
        }
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    long m_accepted = 0;
};

int Serve(const std::string& dir, Line& line) {
    CAgentSessionManager::ChannelSettings channel{dir + "/privatekey", 30, 0, 0};
    CountingManager server(0, kWorkers, channel);
    if (server.Init() != 0) return 1;
    line.Say(std::to_string(server.port()));
    for (;;) {
        std::istringstream command(line.Hear());
        std::string verb;
        command >> verb;
        if (verb == "accepted") {
            long count = 0;
            command >> count;
            line.Say(server.WaitAccepted(count) ? "ok" : "timeout");
        } else if (verb == "rss") {
            line.Say(std::to_string(KorvaneBench::ResidentKb()));
        } else {
            return verb == "done" ? 0 : 1;
        }
    }
}

// ---- the client side ----

// Each client connection has its own source address: 127.1.0.1 on.
int Open(uint16_t port, uint32_t source, bool blocking) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) + (1u << 16) + 1 + source);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The kernel's count of connection attempts its listen queues dropped.
long ListenDrops() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value)
            if (name == "ListenDrops") return std::stol(value);
    }
    return -1;
}

struct Client {
    uint16_t port;
    Line& line;
    CClientSession& agents;
    std::atomic<uint32_t> nextSource{0};
    std::atomic<long> opened{0};  // connections the server has to have accepted

    int OpenNew(bool blocking) {
        ++opened;
        return Open(port, nextSource++, blocking);
    }
    void AwaitAccepted() {
        line.Say("accepted " + std::to_string(opened));
        if (line.Hear() != "ok") std::fprintf(stderr, "the server did not accept every connection\n");
    }
    long ResidentKb() {
        line.Say("rss");
        return std::stol(line.Hear());
    }
    // A new session on a connection of its own (no cached session to resume); none when
    // the connection or its handshake failed.
    std::unique_ptr<CSecuredSocket> Agent() {
        const uint32_t source = nextSource;
        const int fd = OpenNew(true);
        if (fd < 0) return nullptr;
        auto socket = std::make_unique<CSecuredSocket>(fd, SeccomDefaultFlags);
        try {
            agents.AttachSession(*socket, "agent " + std::to_string(source), SeccomDefaultFlags);
        } catch (const CException&) {
            return nullptr;
        }
        return socket;
    }
};

void RoundTrip(CSocket& socket) {
    static const std::string request = Request();
    socket.Send(request.data(), int32_t(request.size()));
    CHeader reply;
    reply.Recv(socket);
    COKResponse().Recv(socket);
}

// Sends one byte to each every 5 s until stopped.
class Trickle {
public:
    explicit Trickle(std::vector<std::function<void()>> senders)
        : m_senders(std::move(senders)), m_thread([this] { Run(); }) {}
    ~Trickle() {
        {
            std::lock_guard lock(m_lock);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    void Run() {
        std::unique_lock lock(m_lock);
        do {
            for (auto& send : m_senders) send();
        } while (!m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_stop; }));
    }
    std::vector<std::function<void()>> m_senders;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_stop = false;
    std::thread m_thread;
};

void HeldOpen(Client& client) {
    std::vector<int> held;
    for (int i = 0; i < kIdle; ++i) held.push_back(client.OpenNew(true));
    std::vector<std::function<void()>> senders;
    static const std::string hello(16, '\2');
    std::vector<std::unique_ptr<CSecuredSocket>> midRequest;
    for (int i = 0; i < kTrickling / 2; ++i) {
        const int fd = client.OpenNew(true);
        held.push_back(fd);
        senders.push_back([fd, sent = size_t(0)]() mutable {
            if (sent < hello.size()) sent += size_t(std::max<ssize_t>(0, send(fd, &hello[sent], 1, MSG_NOSIGNAL)));
        });
    }
    for (int i = 0; i < kTrickling / 2; ++i) {
        midRequest.push_back(client.Agent());
        if (!midRequest.back()) continue;
        senders.push_back([socket = midRequest.back().get(), sent = size_t(0)]() mutable {
            static const std::string request = Request();
            try {
                if (sent < request.size() - 1) socket->Send(&request[sent++], 1);
            } catch (const CException&) {
                // Closed by the server: counted by the agents' figures if it mattered.
            }
        });
    }
    client.AwaitAccepted();
    const long failedToOpen = std::count(held.begin(), held.end(), -1) +
                              std::count(midRequest.begin(), midRequest.end(), nullptr);

    std::vector<double> times(kAgents, 0);
    std::atomic<int> refused{0};
    {
        Trickle trickle(std::move(senders));
        std::vector<std::thread> agents;
        std::atomic<bool> go{false};
        for (int i = 0; i < kAgents; ++i)
            agents.emplace_back([&, i] {
                while (!go) std::this_thread::yield();
                const auto start = Clock::now();
                try {
                    auto socket = client.Agent();
                    if (socket) RoundTrip(*socket);
                    refused += !socket;
                } catch (const CException&) {
                    ++refused;
                }
                times[i] = Seconds(start);
            });
        go = true;
        for (auto& agent : agents) agent.join();
    }
    std::sort(times.begin(), times.end());
    const double p99 = times[size_t(kAgents * 99 / 100) - 1];
    std::printf(
        "(a) %d idle + %d trickling held open (%ld failed to open); %d agents at once, new session + one "
        "request: p50 %.0f ms, p99 %.0f ms, max %.0f ms; refused %d (bound 0)\n",
        kIdle, kTrickling, failedToOpen, kAgents, times[kAgents / 2] * 1e3, p99 * 1e3, times.back() * 1e3,
        refused.load());
    std::printf("    ratio p99 / bound 1 s: %.3f\n", p99);
    for (int fd : held)
        if (fd >= 0) close(fd);
}

void IdleMemory(Client& client, int idle) {
    const long before = client.ResidentKb();
    std::vector<int> held;
    for (int i = 0; i < idle; ++i) held.push_back(client.OpenNew(true));
    client.AwaitAccepted();
    const long after = client.ResidentKb();
    const double each = double(after - before) / idle;
    std::printf("(b) %d idle connections (%ld failed to open): server resident memory %+ld KB, %.2f KB each\n",
                idle, long(std::count(held.begin(), held.end(), -1)), after - before, each);
    std::printf("    ratio per connection / bound 16 KB: %.3f\n", each / 16);
    for (int fd : held)
        if (fd >= 0) close(fd);
}

// What the bench client reads at each step: the hello's reply, the signature block, the
// request's reply (a header and an empty body).
size_t Wanted(int step, const std::string& in) {
    if (step == 2) return in.size() < 4 ? 4 : 4 + GetBigEndian32(reinterpret_cast<const uint8_t*>(in.data()));
    return step == 1 ? 16 : 24;
}

// Handshakes with server proof and one request each on `total` connections, at most
// `width` at a time, all driven by one thread over nonblocking sockets. The count that
// failed; the time in *seconds.
long Connections(Client& client, long total, long width, double* seconds) {
    struct Conn {
        int fd = -1;
        int step = 0;  // 0 connecting, 1 hello reply, 2 signature block, 3 request reply
        std::string in;
    };
    static const std::string hello = Be32(SeccomHandshakeVersion) + Be32(SeccomServerProof) + Be32(0) + Be32(0);
    static const std::string challenge(20, 'c');
    static const std::string request = Request();
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(static_cast<size_t>(total));
    long started = 0;
    long finished = 0;
    long failed = 0;
    const auto end = [&](Conn& c, bool ok) {
        epoll_ctl(epoll, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        ++finished;
        failed += !ok;
    };
    const auto start = [&] {
        Conn& c = conns[size_t(started)];
        c.fd = client.OpenNew(false);
        if (c.fd < 0) {
            ++started;
            ++finished;
            ++failed;
            return;
        }
        epoll_event event{EPOLLOUT | EPOLLIN, {.u64 = uint64_t(started++)}};
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
    };
    const auto begin = Clock::now();
    while (started < std::min(total, width)) start();
    std::vector<epoll_event> events(1024);
    while (finished < total) {
        const int ready = epoll_wait(epoll, events.data(), int(events.size()), 60000);
        if (ready <= 0) break;
        for (int i = 0; i < ready; ++i) {
            Conn& c = conns[events[i].data.u64];
            if (c.fd < 0) continue;
            if (c.step == 0) {
                int error = 0;
                socklen_t length = sizeof error;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                epoll_event event{EPOLLIN, {.u64 = events[i].data.u64}};
                if (error != 0 || epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd, &event) != 0 ||
                    send(c.fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
                    end(c, false);
                    continue;
                }
                c.step = 1;
                continue;
            }
            char buffer[512];
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                if (n < 0 && errno == EAGAIN) continue;
                end(c, false);
                continue;
            }
            c.in.append(buffer, size_t(n));
            const size_t want = Wanted(c.step, c.in);
            if (c.in.size() < want) continue;
            const std::string& next = c.step == 1 ? challenge : request;
            if (c.step == 3) {
                end(c, c.in.size() == want);
                if (started < total) start();
                continue;
            }
            if (c.in.size() != want || send(c.fd, next.data(), next.size(), MSG_NOSIGNAL) != ssize_t(next.size())) {
                end(c, false);
                continue;
            }
            c.in.clear();
            ++c.step;
        }
    }
    *seconds = Seconds(begin);
    close(epoll);
    for (Conn& c : conns)
        if (c.fd >= 0) close(c.fd), ++failed;
    return failed;
}

void Storm(Client& client, long total) {
    const long dropsBefore = ListenDrops();
    double storm = 0;
    const long stormFailed = Connections(client, total, total, &storm);
    const long drops = ListenDrops() - dropsBefore;
    double sequential = 0;
    const long sequentialFailed = Connections(client, total, kSequentialWidth, &sequential);
    std::printf(
        "(c) %ld connections, handshake (server proof) + one request each: at once %.2f s (%ld failed, "
        "kernel listen drops %ld), %d at a time %.2f s (%ld failed)\n",
        total, storm, stormFailed, drops, kSequentialWidth, sequential, sequentialFailed);
    std::printf("    ratio at once / %d at a time: %.3f (bound 1.5)\n", kSequentialWidth, storm / sequential);
}

int RunClients(const std::string& dir, Line& line, long storm, int idle) {
    const uint16_t port = uint16_t(std::stoi(line.Hear()));
    CClientSession agents;
    agents.Initialize(dir + "/publickey", 30);
    Client client{port, line, agents};
    IdleMemory(client, idle);
    HeldOpen(client);
    Storm(client, storm);
    std::fflush(stdout);
    line.Say("done");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const long storm = argc > 1 ? std::atol(argv[1]) : 10000;
    const int idle = argc > 2 ? std::atoi(argv[2]) : 10000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    if (long(files.rlim_cur) < std::max<long>(storm, idle) + 1000)
        std::fprintf(stderr, "descriptor limit %ld: too low for the figures asked\n", long(files.rlim_cur));

    char pattern[] = "/tmp/frontend-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    const std::string dir = pattern;
    CSecuredSocket::InstallKeys(dir + "/privatekey", dir + "/publickey");

    int toClient[2];
    int toServer[2];
    if (pipe(toClient) != 0 || pipe(toServer) != 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        Line line(toClient[0], toServer[1]);
        std::_Exit(RunClients(dir, line, storm, idle));
    }
    Line line(toServer[0], toClient[1]);
    const int status = Serve(dir, line);
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status != 0 || !WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0;
}
