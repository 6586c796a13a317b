// DiagnosticText: the driver's first diagnostic record of a handle as the text that the
// layer's exception messages append: a newline, the message, " state code: " and the
// five-character SQLSTATE. Every state of class 23 (integrity constraint violation) is
// reported as "23000", so callers recognise a violation whatever the exact state.
//
// Thread-safety: reads only the given handle, which belongs to the calling thread.
#pragma once

#include <string>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

std::string DiagnosticText(SQLSMALLINT handleType, SQLHANDLE handle);

}  // namespace KorvaneConsole
