#include "tests/support/UdpReceiver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace KorvaneTest {

UdpReceiver::UdpReceiver() : m_descriptor(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (m_descriptor < 0) throw std::runtime_error("UdpReceiver: socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(m_descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(m_descriptor);
        throw std::runtime_error("UdpReceiver: bind failed");
    }
    m_port = ntohs(address.sin_port);
}

UdpReceiver::~UdpReceiver() {
    ::close(m_descriptor);
}

std::optional<std::string> UdpReceiver::Receive(int32_t limitMilliseconds) {
    pollfd ready{m_descriptor, POLLIN, 0};
    // Returns nothing both on a timeout (poll gives 0) and on a poll error (-1).
    if (::poll(&ready, 1, limitMilliseconds) != 1) return std::nullopt;
    // A datagram longer than 64 bytes is cut to its first 64 bytes, and recv discards the rest of
    // it.
    char buffer[64];
    const ssize_t n = ::recv(m_descriptor, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace KorvaneTest
