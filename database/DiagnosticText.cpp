#include "database/DiagnosticText.h"

#include <cstring>

namespace KorvaneConsole {

std::string DiagnosticText(SQLSMALLINT handleType, SQLHANDLE handle) {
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
        std::string code(reinterpret_cast<const char*>(state),
                         strnlen(reinterpret_cast<const char*>(state), 5));
        if (code.size() == 5 && code.compare(0, 2, "23") == 0) code = "23000";
        text += code;
        return text;
    }
    if (rc == SQL_NO_DATA) return "<SQLGetDiagRec has no diagnostic message>";
    return "<SQLGetDiagRec failed>";
}

}  // namespace KorvaneConsole
