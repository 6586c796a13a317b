/*
 * Builds and reads the status reply's payload. PayloadSize must count exactly the bytes that
 * Serialize writes. Deserialize reads those bytes back in the same order: the seven fixed
 * integers, then the policy, exception and severity lists, each as a count followed by its
 * elements.
 */
#include "common/CAgentQueryResponse.h"

#include "common/Serialization.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

// Reads a list count and then the elements one by one: a count larger than the payload
// can hold fails on the first missing element, before anything big is allocated.
template <typename T, typename ReadOne>
void ReadList(std::vector<T>& list, const uint8_t*& cursor, uint32_t& remaining, ReadOne readOne) {
    // The count is read before the list is cleared, so a body read twice holds only the second
    // list rather than both.
    uint32_t count = 0;
    readUInt(count, cursor, remaining);
    list.clear();
    for (uint32_t i = 0; i < count; ++i) {
        T element{};
        readOne(element, cursor, remaining);
        list.push_back(std::move(element));
    }
}

}  // namespace

uint32_t CAgentQueryResponse::PayloadSize() const {
    // kFixedSize is the seven fixed integers (28 bytes) plus the three 4-byte list counts (12
    // bytes).
    uint32_t size = kFixedSize;
    for (const CPolicyRecord& policy : Policies) size += policy.size();
    for (const CExceptionRecord& exception : Exceptions) size += exception.size();
    // Each severity pair adds two 4-byte integers: records whose size() totals 30 plus three pairs
    // give 40 + 30 + 24 = 94.
    return size + 8 * static_cast<uint32_t>(Severities.size());
}

void CAgentQueryResponse::Serialize(uint8_t*& cursor) const {
    writeInt(RequestedState, cursor);
    writeInt(IPSRequestedOpMode, cursor);
    writeInt(NewVersionId, cursor);
    writeInt(HeartbeatFrequency, cursor);
    writeInt(MaxEventLatency, cursor);
    writeUInt(UpdateFlags, cursor);
    writeInt(TriggerAnswered, cursor);
    // Each list's count is written just before its elements, which is the layout ReadList expects.
    writeUInt(static_cast<uint32_t>(Policies.size()), cursor);
    for (const CPolicyRecord& policy : Policies) policy.Serialize(cursor);
    writeUInt(static_cast<uint32_t>(Exceptions.size()), cursor);
    for (const CExceptionRecord& exception : Exceptions) exception.Serialize(cursor);
    writeUInt(static_cast<uint32_t>(Severities.size()), cursor);
    for (const SeverityPair& severity : Severities) {
        writeInt(severity.first, cursor);
        writeInt(severity.second, cursor);
    }
}

void CAgentQueryResponse::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    readInt(RequestedState, cursor, remaining);
    readInt(IPSRequestedOpMode, cursor, remaining);
    readInt(NewVersionId, cursor, remaining);
    readInt(HeartbeatFrequency, cursor, remaining);
    readInt(MaxEventLatency, cursor, remaining);
    readUInt(UpdateFlags, cursor, remaining);
    readInt(TriggerAnswered, cursor, remaining);
    // The lists must be read in the order they were written, policies then exceptions then
    // severities, because each read starts where the previous one stopped.
    ReadList(Policies, cursor, remaining,
             [](CPolicyRecord& policy, const uint8_t*& c, uint32_t& r) { policy.Deserialize(c, r); });
    ReadList(Exceptions, cursor, remaining, [](CExceptionRecord& exception, const uint8_t*& c, uint32_t& r) {
        exception.Deserialize(c, r);
    });
    ReadList(Severities, cursor, remaining, [](SeverityPair& severity, const uint8_t*& c, uint32_t& r) {
        readInt(severity.first, c, r);
        readInt(severity.second, c, r);
    });
}

}  // namespace KorvaneConsole
