/*
 * Wraps one IPv4 datagram descriptor, opened in the constructor and closed in the destructor.
 * Sending fills a sockaddr_in on each call. Receiving either binds to a port and blocks, or polls
 * the descriptor with a timeout before one recvfrom. Failed system calls become socket exceptions
 * carrying errno.
 */
#include "common/CUdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

#include "common/CSocket.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

// SOCK_CLOEXEC keeps the descriptor out of programs started by exec; a negative descriptor makes
// construction throw, so a built object holds a valid one.
CUdpSocket::CUdpSocket() : m_descriptor(Sys().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (m_descriptor < 0)
        throw CSocketInitException("CUdpSocket::CUdpSocket(): failed to initialize socket descriptor.",
                                   errno);
}

CUdpSocket::~CUdpSocket() {
    if (m_descriptor >= 0) Sys().close(m_descriptor);
}

int32_t CUdpSocket::Send(const std::string& dottedAddress, uint16_t port, const void* data, int32_t length) {
    return Send(static_cast<uint32_t>(inet_addr(dottedAddress.c_str())), port, data, length);
}

int32_t CUdpSocket::Send(uint32_t address, uint16_t port, const void* data, int32_t length) {
    if (address == INADDR_NONE) return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = htons(port);
    // A negative length is sent as an empty datagram; MSG_NOSIGNAL asks the kernel not to raise
    // SIGPIPE on a send error.
    const ssize_t n = Sys().sendto(m_descriptor, data, length < 0 ? 0 : static_cast<size_t>(length),
                                   MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n < 0) throw CSocketSendException("CUdpSocket::Send(): sendto() failed.", errno);
    return static_cast<int32_t>(n);
}

void CUdpSocket::Bind(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(port);
    if (Sys().bind(m_descriptor, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return;
    // Binding an already-bound socket fails with EINVAL, which is taken as success so Recv(port,
    // ...) can be called repeatedly on one object.
    if (errno == EINVAL) return;  // already bound
    throw CSocketRecvException("CUdpSocket::Bind(): bind() failed.", errno);
}

int32_t CUdpSocket::Recv(void* buffer, int32_t length, int32_t timeoutSeconds) {
    if (timeoutSeconds != -1) {
        pollfd pfd{m_descriptor, POLLIN, 0};
        const int ready = Sys().poll(&pfd, 1, CSocket::PollTimeout(timeoutSeconds));
        // A result of 0 means the timeout ran out with nothing queued; any value other than 1 is
        // treated as a poll failure.
        if (ready == 0) return 0;
        if (ready != 1) throw CSocketRecvException("CUdpSocket::Recv: select failed", errno);
    }
    const ssize_t n = Sys().recvfrom(m_descriptor, buffer, length < 0 ? 0 : static_cast<size_t>(length), 0,
                                     nullptr, nullptr);
    if (n < 0) throw CSocketRecvException("CUdpSocket::Recv(): recvfrom() failed.", errno);
    return static_cast<int32_t>(n);
}

int32_t CUdpSocket::Recv(uint16_t port, void* buffer, int32_t length) {
    Bind(port);
    return Recv(buffer, length, -1);
}

}  // namespace KorvaneCommon
