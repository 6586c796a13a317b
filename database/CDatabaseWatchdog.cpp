/*
 * Runs one background thread that shuts down a database connection's socket when a call on that
 * connection outlasts the limit. NewSocket compares the process's connected stream sockets with a
 * snapshot taken by ConnectedSockets and keeps the single new one whose peer is among
 * DataSourcePeers. Watch registers that socket and starts the thread on first use. Each guarded
 * call builds a Call, whose Begin marks the connection busy with a deadline and whose End clears
 * that mark. Run sleeps until the earliest deadline and cuts a late socket. All maps and counters
 * share m_lock.
 */
#include "database/CDatabaseWatchdog.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <odbcinst.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdlib>
#include <vector>

#include "common/SystemCalls.h"

namespace KorvaneConsole {

namespace {
// A socket address as text: "address:port", or the path of a Unix socket.
std::string AddressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    // A Unix socket is named by its path. An unknown family gives the empty string.
    if (address->sa_family == AF_UNIX) return reinterpret_cast<const sockaddr_un*>(address)->sun_path;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    return "";
}

// Calls fn(descriptor, inode, peer) for each connected stream socket of the process.
template <typename Fn>
void ForEachConnectedSocket(Fn fn) {
    KorvaneCommon::SystemCalls& sys = KorvaneCommon::Sys();
    DIR* dir = sys.opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* entry = sys.readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Only entry names that are wholly a decimal number are descriptors, so "." and ".." are
        // skipped.
        if (end == entry->d_name || *end != '\0') continue;
        struct stat st {};
        if (sys.fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t typeLength = sizeof type;
        if (sys.getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
            type != SOCK_STREAM)
            continue;
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        if (sys.getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        // The inode identifies a socket across two listings even when a descriptor number has been
        // reused.
        fn(static_cast<int>(fd), static_cast<uint64_t>(st.st_ino), AddressText(reinterpret_cast<sockaddr*>(&peer)));
    }
    sys.closedir(dir);
}
}  // namespace

CDatabaseWatchdog& CDatabaseWatchdog::Instance() {
    // Never destroyed: its thread may still be waiting while the process ends.
    static CDatabaseWatchdog* instance = new CDatabaseWatchdog();
    return *instance;
}

void CDatabaseWatchdog::SetLimit(int32_t seconds) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // A negative limit is stored as 0, which stops Begin from timing later calls. The notify
        // wakes Run to scan again.
        m_limitSeconds = seconds < 0 ? 0 : seconds;
    }
    m_wake.notify_all();
}

int32_t CDatabaseWatchdog::Limit() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_limitSeconds;
}

std::set<std::string> CDatabaseWatchdog::DataSourcePeers(const std::string& dsn) {
    char server[512] = "";
    char port[32] = "";
    SQLGetPrivateProfileString(dsn.c_str(), "Servername", "", server, sizeof server, "odbc.ini");
    if (server[0] == '\0') SQLGetPrivateProfileString(dsn.c_str(), "Server", "", server, sizeof server, "odbc.ini");
    SQLGetPrivateProfileString(dsn.c_str(), "Port", "5432", port, sizeof port, "odbc.ini");
    std::set<std::string> peers;
    // A server that begins with '/' names a socket directory: "/tmp" with port 5432 gives
    // "/tmp/.s.PGSQL.5432". Any other server name is resolved to network addresses.
    if (server[0] == '/') {
        peers.insert(std::string(server) + "/.s.PGSQL." + port);
    } else if (server[0] != '\0') {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (KorvaneCommon::Sys().getaddrinfo(server, port, &hints, &found) == 0) {
            for (const addrinfo* a = found; a != nullptr; a = a->ai_next) peers.insert(AddressText(a->ai_addr));
            KorvaneCommon::Sys().freeaddrinfo(found);
        }
    }
    return peers;
}

std::set<uint64_t> CDatabaseWatchdog::ConnectedSockets() {
    std::set<uint64_t> sockets;
    ForEachConnectedSocket([&](int, uint64_t inode, const std::string&) { sockets.insert(inode); });
    return sockets;
}

int CDatabaseWatchdog::NewSocket(const std::set<uint64_t>& before, const std::set<std::string>& peers) {
    std::vector<int> found;
    ForEachConnectedSocket([&](int fd, uint64_t inode, const std::string& peer) {
        if (before.count(inode) == 0 && (peers.empty() || peers.count(peer) != 0)) found.push_back(fd);
    });
    // No candidate, or more than one, gives -1, which Watch ignores, so the connection is then not
    // watched.
    return found.size() == 1 ? found.front() : -1;
}

void CDatabaseWatchdog::Watch(SQLHDBC connection, int socket) {
    if (socket < 0) return;
    std::lock_guard<std::mutex> lock(m_lock);
    // Registering a connection again resets busy and cut.
    m_connections[connection] = Watched{socket, false, false, {}};
    if (!m_started) {
        m_started = true;
        // The thread is detached and loops forever. The instance is never destroyed, so this stays
        // valid.
        std::thread([this] { Run(); }).detach();
    }
}

void CDatabaseWatchdog::Forget(SQLHDBC connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_connections.erase(connection);
}

int CDatabaseWatchdog::Socket(SQLHDBC connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_connections.find(connection);
    return it == m_connections.end() ? -1 : it->second.socket;
}

void CDatabaseWatchdog::AddStatement(SQLHSTMT statement, SQLHDBC connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statements[statement] = connection;
}

void CDatabaseWatchdog::RemoveStatement(SQLHSTMT statement) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_statements.erase(statement);
}

// Called with m_lock held. A statement maps to its connection only while its AddStatement entry
// exists; any other handle type gives SQL_NULL_HDBC.
SQLHDBC CDatabaseWatchdog::ConnectionOf(SQLSMALLINT handleType, SQLHANDLE handle) {
    if (handleType == SQL_HANDLE_DBC) return static_cast<SQLHDBC>(handle);
    if (handleType != SQL_HANDLE_STMT) return SQL_NULL_HDBC;
    const auto it = m_statements.find(static_cast<SQLHSTMT>(handle));
    return it == m_statements.end() ? SQL_NULL_HDBC : it->second;
}

bool CDatabaseWatchdog::WasCut(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_connections.find(ConnectionOf(handleType, handle));
    return it != m_connections.end() && it->second.cut;
}

SQLHDBC CDatabaseWatchdog::Begin(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_limitSeconds == 0) return SQL_NULL_HDBC;
    const SQLHDBC connection = ConnectionOf(handleType, handle);
    const auto it = m_connections.find(connection);
    // For an already busy connection this returns null, so a call nested in another keeps the
    // outer deadline, and the nested Call's destructor ends nothing.
    if (it == m_connections.end() || it->second.busy) return SQL_NULL_HDBC;
    it->second.busy = true;
    it->second.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_limitSeconds);
    // Every deadline is now + the limit, so a call that starts while others wait ends
    // later than they do: the watchdog needs waking only when it had nothing to wait for.
    const bool wake = ++m_busy == 1;
    lock.unlock();
    if (wake) m_wake.notify_all();
    return connection;
}

void CDatabaseWatchdog::End(SQLHDBC connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    const auto it = m_connections.find(connection);
    // End does not notify. Run wakes at the old deadline, finds the connection idle, and moves on
    // to the next deadline.
    if (it == m_connections.end() || !it->second.busy) return;
    it->second.busy = false;
    --m_busy;
}

void CDatabaseWatchdog::Run() {
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        for (auto& [connection, watched] : m_connections) {
            // A cut connection is skipped until Watch registers it again, so its socket is shut
            // down only once.
            if (!watched.busy || watched.cut) continue;
            if (watched.deadline <= now) {
                // The driver's read sees the end of the stream and fails the call.
                KorvaneCommon::Sys().shutdown(watched.socket, SHUT_RDWR);
                watched.cut = true;
            } else if (watched.deadline < next) {
                next = watched.deadline;
            }
        }
        // When no uncut connection is busy, Run sleeps until Begin or SetLimit notifies.
        if (next == std::chrono::steady_clock::time_point::max())
            m_wake.wait(lock);
        else
            m_wake.wait_until(lock, next);
    }
}

CDatabaseWatchdog::Call::Call(SQLSMALLINT handleType, SQLHANDLE handle)
    : m_connection(Instance().Begin(handleType, handle)) {}

CDatabaseWatchdog::Call::~Call() {
    if (m_connection != SQL_NULL_HDBC) Instance().End(m_connection);
}

}  // namespace KorvaneConsole
