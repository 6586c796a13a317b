#include "common/CSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

namespace {
// Atomic so that a library caller initialising from several threads at once reads a
// whole address: each writes the same value, and the flag is set after the address.
std::atomic<bool> g_initialized{false};
std::atomic<uint32_t> g_localAddress{0};

// Resolves a host name to its first IPv4 address (network order); false when none.
bool ResolveIPv4(const char* name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* result = nullptr;
    if (Sys().getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return false;
    address = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    Sys().freeaddrinfo(result);
    return true;
}

// An interrupted connect goes on in the background and must not be called again (that
// fails with EALREADY): wait until the socket is writable and take its outcome. 0 on
// success, else -1 with errno set.
int AwaitConnection(int descriptor) {
    pollfd pfd{descriptor, POLLOUT, 0};
    int ready;
    do {
        ready = Sys().poll(&pfd, 1, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return -1;
    int error = 0;
    socklen_t length = sizeof error;
    if (Sys().getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return -1;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    return sa;
}
}  // namespace

CSocket::CSocket() : m_descriptor(Sys().socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (m_descriptor < 0)
        throw CSocketInitException("CSocket::CSocket(): failed to initialize socket descriptor.", errno);
}

CSocket::CSocket(int descriptor) : m_descriptor(descriptor) {}

CSocket::~CSocket() {
    if (m_descriptor >= 0) Sys().close(m_descriptor);
}

std::unique_ptr<CSocket> CSocket::CreateAccepted(int descriptor) {
    return std::make_unique<CSocket>(descriptor);
}

void CSocket::Initialize() {
    if (g_initialized) return;
    char name[1024] = {};
    if (Sys().gethostname(name, sizeof name - 1) != 0)
        throw CSocketGetHostException("CSocket::Initialize(): gethostname() failed.", errno);
    uint32_t address = 0;
    if (!ResolveIPv4(name, address))
        throw CSocketGetHostException("CSocket::Initialize(): gethostbyname() failed.", errno);
    g_localAddress = address;
    g_initialized = true;
}

void CSocket::Uninitialize() {
    g_initialized = false;
}

bool CSocket::IsInitialized() {
    return g_initialized;
}

std::string CSocket::DottedAddress(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrder;
    return inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

uint32_t CSocket::LocalHostAddress() {
    Initialize();
    return g_localAddress;
}

int CSocket::PollTimeout(int32_t seconds) {
    if (seconds < 0) return -1;
    return static_cast<int>(std::min<int64_t>(int64_t{seconds} * 1000, INT_MAX));
}

uint16_t CSocket::LocalPort() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (Sys().getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

void CSocket::Listen(uint16_t port, int backlog) {
    const sockaddr_in sa = MakeAddress(htonl(INADDR_ANY), port);
    // The connections a stopped server closed stay in TIME-WAIT for a minute or so; without
    // this its successor could not bind the port until they are gone.
    const int reuse = 1;
    Sys().setsockopt(m_descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    if (Sys().bind(m_descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        throw CSocketListenException("CSocket::Listen(): bind() failed.", errno);
    if (Sys().listen(m_descriptor, backlog) != 0)
        throw CSocketListenException("CSocket::Listen(): listen() failed.", errno);
}

std::unique_ptr<CSocket> CSocket::Accept(int32_t timeoutSeconds) {
    if (timeoutSeconds != -1) {
        pollfd pfd{m_descriptor, POLLIN, 0};
        if (Sys().poll(&pfd, 1, PollTimeout(timeoutSeconds)) == 0) return nullptr;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd;
    do {
        fd = Sys().accept(m_descriptor, reinterpret_cast<sockaddr*>(&peer), &len);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw CSocketAcceptException("CSocket::Accept(): accept() failed.", errno);
    std::unique_ptr<CSocket> accepted;
    try {
        accepted = CreateAccepted(fd);
    } catch (...) {
        Sys().close(fd);  // no object took the descriptor over
        throw;
    }
    accepted->m_peerAddress = peer.sin_addr.s_addr;
    return accepted;
}

void CSocket::Connect(const std::string& host, uint16_t port) {
    in_addr parsed{};
    uint32_t address = 0;
    if (inet_pton(AF_INET, host.c_str(), &parsed) == 1)
        address = parsed.s_addr;
    else if (!ResolveIPv4(host.c_str(), address))
        throw CSocketGetHostException("CSocket::Connect(): gethostbyname() failed.", errno);
    const sockaddr_in sa = MakeAddress(address, port);
    int rc = Sys().connect(m_descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno == EINTR) rc = AwaitConnection(m_descriptor);
    if (rc != 0) throw CSocketConnectException("CSocket::Connect(): connect() failed.", errno);
}

int32_t CSocket::Send(const void* buffer, int32_t length) {
    if (length <= 0) return 0;
    const char* data = static_cast<const char*>(buffer);
    int32_t sent = 0;
    while (sent < length) {
        const ssize_t n =
            Sys().send(m_descriptor, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw CSocketSendException("CSocket::Send(): send() failed.", errno);
        sent += static_cast<int32_t>(n);
    }
    return length;
}

int32_t CSocket::Recv(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    char* data = static_cast<char*>(buffer);
    int32_t received = 0;
    while (received < length) {
        const ssize_t n =
            Sys().recv(m_descriptor, data + received, static_cast<size_t>(length - received), 0);
        if (n < 0 && errno == EINTR) continue;
        // A peer that closes early ends the read as a failure: callers get all bytes or an exception.
        if (n <= 0) throw CSocketRecvException("CSocket::Recv(): recv() failed.", n < 0 ? errno : 0);
        received += static_cast<int32_t>(n);
    }
    return length;
}

}  // namespace KorvaneCommon
