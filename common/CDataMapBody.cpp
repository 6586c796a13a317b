/*
 * Attaches, writes and reads the single tagged value of a data body; m_owned is set only for a
 * value this body created by reading.
 */
#include "common/CDataMapBody.h"

namespace KorvaneCommon {

void CDataValueBody::SetValue(DataValue* value) {
    // Re-attaching the current value does nothing, so a value read earlier is not freed while it
    // stays attached.
    if (value == m_value) return;
    m_owned.reset();
    m_value = value;
}

uint32_t CDataValueBody::PayloadSize() const {
    return m_value ? m_value->TaggedSize() : 0;
}

void CDataValueBody::Serialize(uint8_t*& cursor) const {
    if (m_value) m_value->SerializeTagged(cursor);
}

void CDataValueBody::Deserialize(const uint8_t*& cursor, uint32_t& remaining) {
    std::unique_ptr<DataValue> value = DataValue::Create(cursor, remaining);
    m_owned = std::move(value);
    m_value = m_owned.get();
}

}  // namespace KorvaneCommon
