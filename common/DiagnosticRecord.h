// DiagnosticRecord: one log entry (severity, message, the catching operation as
// "Class::Operation", ordered name/value details). A record logs itself through the log
// object when it goes out of scope unless Log() was called before, so a catch site only
// builds it and lets it go.
//
// Thread-safety: a record belongs to the thread that builds it.
#pragma once

#include <cstdint>
#include <string>

#include "common/CException.h"

namespace KorvaneConsole {
class SehException;
}

namespace KorvaneCommon {

enum Severity : int32_t { SeverityFatalError = 0, SeverityError = 1, SeverityWarning = 2, SeverityDebug = 3 };

// "Fatal Error", "Error", "Warning", "Debug", or "Unknown".
const char* SeverityName(int32_t severity);

class DiagnosticRecord {
public:
    DiagnosticRecord(int32_t severity, std::string message, std::string source);
    // The message is the exception's category; a "Details" entry carries its message,
    // error code and throw site, followed by the exception's own details.
    DiagnosticRecord(int32_t severity, const CException& exception, std::string source);
    // Logs the record unless it was logged already. Not noexcept: a fatal record raises
    // CTerminationException on this thread (swallowed while unwinding another exception).
    ~DiagnosticRecord() noexcept(false);
    DiagnosticRecord(const DiagnosticRecord&) = delete;
    DiagnosticRecord& operator=(const DiagnosticRecord&) = delete;

    void AddDetail(std::string name, std::string value);
    // The integer formatted with the printf-style format, cut to maxLength characters.
    void AddDetail(std::string name, const char* format, int32_t value, size_t maxLength = 80);
    // "SEH Info" and "Stack Trace" of a translated processor fault.
    void AddSehDetails(const KorvaneConsole::SehException& exception);

    void Log();
    // Marks the record as written without passing it to the log object: for a writer that
    // has put its text somewhere itself and must not reach the log object again.
    void MarkLogged() { m_logged = true; }

    // message, line end, "name: value" lines, then "Location: " + source (no line end).
    std::string Text() const;

    int32_t severity() const { return m_severity; }
    const std::string& message() const { return m_message; }
    const std::string& source() const { return m_source; }
    const Details& details() const { return m_details; }
    bool logged() const { return m_logged; }

private:
    std::string m_source;
    std::string m_message;
    int32_t m_severity;
    bool m_logged = false;
    Details m_details;
};

}  // namespace KorvaneCommon
