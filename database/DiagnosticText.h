// DiagnosticText: the driver's first diagnostic record of a handle as the text that the
// layer's exception messages append: a newline, the message, " state code: " and the
// five-character SQLSTATE. Every state of class 23 (integrity constraint violation) is
// reported as "23000", so callers recognise a violation whatever the exact state. When the
// database watchdog closed the handle's connection for want of an answer, a line saying so
// follows.
//
// Thread-safety: reads only the given handle, which belongs to the calling thread.
#pragma once

#include <string>

#include "database/OdbcCalls.h"

namespace KorvaneConsole {

std::string DiagnosticText(SQLSMALLINT handleType, SQLHANDLE handle);

// True when an exception message carries the diagnostic of a lost connection: SQLSTATE
// class 08, or 57P01 (the server is shutting down or restarting).
bool IsConnectionFailure(const std::string& message);

}  // namespace KorvaneConsole
