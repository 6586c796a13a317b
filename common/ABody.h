// ABody: the body that follows a header, framed as a 32-bit big-endian payload length N
// and exactly N payload bytes. Concrete bodies say how big their payload is and how to
// write and read it; ABody does the framing and the checks.
//
// Recv validates the announced length with CheckMessageSize before allocating anything
// (default limit 32100 bytes), reads exactly N bytes, deserializes them and rejects a
// payload the body did not consume completely. A frame of length 0 leaves the body as it
// was constructed. Every violation ends the message with an exception; nothing is skipped.
//
// Send and Recv are virtual so that bodies with their own wire form (file bodies, rule
// file lists) are sent and read correctly through an ABody reference too.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <cstdint>
#include <vector>

namespace KorvaneCommon {

class CSocket;

class ABody {
public:
    static constexpr uint32_t kDefaultMaxMessageSize = 32100;

    explicit ABody(int32_t bodyType) : m_bodyType(bodyType) {}
    virtual ~ABody() = default;
    ABody(const ABody&) = default;
    ABody& operator=(const ABody&) = default;

    int32_t bodyType() const { return m_bodyType; }

    // The exact number of payload bytes Serialize writes.
    virtual uint32_t PayloadSize() const = 0;
    virtual void Serialize(uint8_t*& cursor) const = 0;
    virtual void Deserialize(const uint8_t*& cursor, uint32_t& remaining) = 0;

    // Validates an announced payload length before anything is allocated for it.
    virtual void CheckMessageSize(uint32_t size) const;
    // The serialized payload.
    virtual std::vector<uint8_t> BuildPayload() const;
    // Sends the length, then the payload; returns size + 4.
    virtual int64_t SendBuff(CSocket& socket, const uint8_t* buffer, uint32_t size) const;
    // Returns the frame bytes sent.
    virtual int64_t Send(CSocket& socket) const;
    // Returns the frame bytes read.
    virtual int64_t Recv(CSocket& socket);

private:
    int32_t m_bodyType;
};

}  // namespace KorvaneCommon
