#include "tests/support/TestSockets.h"

#include <algorithm>
#include <cstring>

namespace KorvaneTest {

int32_t MemorySocket::Send(const void* buffer, int32_t length) {
    if (length <= 0) return 0;
    ++m_sends;
    m_output.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    if (m_shortSendFrom > 0 && m_sends >= m_shortSendFrom) return m_shortSendCount;
    return length;
}

int32_t MemorySocket::Recv(void* buffer, int32_t length) {
    if (length <= 0) return 0;
    const size_t n = std::min(static_cast<size_t>(length), left());
    if (n > 0) std::memcpy(buffer, m_input.data() + m_position, n);
    m_position += n;
    return static_cast<int32_t>(n);
}

LoopbackPair::LoopbackPair() {
    listener.Listen(0);
    client.Connect("127.0.0.1", listener.LocalPort());
    server = listener.Accept(-1);
}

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
