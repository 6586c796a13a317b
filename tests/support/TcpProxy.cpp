/*
 * Relays loopback TCP connections on one background thread. The constructor binds a listener on a
 * kernel-chosen port and starts Run, which polls an eventfd, the listener and both ends of every
 * link. Control calls change flags under m_lock and write to the eventfd, so the blocked poll
 * wakes and rereads the flags at the top of its loop. DropConnections blocks on m_changed until
 * Run has closed the links. ProxiedDataSource adds an ODBC section that points at such a relay in
 * front of $PGPORT, and puts back the earlier $ODBCINI when it goes.
 */
#include "tests/support/TcpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace KorvaneTest {

namespace {
sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Writes everything (loopback: the peer reads promptly); false when the peer is gone.
bool WriteAll(int fd, const char* data, ssize_t length) {
    // Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer return
    // an error instead of raising SIGPIPE in the test process.
    while (length > 0) {
        const ssize_t n = ::send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        length -= n;
    }
    return true;
}
}  // namespace

TcpProxy::TcpProxy(uint16_t targetPort) : m_targetPort(targetPort) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one was chosen.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("TcpProxy: cannot listen on the loopback interface");
    m_port = ntohs(address.sin_port);
    // The eventfd is Run's wake-up channel. Several writes before a read add up in one counter,
    // and a single read drains it.
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, because Run uses the listener and the eventfd at once.
    m_thread = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The flag is set under the lock and then the eventfd is written, so a poll that is
        // already blocked still wakes and sees it. The join comes before CloseAll, so the thread
        // no longer touches the links when they are closed.
        m_stopping = true;
    }
    Wake();
    m_thread.join();
    CloseAll();
    ::close(m_listener);
    ::close(m_wake);
}

void TcpProxy::Wake() {
    const uint64_t one = 1;
    (void)!::write(m_wake, &one, sizeof one);
}

void TcpProxy::Pause() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = true;
    }
    Wake();
}

void TcpProxy::Resume() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_paused = false;
    }
    Wake();
}

void TcpProxy::DropConnections() {
    std::unique_lock<std::mutex> lock(m_lock);
    m_dropAll = true;
    Wake();
    // Wake is called while m_lock is held. Run wakes, takes the lock once this wait releases it,
    // closes all links, clears m_dropAll and notifies.
    m_changed.wait(lock, [this] { return !m_dropAll; });
}

void TcpProxy::DropConnectionsOnNextRequest() {
    std::lock_guard<std::mutex> lock(m_lock);
    // No wake is needed: the flag is only acted on when a link becomes readable, and that itself
    // ends the poll.
    m_dropOnRequest = true;
}

int TcpProxy::accepted() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_accepted;
}

bool TcpProxy::WaitForConnections(int count, int seconds) {
    std::unique_lock<std::mutex> lock(m_lock);
    // Counts every connection accepted in total, including dropped ones. For example, after two
    // connections and a DropConnections, WaitForConnections(3, ...) waits for one more.
    return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return m_accepted >= count; });
}

void TcpProxy::CloseAll() {
    for (const Link& link : m_links) {
        ::close(link.client);
        ::close(link.server);
    }
    m_links.clear();
}

void TcpProxy::Run() {
    char buffer[65536];
    for (;;) {
        // Indexes 0 and 1 are fixed. From index 2 on, each link adds its client and then its
        // server, so link k sits at 2+2k and 3+2k.
        std::vector<pollfd> fds{{m_wake, POLLIN, 0}, {m_listener, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopping) return;
            if (m_dropAll) {
                CloseAll();
                m_dropAll = false;
                m_changed.notify_all();
            }
            // While paused the links are not polled, so their data stays in the kernel buffers and
            // nothing is relayed.
            if (!m_paused) {
                for (const Link& link : m_links) {
                    fds.push_back({link.client, POLLIN, 0});
                    fds.push_back({link.server, POLLIN, 0});
                }
            }
        }
        // poll runs without the lock so that control calls can proceed meanwhile. A failed or
        // interrupted poll just starts the loop over.
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) {
            uint64_t count;
            (void)!::read(m_wake, &count, sizeof count);
        }
        std::lock_guard<std::mutex> lock(m_lock);
        if (fds[1].revents != 0) {
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in target = Loopback(m_targetPort);
                // The connect to the target is blocking. If it fails, the accepted client is
                // closed at once, so it sees the connection end.
                if (server >= 0 && ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
                    m_links.push_back({client, server});
                    ++m_accepted;
                    m_changed.notify_all();
                } else {
                    ::close(client);
                    if (server >= 0) ::close(server);
                }
            }
        }
        // Flags may have changed while poll ran without the lock. The revents would then belong to
        // paused or soon-dropped links, so the loop starts over instead of relaying.
        if (m_paused || m_dropAll) continue;
        if (m_dropOnRequest) {
            bool request = false;
            // Only client entries (indexes 2, 4, ...) are checked. Data or a close from a client
            // triggers the drop; server-side readiness does not.
            for (size_t i = 2; i < fds.size(); i += 2) request = request || fds[i].revents != 0;
            if (request) {
                CloseAll();
                m_dropOnRequest = false;
                continue;
            }
        }
        // The links polled are the first ones of the table (new ones were appended).
        for (size_t i = 2; i < fds.size(); i += 2) {
            // (i - 2) / 2 maps a poll entry back to its link; for example, i = 4 is link 1. Links
            // accepted in this pass were appended past the polled range, so they are not touched
            // here.
            Link& link = m_links[(i - 2) / 2];
            bool open = true;
            for (const auto& [from, to, revents] : {std::tuple{link.client, link.server, fds[i].revents},
                                                    std::tuple{link.server, link.client, fds[i + 1].revents}}) {
                // Once one direction has failed, the other is skipped. A zero or failed recv (peer
                // closed) or a failed write ends the link.
                if (!open || revents == 0) continue;
                const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                open = n > 0 && WriteAll(to, buffer, n);
            }
            if (!open) {
                ::close(link.client);
                ::close(link.server);
                // The link is marked -1 rather than erased, so later links stay aligned with their
                // fds entries until the erase_if below.
                link.client = link.server = -1;
            }
        }
        std::erase_if(m_links, [](const Link& link) { return link.client < 0; });
    }
}

// Relays to $PGPORT, or to port 0 when it is unset. The section name carries the pid and the relay
// port, so parallel test processes get distinct names.
ProxiedDataSource::ProxiedDataSource(const std::string& database)
    : m_proxy(static_cast<uint16_t>(std::atoi(std::getenv("PGPORT") ? std::getenv("PGPORT") : "0"))),
      m_name("korvane4-relay-" + std::to_string(getpid()) + "-" + std::to_string(m_proxy.port())) {
    const char* ini = std::getenv("ODBCINI");
    if (ini == nullptr) throw std::runtime_error("ProxiedDataSource: ODBCINI is not set (scripts/db-local env)");
    m_previousIni = ini;
    const char* defaultDatabase = std::getenv("PGDATABASE");
    // The copy is the old file plus one section for the relay. The database comes from the
    // argument, then $PGDATABASE, then "korvane".
    const std::string path = m_dir / "odbc.ini";
    WriteFile(path, ReadFile(m_previousIni) + "\n[" + m_name +
                        "]\nDriver=PostgreSQL ANSI\nServername=127.0.0.1\nPort=" + std::to_string(m_proxy.port()) +
                        "\nDatabase=" +
                        (!database.empty() ? database : defaultDatabase ? defaultDatabase : "korvane") +
                        "\nUsername=postgres\nSSLmode=disable\nUseServerSidePrepare=1\nUpdatableCursors=1\n");
    ::setenv("ODBCINI", path.c_str(), 1);
}

// Only ODBCINI is restored here; the copied file lives in m_dir and goes when the directory is
// removed after this body.
ProxiedDataSource::~ProxiedDataSource() {
    ::setenv("ODBCINI", m_previousIni.c_str(), 1);
}

}  // namespace KorvaneTest
