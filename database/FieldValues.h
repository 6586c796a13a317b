// The typed field values of the persistence layer. Each holds a length-or-indicator word
// (SQL_NULL_DATA, -1, means the database value is NULL), a buffer length and the data
// buffer that ODBC binds directly, and writes itself as an SQL literal. Writing a NULL
// value as a literal raises CPersistentObjectException: callers that may meet NULL write
// "NULL" themselves (SlotLiteral).
//
// Also the quoting of texts for hand-built SQL: SqlQuote gives 'it''s', SqlEscape the same
// without the surrounding apostrophes.
//
// Thread-safety: a value belongs to the object and thread that hold it.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace KorvaneConsole {

class FieldType;

std::string SqlEscape(const std::string& text);
std::string SqlQuote(const std::string& text);

class AbstractFieldValue {
public:
    // Copies indicator and data from a value of the same class, keeping the own buffer length.
    virtual void Assign(const AbstractFieldValue& other);
    virtual ~AbstractFieldValue() = default;
    // The SQL literal; CPersistentObjectException when the value is NULL.
    virtual std::string ToString() const;
    virtual void* Buffer() = 0;
    virtual const char* ClassName() const = 0;
    // A new value of the same class holding a copy of this one.
    virtual AbstractFieldValue* Clone() const = 0;

    SQLLEN* Indicator() { return &m_indicator; }
    SQLLEN indicator() const { return m_indicator; }
    int32_t BufferLength() const { return m_bufferLength; }
    bool IsNull() const { return m_indicator == SQL_NULL_DATA; }
    void SetNull() { m_indicator = SQL_NULL_DATA; }

protected:
    explicit AbstractFieldValue(int32_t bufferLength, SQLLEN indicator = 0)
        : m_indicator(indicator), m_bufferLength(bufferLength) {}
    AbstractFieldValue(const AbstractFieldValue&) = default;
    AbstractFieldValue& operator=(const AbstractFieldValue&) = default;

    void CheckNull() const;
    virtual std::string Literal() const = 0;
    virtual void CopyData(const AbstractFieldValue& other) = 0;

    // SQLLEN rather than 32 bits: ODBC writes the bound indicator through an SQLLEN pointer.
    SQLLEN m_indicator;
    int32_t m_bufferLength;
};

class CLongFieldValue : public AbstractFieldValue {
public:
    explicit CLongFieldValue(int32_t value = 0) : AbstractFieldValue(4, 4), m_value(value) {}
    void* Buffer() override { return &m_value; }
    const char* ClassName() const override { return "CLongFieldValue"; }
    AbstractFieldValue* Clone() const override { return new CLongFieldValue(*this); }
    int32_t Value() const { return m_value; }
    void Set(int32_t value) {
        m_value = value;
        m_indicator = 4;
    }

protected:
    std::string Literal() const override;
    void CopyData(const AbstractFieldValue& other) override;

private:
    int32_t m_value;
};

class CBitFieldValue : public AbstractFieldValue {
public:
    explicit CBitFieldValue(bool value = false) : AbstractFieldValue(1, 1), m_value(value ? 1 : 0) {}
    void* Buffer() override { return &m_value; }
    const char* ClassName() const override { return "CBitFieldValue"; }
    AbstractFieldValue* Clone() const override { return new CBitFieldValue(*this); }
    bool Value() const { return m_value != 0; }
    void Set(bool value) {
        m_value = value ? 1 : 0;
        m_indicator = 1;
    }

protected:
    std::string Literal() const override;
    void CopyData(const AbstractFieldValue& other) override;

private:
    unsigned char m_value;
};

class CStrFieldValue : public AbstractFieldValue {
public:
    static constexpr int32_t kDefaultLength = 120;

    // An empty value with a buffer of len bytes (120 when len is 0).
    explicit CStrFieldValue(int32_t len = 0);
    // The text in a buffer of len bytes, or of max(text length, 120) when len is 0; the
    // indicator is the text length and no terminating zero is stored.
    explicit CStrFieldValue(const std::string& text, int32_t len = 0);
    void* Buffer() override { return m_buffer.data(); }
    const char* ClassName() const override { return "CStrFieldValue"; }
    AbstractFieldValue* Clone() const override { return new CStrFieldValue(*this); }
    // The characters the value holds (empty for NULL).
    std::string Value() const;

protected:
    std::string Literal() const override;
    void CopyData(const AbstractFieldValue& other) override;

private:
    std::vector<char> m_buffer;
};

class CTimeFieldValue : public AbstractFieldValue {
public:
    // A NULL timestamp: there is no sensible default date.
    CTimeFieldValue();
    // The local time of an epoch value, fraction 0.
    explicit CTimeFieldValue(time_t epoch);
    void* Buffer() override { return &m_value; }
    const char* ClassName() const override { return "CTimeFieldValue"; }
    AbstractFieldValue* Clone() const override { return new CTimeFieldValue(*this); }
    // Back to an epoch value through the local-time conversion (daylight saving left to it).
    time_t ToEpoch() const;
    const SQL_TIMESTAMP_STRUCT& Value() const { return m_value; }

protected:
    std::string Literal() const override;
    void CopyData(const AbstractFieldValue& other) override;

private:
    SQL_TIMESTAMP_STRUCT m_value{};
};

// A new value object for a field of the given type, or nullptr for a type the layer does
// not map (the slot then stays empty).
AbstractFieldValue* CreateFieldValue(const FieldType& fieldType);

// "NULL" for a NULL value, otherwise the value's literal.
std::string SlotLiteral(const AbstractFieldValue& value);

}  // namespace KorvaneConsole
