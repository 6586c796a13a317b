/*
 * Text transformations for the SMTP client; each function works only on its arguments and keeps no
 * state.
 */
#include "mail/SmtpText.h"

#include <algorithm>
#include <cstdint>

namespace Postrel {

std::optional<std::string> Base64Encode(const std::string& data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t encoded = (data.size() + 2) / 3 * 4;
    // Line feeds are counted here but never written: 1500 bytes give 2000 + 26 = 2026 and pass,
    // while 1530 bytes give 2040 + 26 = 2066, over 2046, so the result is none.
    if (encoded + encoded / kBase64LineLength > kMaxBase64Length) return std::nullopt;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - i);
        uint32_t block = 0;
        // Bytes missing from a short last group count as zero, so one leftover byte gives two
        // characters and "==".
        for (std::size_t k = 0; k < 3; ++k)
            block = (block << 8) | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
        out.push_back(kAlphabet[(block >> 18) & 0x3F]);
        out.push_back(kAlphabet[(block >> 12) & 0x3F]);
        out.push_back(n > 1 ? kAlphabet[(block >> 6) & 0x3F] : '=');
        out.push_back(n > 2 ? kAlphabet[block & 0x3F] : '=');
    }
    return out;
}

std::string DotStuff(const std::string& body) {
    std::string out;
    out.reserve(body.size() + 16);
    bool lineStart = true;
    for (const char c : body) {
        // A dot after any line feed is doubled too, so ".a\n.b" becomes "..a\n..b".
        if (lineStart && c == '.') out.push_back('.');
        out.push_back(c);
        lineStart = (c == '\n');
    }
    return out;
}

std::string HeaderDate(std::time_t utcSeconds) {
    std::tm utc{};
    gmtime_r(&utcSeconds, &utc);
    char date[512];
    char time[512];
    // A failed format leaves that half empty instead of the buffer's unset contents.
    if (std::strftime(date, sizeof date, "%a, %d %b %Y", &utc) == 0) date[0] = '\0';
    if (std::strftime(time, sizeof time, "%H:%M:%S %p", &utc) == 0) time[0] = '\0';
    return std::string(date) + " " + time;
}

}  // namespace Postrel
