/*
 * ODBC field buffers for the persistent-object layer, with SQL literal building. Each subclass
 * keeps its data in a buffer plus the inherited indicator: ToString refuses NULL and renders
 * Literal(), Assign copies the indicator then the subclass data, and CreateFieldValue picks the
 * subclass from a field's C target type.
 */
#include "database/FieldValues.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "database/DatabaseExceptions.h"
#include "database/RowType.h"

namespace KorvaneConsole {

// Doubling each apostrophe keeps the text inside a quoted literal: "O'Brien" becomes "O''Brien".
std::string SqlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out;
}

std::string SqlQuote(const std::string& text) {
    return "'" + SqlEscape(text) + "'";
}

// SQL_NULL_DATA is the driver's marker for a NULL column, so ToString fails rather than rendering
// an empty value.
void AbstractFieldValue::CheckNull() const {
    if (m_indicator == SQL_NULL_DATA)
        throw CPersistentObjectException("AbstractFieldValue::CheckNull: unexpected database NULL value", 0);
}

std::string AbstractFieldValue::ToString() const {
    CheckNull();
    return Literal();
}

void AbstractFieldValue::Assign(const AbstractFieldValue& other) {
    m_indicator = other.m_indicator;
    CopyData(other);
}

std::string CLongFieldValue::Literal() const {
    char text[16];
    std::snprintf(text, sizeof(text), "%d", m_value);
    return text;
}

void CLongFieldValue::CopyData(const AbstractFieldValue& other) {
    m_value = static_cast<const CLongFieldValue&>(other).m_value;
}

std::string CBitFieldValue::Literal() const {
    return m_value != 0 ? "1" : "0";
}

void CBitFieldValue::CopyData(const AbstractFieldValue& other) {
    m_value = static_cast<const CBitFieldValue&>(other).m_value;
}

// A length of zero or less falls back to kDefaultLength.
CStrFieldValue::CStrFieldValue(int32_t len)
    : AbstractFieldValue(len > 0 ? len : kDefaultLength, 0), m_buffer(len > 0 ? len : kDefaultLength, '\0') {}

// Without a length the buffer is at least as long as the text. With a shorter one the copy is cut,
// yet the indicator keeps the full size, which Value clamps to the buffer.
CStrFieldValue::CStrFieldValue(const std::string& text, int32_t len)
    : AbstractFieldValue(len > 0 ? len : std::max<int32_t>(static_cast<int32_t>(text.size()), kDefaultLength),
                         static_cast<SQLLEN>(text.size())) {
    m_buffer.assign(m_bufferLength, '\0');
    std::memcpy(m_buffer.data(), text.data(), std::min<size_t>(text.size(), m_buffer.size()));
}

std::string CStrFieldValue::Value() const {
    // This covers SQL_NULL_DATA, which is negative, as well as empty text.
    if (m_indicator <= 0) return "";
    size_t length = std::min<size_t>(static_cast<size_t>(m_indicator), m_buffer.size());
    // A value fetched by the driver is zero-terminated inside the buffer, and a text
    // longer than the buffer arrives cut there: stop at the terminator.
    length = strnlen(m_buffer.data(), length);
    return std::string(m_buffer.data(), length);
}

std::string CStrFieldValue::Literal() const {
    return SqlQuote(Value());
}

void CStrFieldValue::CopyData(const AbstractFieldValue& other) {
    const auto& source = static_cast<const CStrFieldValue&>(other);
    std::fill(m_buffer.begin(), m_buffer.end(), '\0');
    std::memcpy(m_buffer.data(), source.m_buffer.data(), std::min(m_buffer.size(), source.m_buffer.size()));
    // The copied indicator may describe a longer source buffer; clamping keeps Value inside this
    // buffer.
    if (m_indicator > static_cast<SQLLEN>(m_buffer.size()))
        m_indicator = static_cast<SQLLEN>(m_buffer.size());
}

CTimeFieldValue::CTimeFieldValue() : AbstractFieldValue(sizeof(SQL_TIMESTAMP_STRUCT), SQL_NULL_DATA) {}

CTimeFieldValue::CTimeFieldValue(time_t epoch)
    : AbstractFieldValue(sizeof(SQL_TIMESTAMP_STRUCT), sizeof(SQL_TIMESTAMP_STRUCT)) {
    struct tm local {};
    // Stored as local calendar time, which ToEpoch reverses with mktime.
    localtime_r(&epoch, &local);
    m_value.year = static_cast<SQLSMALLINT>(local.tm_year + 1900);
    m_value.month = static_cast<SQLUSMALLINT>(local.tm_mon + 1);
    m_value.day = static_cast<SQLUSMALLINT>(local.tm_mday);
    m_value.hour = static_cast<SQLUSMALLINT>(local.tm_hour);
    m_value.minute = static_cast<SQLUSMALLINT>(local.tm_min);
    m_value.second = static_cast<SQLUSMALLINT>(local.tm_sec);
    m_value.fraction = 0;
}

time_t CTimeFieldValue::ToEpoch() const {
    struct tm local {};
    local.tm_year = m_value.year - 1900;
    local.tm_mon = m_value.month - 1;
    local.tm_mday = m_value.day;
    local.tm_hour = m_value.hour;
    local.tm_min = m_value.minute;
    local.tm_sec = m_value.second;
    // -1 lets mktime decide whether daylight saving applies.
    local.tm_isdst = -1;
    return mktime(&local);
}

std::string CTimeFieldValue::Literal() const {
    char text[64];
    std::snprintf(text, sizeof(text), "'%d-%.2d-%.2d %.2d:%.2d:%.2d'", m_value.year, m_value.month,
                  m_value.day, m_value.hour, m_value.minute, m_value.second);
    return text;
}

void CTimeFieldValue::CopyData(const AbstractFieldValue& other) {
    m_value = static_cast<const CTimeFieldValue&>(other).m_value;
}

// The caller owns the new object. Any other target type returns nullptr, and both signed and
// unsigned longs share CLongFieldValue.
AbstractFieldValue* CreateFieldValue(const FieldType& fieldType) {
    switch (fieldType.targetType) {
        case SQL_C_SLONG:
        case SQL_C_ULONG:
            return new CLongFieldValue;
        case SQL_C_BIT:
            return new CBitFieldValue;
        case SQL_C_CHAR:
            return new CStrFieldValue(fieldType.len);
        case SQL_C_TYPE_TIMESTAMP:
            return new CTimeFieldValue;
        default:
            return nullptr;
    }
}

// Used where a value goes into SQL text, so a NULL field becomes the keyword instead of throwing
// in CheckNull.
std::string SlotLiteral(const AbstractFieldValue& value) {
    return value.IsNull() ? "NULL" : value.ToString();
}

}  // namespace KorvaneConsole
