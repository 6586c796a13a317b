/*
 * Binds a Unix datagram socket at the given path and reads the messages sent to it. Receive
 * blocks, with a bound, for a single message, while ReceiveWaiting collects whatever is already
 * queued.
 */
#include "tests/support/NotifySocket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace KorvaneTest {

NotifySocket::NotifySocket(const std::string& path) : m_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied into the zeroed address, so a path that is too
    // long is cut short but stays terminated.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "bind " << path;
}

NotifySocket::~NotifySocket() {
    close(m_fd);
}

std::string NotifySocket::Receive() {
    pollfd p{m_fd, POLLIN, 0};
    // Waits up to 60 seconds; a timeout or a poll error gives the empty string.
    if (poll(&p, 1, 60000) != 1) return "";
    char buffer[4096];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

std::string NotifySocket::ReceiveWaiting() {
    std::string all;
    char buffer[4096];
    // MSG_DONTWAIT ends the loop at the first empty queue. Each recv takes exactly one datagram,
    // so each message gets its own "|".
    for (ssize_t n; (n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        all += std::string(buffer, static_cast<size_t>(n)) + "|";
    return all;
}

}  // namespace KorvaneTest
