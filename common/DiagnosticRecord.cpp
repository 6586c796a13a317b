/*
 * Builds, formats and hands over log entries. A record collects a message, a source and name/value
 * details. Log passes it to CDebug::Instance once, and the destructor calls Log for any record not
 * yet written, so the record reaches the log object at most once whichever path ends its life.
 */
#include "common/DiagnosticRecord.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/CDebug.h"
#include "common/SehException.h"

namespace KorvaneCommon {

const char* SeverityName(int32_t severity) {
    switch (severity) {
        case SeverityFatalError: return "Fatal Error";
        case SeverityError: return "Error";
        case SeverityWarning: return "Warning";
        case SeverityDebug: return "Debug";
        default: return "Unknown";
    }
}

DiagnosticRecord::DiagnosticRecord(int32_t severity, std::string message, std::string source)
    : m_source(std::move(source)), m_message(std::move(message)), m_severity(severity) {}

DiagnosticRecord::DiagnosticRecord(int32_t severity, const CException& exception, std::string source)
    : m_source(std::move(source)), m_message(exception.category()), m_severity(severity) {
    std::string details = exception.message() + "\nError code: " + std::to_string(exception.errorCode());
    if (exception.hasSourceFile())
        details += "\nThrown in " + exception.sourceFile() + " Line " + std::to_string(exception.line());
    m_details.emplace_back("Details", std::move(details));
    // The exception's own details follow the built entry and keep their order.
    m_details.insert(m_details.end(), exception.details().begin(), exception.details().end());
}

DiagnosticRecord::~DiagnosticRecord() noexcept(false) {
    if (m_logged) return;
    // Only this path swallows; with no exception in flight, a throw from Log leaves the
    // destructor, which noexcept(false) allows.
    if (std::uncaught_exceptions() > 0) {
        try {
            Log();
        } catch (...) {
            // Already unwinding: a second exception would abort the process.
        }
        return;
    }
    Log();
}

void DiagnosticRecord::AddDetail(std::string name, std::string value) {
    m_details.emplace_back(std::move(name), std::move(value));
}

void DiagnosticRecord::AddDetail(std::string name, const char* format, int32_t value, size_t maxLength) {
    std::string text(maxLength + 1, '\0');
    const int n = std::snprintf(text.data(), text.size(), format, value);
    // snprintf returns the untruncated length: with "%d", 123456 and maxLength 4 it stores "1234"
    // and returns 6, and min cuts the text to 4; a negative return leaves it empty.
    text.resize(n < 0 ? 0 : std::min(static_cast<size_t>(n), maxLength));
    m_details.emplace_back(std::move(name), std::move(text));
}

void DiagnosticRecord::AddSehDetails(const KorvaneConsole::SehException& exception) {
    char info[600];
    const size_t infoLength = KorvaneConsole::FormatSehInfo(exception, info, sizeof info);
    m_details.emplace_back("SEH Info", std::string(info, infoLength));
    try {
        // An exception while allocating or formatting the trace still leaves a "Stack Trace" entry
        // beside the "SEH Info" one.
        std::string trace(8192, '\0');
        trace.resize(KorvaneConsole::FormatStackTrace(exception, trace.data(), trace.size()));
        m_details.emplace_back("Stack Trace", std::move(trace));
    } catch (...) {
        m_details.emplace_back("Stack Trace", "Unavailable due to exception in StackTrace");
    }
}

void DiagnosticRecord::Log() {
    if (m_logged) return;
    // Set before the hand-over, so a throw from HandleRecord does not lead the destructor into a
    // second Log call.
    m_logged = true;
    CDebug::Instance().HandleRecord(*this);
}

std::string DiagnosticRecord::Text() const {
    std::string text = m_message + "\n";
    for (const auto& [name, value] : m_details) text += name + ": " + value + "\n";
    text += "Location: " + m_source;
    return text;
}

}  // namespace KorvaneCommon
