/*
 * Builds the diagnostic text that the database exceptions append: the driver's first diagnostic
 * record for a handle, plus a timeout line when the watchdog cut that handle's connection.
 * IsConnectionFailure then finds a lost connection by searching that same text for its state code,
 * so the " state code: " wording in DriverText and in IsConnectionFailure must stay in step.
 */
#include "database/DiagnosticText.h"

#include <cstring>

#include "database/CDatabaseWatchdog.h"

namespace KorvaneConsole {

namespace {
std::string DriverText(SQLSMALLINT handleType, SQLHANDLE handle) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[512] = {0};
    SQLINTEGER nativeError = 0;
    SQLSMALLINT length = 0;
    const SQLRETURN rc =
        Odbc().GetDiagRec(handleType, handle, 1, state, &nativeError, message, sizeof(message), &length);
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
        std::string text = "\n";
        // A message longer than the buffer arrives cut and zero-terminated.
        text += reinterpret_cast<const char*>(message);
        text += " state code: ";
        // strnlen caps the state at five characters, so the code never depends on the terminator
        // being present.
        std::string code(reinterpret_cast<const char*>(state),
                         strnlen(reinterpret_cast<const char*>(state), 5));
        // A state shorter than five characters is kept as read; only a full state such as 23505 is
        // widened.
        if (code.size() == 5 && code.compare(0, 2, "23") == 0) code = "23000";
        text += code;
        return text;
    }
    if (rc == SQL_NO_DATA) return "<SQLGetDiagRec has no diagnostic message>";
    return "<SQLGetDiagRec failed>";
}
}  // namespace

std::string DiagnosticText(SQLSMALLINT handleType, SQLHANDLE handle) {
    std::string text = DriverText(handleType, handle);
    CDatabaseWatchdog& watchdog = CDatabaseWatchdog::Instance();
    // The watchdog line is appended even when GetDiagRec failed or had no record.
    if (watchdog.WasCut(handleType, handle))
        text += "\nThe database did not answer within " + std::to_string(watchdog.Limit()) +
                " seconds (DatabaseTimeout): the connection was closed.";
    return text;
}

bool IsConnectionFailure(const std::string& message) {
    return message.find(" state code: 08") != std::string::npos ||
           message.find(" state code: 57P01") != std::string::npos;
}

}  // namespace KorvaneConsole
