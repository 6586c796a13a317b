// FormatText: printf-style formatting into a string of whatever length the text needs.
// The hand-written SQL of the facade and the catalog's debug text use it: a statement cut
// at a fixed buffer size must never reach the database.
//
// Thread-safety: a pure function.
#pragma once

#include <string>

namespace KorvaneConsole {

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace KorvaneConsole
