// SignalSafeText: builds text in a caller-supplied fixed buffer without allocating, so
// that a fatal-signal handler can format its report. Text beyond the buffer is cut.
//
// Thread-safety: one owner; the object only touches its own buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace KorvaneCommon {

class SignalSafeText {
public:
    SignalSafeText(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {
        if (m_size > 0) m_buffer[0] = '\0';
    }

    SignalSafeText& Append(const char* text) {
        while (text != nullptr && *text != '\0') Put(*text++);
        return *this;
    }
    SignalSafeText& Append(const char* text, size_t length) {
        for (size_t i = 0; i < length; ++i) Put(text[i]);
        return *this;
    }
    SignalSafeText& Decimal(int64_t value) {
        uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        if (value < 0) Put('-');
        return Unsigned(magnitude, 10, 1, false);
    }
    // Hexadecimal digits without prefix, at least minDigits of them.
    SignalSafeText& Hex(uint64_t value, int minDigits = 1, bool upper = false) {
        return Unsigned(value, 16, minDigits, upper);
    }
    // Right-aligned decimal in width characters, padded with blanks.
    SignalSafeText& Padded(int64_t value, int width) {
        char digits[24];
        SignalSafeText inner(digits, sizeof digits);
        inner.Decimal(value);
        for (int i = static_cast<int>(inner.length()); i < width; ++i) Put(' ');
        return Append(digits, inner.length());
    }
    // Drops the last character if it is c.
    void DropLast(char c) {
        if (m_length > 0 && m_buffer[m_length - 1] == c) m_buffer[--m_length] = '\0';
    }
    // Keeps at most length characters.
    void Cut(size_t length) {
        if (length < m_length) {
            m_length = length;
            m_buffer[m_length] = '\0';
        }
    }

    const char* text() const { return m_buffer; }
    size_t length() const { return m_length; }

private:
    void Put(char c) {
        if (m_length + 1 >= m_size) return;
        m_buffer[m_length++] = c;
        m_buffer[m_length] = '\0';
    }
    SignalSafeText& Unsigned(uint64_t value, unsigned base, int minDigits, bool upper) {
        const char* digitsOf = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        char digits[24];
        int n = 0;
        do {
            digits[n++] = digitsOf[value % base];
            value /= base;
        } while (value != 0 && n < 24);
        for (int i = n; i < minDigits; ++i) Put('0');
        while (n > 0) Put(digits[--n]);
        return *this;
    }

    char* m_buffer;
    size_t m_size;
    size_t m_length = 0;
};

}  // namespace KorvaneCommon
