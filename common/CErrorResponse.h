// The two bodies every handler may answer with: COKResponse, the empty acknowledgement
// (body type 300), and CErrorResponse, the error reply (body type 301) carrying an error
// code and a message text.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <cstdint>
#include <string>

#include "common/ABody.h"

namespace KorvaneCommon {

class COKResponse : public ABody {
public:
    static constexpr int32_t kBodyType = 300;
    COKResponse() : ABody(kBodyType) {}

    uint32_t PayloadSize() const override { return 0; }
    void Serialize(uint8_t*&) const override {}
    void Deserialize(const uint8_t*&, uint32_t&) override {}
    // Only an empty payload is an acknowledgement.
    void CheckMessageSize(uint32_t size) const override;
};

class CErrorResponse : public ABody {
public:
    static constexpr int32_t kBodyType = 301;
    CErrorResponse() : ABody(kBodyType) {}
    CErrorResponse(int32_t errorCode, std::string message)
        : ABody(kBodyType), m_errorCode(errorCode), m_message(std::move(message)) {}

    int32_t errorCode() const { return m_errorCode; }
    const std::string& message() const { return m_message; }

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

private:
    int32_t m_errorCode = 0;
    std::string m_message;
};

}  // namespace KorvaneCommon
