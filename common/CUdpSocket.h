// CUdpSocket: an IPv4 datagram socket for the short trigger datagrams that wake agents.
//
// Thread-safety: one thread at a time per object.
#pragma once

#include <cstdint>
#include <string>

namespace KorvaneCommon {

class CUdpSocket {
public:
    CUdpSocket();
    virtual ~CUdpSocket();
    CUdpSocket(const CUdpSocket&) = delete;
    CUdpSocket& operator=(const CUdpSocket&) = delete;

    // Sends nothing and returns 0 when the text is no address (or is 255.255.255.255,
    // which cannot be told apart from a parse failure).
    virtual int32_t Send(const std::string& dottedAddress, uint16_t port, const void* data, int32_t length);
    // address in network order; INADDR_NONE sends nothing and returns 0.
    virtual int32_t Send(uint32_t address, uint16_t port, const void* data, int32_t length);
    // Bind, then one blocking receive.
    virtual int32_t Recv(uint16_t port, void* buffer, int32_t length);

    // Binding a socket that is already bound is not an error.
    void Bind(uint16_t port);
    // One datagram, or 0 when timeoutSeconds (not -1) passed without one.
    int32_t Recv(void* buffer, int32_t length, int32_t timeoutSeconds);

    int descriptor() const { return m_descriptor; }

private:
    int m_descriptor;
};

}  // namespace KorvaneCommon
