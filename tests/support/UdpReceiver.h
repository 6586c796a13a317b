// UdpReceiver: a real UDP socket bound to a free loopback port, standing in for an agent
// that listens for trigger datagrams.
//
// Thread-safety: one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KorvaneTest {

class UdpReceiver {
public:
    UdpReceiver();
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    uint16_t port() const { return m_port; }
    // The next datagram, or nothing when none came within the limit (a safety net: tests
    // only ask for datagrams that must come).
    std::optional<std::string> Receive(int32_t limitMilliseconds = 20000);

private:
    int m_descriptor;
    uint16_t m_port = 0;
};

}  // namespace KorvaneTest
