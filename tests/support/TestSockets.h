// Sockets for the framing tests and the fuzz targets.
//
// MemorySocket: a CSocket without a descriptor that reads from a byte string given at
// construction and collects what is sent. At the end of its input it behaves as the
// secured channel does when the peer closed: Recv returns fewer bytes than asked (0 when
// nothing is left). It can also be told to fail the Nth send.
//
// LoopbackPair: a connected pair of real TCP sockets on the loopback interface (the
// listener binds port 0).
//
// RefusingPort: a loopback port bound but not listening while the object lives, so that
// connections to it are refused and no other process can take it meanwhile (a port that a
// probe found free may be bound by a parallel test a moment later).
//
// Thread-safety: one thread per socket object, as CSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/CSocket.h"

namespace KorvaneTest {

class MemorySocket : public KorvaneCommon::CSocket {
public:
    explicit MemorySocket(std::string input = {}) : CSocket(-1), m_input(std::move(input)) {}

    int32_t Send(const void* buffer, int32_t length) override;
    int32_t Recv(void* buffer, int32_t length) override;

    // Sends from the nth on (1-based) report `reported` bytes instead of the real count.
    void ShortSendFrom(int nth, int32_t reported) {
        m_shortSendFrom = nth;
        m_shortSendCount = reported;
    }

    const std::string& output() const { return m_output; }
    size_t consumed() const { return m_position; }
    size_t left() const { return m_input.size() - m_position; }

private:
    std::string m_input;
    size_t m_position = 0;
    std::string m_output;
    int m_sends = 0;
    int m_shortSendFrom = 0;
    int32_t m_shortSendCount = 0;
};

struct LoopbackPair {
    LoopbackPair();
    KorvaneCommon::CSocket listener;
    KorvaneCommon::CSocket client;
    std::unique_ptr<KorvaneCommon::CSocket> server;
};

class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return m_port; }

private:
    int m_fd;
    uint16_t m_port = 0;
};

// Big-endian encodings for building test input by hand.
std::string BE32(uint32_t value);
std::string BE16(uint16_t value);
// A length-prefixed string.
std::string Str(const std::string& text);

}  // namespace KorvaneTest
