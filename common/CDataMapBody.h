// The bodies that carry one typed value, normally a KorDataMap: CDataMapRequest, which
// agents' requests are read into (default size limit), and CDataMapResponse, which the
// server's data replies are built in (any size accepted when read).
//
// Payload: the value as a tagged value, or nothing when no value is attached. A value
// attached by the caller stays the caller's and must outlive the send; a value created
// by reading belongs to the body.
//
// Thread-safety: a body object is used by one thread.
#pragma once

#include <memory>

#include "common/ABody.h"
#include "common/KorDataMap.h"

namespace KorvaneCommon {

class CDataValueBody : public ABody {
public:
    explicit CDataValueBody(int32_t bodyType, DataValue* value = nullptr) : ABody(bodyType), m_value(value) {}
    CDataValueBody(const CDataValueBody&) = delete;
    CDataValueBody& operator=(const CDataValueBody&) = delete;

    // The carried value, or null.
    DataValue* value() const { return m_value; }
    // The carried value when it is a map, else null.
    KorDataMap* map() const { return dynamic_cast<KorDataMap*>(m_value); }
    // Attaches a caller-owned value (null detaches); a value read earlier is released.
    void SetValue(DataValue* value);

    uint32_t PayloadSize() const override;
    void Serialize(uint8_t*& cursor) const override;
    void Deserialize(const uint8_t*& cursor, uint32_t& remaining) override;

private:
    DataValue* m_value;
    std::unique_ptr<DataValue> m_owned;  // set when the value was created by reading
};

class CDataMapRequest : public CDataValueBody {
public:
    using CDataValueBody::CDataValueBody;
};

class CDataMapResponse : public CDataValueBody {
public:
    using CDataValueBody::CDataValueBody;
    // Replies are not limited in size.
    void CheckMessageSize(uint32_t) const override {}
};

}  // namespace KorvaneCommon
