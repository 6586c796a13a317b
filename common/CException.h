// CException: the root of every exception the server and the mail library throw.
//
// An exception carries a message naming the failed operation, an error code (the
// platform's errno, a received value, or 0), the throwing source file and line when
// given, and ordered name/value details the thrower may attach. Each class answers a
// fixed category text. Exceptions are thrown by value and copied freely.
//
// Thread-safety: an exception object is owned by the thread that throws or catches it;
// there is no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace KorvaneCommon {

using Details = std::vector<std::pair<std::string, std::string>>;

class CException {
public:
    CException(std::string message, int32_t errorCode, const char* sourceFile = nullptr, int32_t line = -1)
        : m_message(std::move(message)),
          m_errorCode(errorCode),
          m_line(line),
          m_hasSourceFile(sourceFile != nullptr),
          m_sourceFile(sourceFile ? sourceFile : "") {}
    virtual ~CException() = default;
    CException(const CException&) = default;
    CException& operator=(const CException&) = default;

    virtual const char* category() const { return "General"; }

    const std::string& message() const { return m_message; }
    int32_t errorCode() const { return m_errorCode; }
    int32_t line() const { return m_line; }
    bool hasSourceFile() const { return m_hasSourceFile; }
    const std::string& sourceFile() const { return m_sourceFile; }
    const Details& details() const { return m_details; }

    void AddDetail(std::string name, std::string value) {
        m_details.emplace_back(std::move(name), std::move(value));
    }

private:
    std::string m_message;
    int32_t m_errorCode;
    int32_t m_line;
    bool m_hasSourceFile;
    std::string m_sourceFile;
    Details m_details;
};

}  // namespace KorvaneCommon

// Declares an exception class that only differs from its base by its category text.
#define KORVANE_EXCEPTION(Name, Base, Category)                    \
    class Name : public Base {                                     \
    public:                                                        \
        using BaseClass = Base;                                    \
        using BaseClass::BaseClass;                                \
        const char* category() const override { return Category; } \
    }
