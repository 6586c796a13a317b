/*
 * Encodes and decodes the two reply bodies: an acknowledgement must arrive with an empty payload,
 * and an error reply is a 32-bit code followed by its message string.
 */
#include "common/CErrorResponse.h"

#include "common/Serialization.h"
#include "common/SocketExceptions.h"

namespace KorvaneCommon {

void COKResponse::CheckMessageSize(uint32_t size) const {
    if (size != 0)
        throw CSocketRecvException("COKResponse::CheckMessageSize: wrong message size",
                                   static_cast<int32_t>(size));
}

// Must equal the bytes Serialize writes: the code, then the message.
uint32_t CErrorResponse::PayloadSize() const {
    return kIntSize + StringSize(m_message);
}

void CErrorResponse::Serialize(uint8_t*& cursor) const {
    writeInt(m_errorCode, cursor);
    writeString(m_message, cursor);
}

void CErrorResponse::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readInt(m_errorCode, cursor, remaining);
    readString(m_message, cursor, remaining);
}

}  // namespace KorvaneCommon
