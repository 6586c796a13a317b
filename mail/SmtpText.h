// SmtpText: the text transformations the mail client applies before sending: Base64 for
// AUTH LOGIN credentials, dot transparency for the message body, and the header date.
//
// Thread-safety: pure functions on their arguments.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

namespace Postrel {

// The encoder's limit: its output, counted with a line feed after every 76 characters,
// must fit a 2048-byte buffer with room to spare. Credentials are refused by that count.
constexpr std::size_t kMaxBase64Length = 2046;
constexpr std::size_t kBase64LineLength = 76;

// Standard Base64 with "=" padding, all on one line: an AUTH LOGIN answer is one SMTP
// line, so a line break inside it would hand the server half a user name. None when the
// result with the line feeds the limit counts would exceed kMaxBase64Length characters.
std::optional<std::string> Base64Encode(const std::string& data);

// SMTP transparency: doubles the "." that starts a line, so that no line of the body can
// be read by the server as the end of the data. A line starts at the beginning of the text
// and after every line feed, bare or after a carriage return: servers that take a bare
// line feed as a line end then cannot end the message early either.
std::string DotStuff(const std::string& body);

// "Sat, 12 Dec 2026 14:05:09 PM": the date and the 24-hour time of a UTC time, without a
// time zone, with the day and month names and the AM/PM marker of the process's locale
// (the C locale unless the host program set another).
std::string HeaderDate(std::time_t utcSeconds);

}  // namespace Postrel
