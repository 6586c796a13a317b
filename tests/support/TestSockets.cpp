/*
 * Provides an in-memory CSocket, a connected loopback socket pair, a bound port that does not
 * listen, and big-endian helpers for building wire bytes by hand.
 */
#include "tests/support/TestSockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace KorvaneTest {

int32_t MemorySocket::Send(const void* buffer, int32_t length) {
    if (length <= 0) return 0;
    ++m_sends;
    m_output.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    // The bytes are still recorded; only the reported count changes. For example, ShortSendFrom(2,
    // 1) makes the second and every later send return 1, while nth 0 leaves every count real.
    if (m_shortSendFrom > 0 && m_sends >= m_shortSendFrom) return m_shortSendCount;
    return length;
}

int32_t MemorySocket::Recv(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    // Near the end of input this returns fewer bytes than asked, 0 when none are left, and it
    // never blocks.
    const size_t n = std::min(static_cast<size_t>(length), left());
    if (n > 0) std::memcpy(buffer, m_input.data() + m_position, n);
    m_position += n;
    return static_cast<int32_t>(n);
}

LoopbackPair::LoopbackPair() {
    listener.Listen(0);
    client.Connect("127.0.0.1", listener.LocalPort());
    // Connect completes against the listen backlog before Accept runs, so one thread can set up
    // both ends.
    server = listener.Accept(-1);
}

RefusingPort::RefusingPort() : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (m_fd >= 0) close(m_fd);
        throw std::runtime_error("cannot reserve a loopback port");
    }
    m_port = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
    close(m_fd);
}

// The most significant byte comes first; for example, 258 gives the bytes 00 00 01 02.
std::string BE32(uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    return std::string(bytes, 4);
}

std::string BE16(uint16_t value) {
    const char bytes[2] = {char(value >> 8), char(value)};
    return std::string(bytes, 2);
}

std::string Str(const std::string& text) {
    return BE32(static_cast<uint32_t>(text.size())) + text;
}

}  // namespace KorvaneTest
