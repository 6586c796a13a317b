// NotifySocket: a datagram socket standing in for the service manager's notification
// socket (the NOTIFY_SOCKET of a systemd service): the tests bind it, point the server at
// it and read the status reports it receives.
//
// Thread-safety: one owner.
#pragma once

#include <string>

namespace KorvaneTest {

class NotifySocket {
public:
    explicit NotifySocket(const std::string& path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next message; empty if none comes (the bound only keeps a broken test from hanging).
    std::string Receive();
    // Every message already waiting, each followed by "|".
    std::string ReceiveWaiting();

private:
    int m_fd;
};

}  // namespace KorvaneTest
