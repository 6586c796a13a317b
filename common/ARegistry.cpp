/*
 * Implements a read-only, registry-like key on top of a text file. Each read loads and parses the
 * whole file into its section list and name/value triples, then searches them with
 * case-insensitive matching. openKey only checks that the file loads and that the subkey's header
 * exists, then sets a flag. The read methods open the key, query it, and close it again unless
 * keepOpen is set. Any failure throws CRegistryException with an errno-style code, and the
 * overloads that take a default turn that exception into the default value.
 */
#include "common/ARegistry.h"

#include <fcntl.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/Exceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneConsole {

namespace {

struct StoreValue {
    std::string section;
    std::string name;
    std::string value;
};

struct StoreContents {
    std::vector<std::string> sections;  // in file order, each once
    std::vector<StoreValue> values;
};

// Blanks, tabs and carriage returns are stripped, so files with CRLF line endings parse the same
// as LF files. A line of only blanks becomes empty and is later skipped.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Reads the whole store; false with errno-style code when the file cannot be read.
bool LoadStore(StoreContents& contents, int* errorCode) {
    KorvaneCommon::SystemCalls& sys = KorvaneCommon::Sys();
    const std::string path = ARegistry::StorePath();
    const int fd = sys.open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        *errorCode = errno;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = sys.read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A read interrupted by a signal is retried rather than failing the whole load.
            if (errno == EINTR) continue;
            *errorCode = errno;
            sys.close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    sys.close(fd);

    std::string section;
    size_t start = 0;
    // The comparison uses <= so that a last line with no trailing newline is still parsed. For
    // "a=1" the loop reads one line, sets start to 4 and then stops. If the text ends in a
    // newline, the extra pass yields an empty line, which is skipped.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trim(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // A header such as "[ A\B ]" gives the section "A\B". A header repeated in another case is
        // listed only once, but the values after it keep that header's own spelling, which still
        // matches because comparison ignores case.
        if (line.front() == '[' && line.back() == ']') {
            section = Trim(line.substr(1, line.size() - 2));
            bool known = false;
            for (const auto& s : contents.sections) known = known || SameName(s, section);
            if (!known) contents.sections.push_back(section);
            continue;
        }
        // Only the first '=' splits the line, so "a = b=c" gives the name "a" and the value "b=c".
        // Values that appear before any header get the empty section, which is the key itself.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;  // not a value line: ignored
        contents.values.push_back({section, Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))});
    }
    return true;
}

bool HasSection(const StoreContents& contents, const std::string& subkey) {
    // The key itself needs no header: it exists whenever the file loads.
    if (subkey.empty()) return true;
    for (const auto& s : contents.sections)
        if (SameName(s, subkey)) return true;
    return false;
}

}  // namespace

ARegistry::ARegistry(std::string valueName, std::string subkey, bool keepOpen)
    : m_keyPath(std::string(kConfigurationKey) + (subkey.empty() ? "" : "\\" + subkey)),
      m_subkey(std::move(subkey)),
      m_valueName(std::move(valueName)),
      m_keepOpen(keepOpen) {}

std::string ARegistry::StorePath() {
    const char* path = std::getenv("KORVANE_CONFIG");
    // A variable that is set but empty counts as unset.
    return (path != nullptr && *path != '\0') ? path : kDefaultStorePath;
}

std::optional<int32_t> ARegistry::ParseInt(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // "0x" on its own is too short to count as hex, so it fails on the 'x'. A leading '+' is
    // rejected, and so is "-0x10".
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const bool negative = !hex && text[0] == '-';
    const size_t digitsAt = hex ? 2 : (negative ? 1 : 0);
    if (digitsAt >= text.size()) return std::nullopt;
    uint64_t value = 0;
    for (size_t i = digitsAt; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
        // The value is checked after every digit, so it never holds more than about 36 bits and
        // the uint64 cannot overflow.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    if (negative) {
        // The negative limit is 2147483648, so "-2147483648" is accepted and "-2147483649" is not.
        if (value > 0x80000000ull) return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(value));
    }
    // A double word read as a signed value, as the registry gives it.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

void ARegistry::openKey(uint32_t /*access*/) {
    // Once open, the existence check is not repeated. Every query still reloads the file.
    if (m_open) return;
    StoreContents contents;
    int error = 0;
    if (!LoadStore(contents, &error)) throw CRegistryException("ARegistry::openKey failed", error);
    if (!HasSection(contents, m_subkey)) throw CRegistryException("ARegistry::openKey failed", ENOENT);
    m_open = true;
}

void ARegistry::closeKey() {
    m_open = false;
}

std::optional<std::string> ARegistry::QueryValue(int* errorCode) const {
    StoreContents contents;
    if (!LoadStore(contents, errorCode)) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& v : contents.values)
        if (SameName(v.section, m_subkey) && SameName(v.name, m_valueName))
            found = v.value;  // the last one wins
    // The last matching line wins, even across repeated headers for the same subkey. A missing
    // value reports ENOENT, while an unreadable file keeps LoadStore's code.
    if (!found) *errorCode = ENOENT;
    return found;
}

int32_t ARegistry::readInt() {
    openKey();
    int error = 0;
    const std::optional<std::string> text = QueryValue(&error);
    // The key is closed before any throw, so a failed read never leaves it open unless keepOpen is
    // set.
    if (!m_keepOpen) closeKey();
    if (!text) throw CRegistryException("ARegistry::readInt: RegQueryValueEx failed", error);
    const std::optional<int32_t> value = ParseInt(*text);
    // Text that is not a number, including an empty value such as "a=", reports EINVAL.
    if (!value) throw CRegistryException("ARegistry::readInt: RegQueryValueEx failed", EINVAL);
    return *value;
}

int32_t ARegistry::readInt(int32_t defaultValue) {
    try {
        return readInt();
    } catch (const CRegistryException&) {
        return defaultValue;
    }
}

std::string ARegistry::readStr() {
    openKey();
    int error = 0;
    const std::optional<std::string> text = QueryValue(&error);
    if (!m_keepOpen) closeKey();
    if (!text) throw CRegistryException("ARegistry::readStr: RegQueryValueEx failed", error);
    return *text;
}

std::string ARegistry::readStr(const std::string& defaultValue) {
    try {
        return readStr();
    } catch (const CRegistryException&) {
        return defaultValue;
    }
}

void ARegistry::writeInt(int32_t /*value*/) {
    // The installer and the administrator own the store; the server only reads it.
    throw CRegistryException("ARegistry::writeInt failed", EROFS);
}

void ARegistry::makeSureKeyExists() {
    try {
        openKey();
    } catch (const CRegistryException& ex) {
        // The message is replaced but openKey's error code is kept. A failed openKey never set the
        // open flag, so nothing needs closing here.
        throw CRegistryException("ARegistry::makeSureKeyExists failed", ex.errorCode());
    }
    if (!m_keepOpen) closeKey();
}

std::string ARegistry::enumerate(int32_t index) {
    openKey();
    StoreContents contents;
    int error = 0;
    const bool loaded = LoadStore(contents, &error);
    if (!m_keepOpen) closeKey();
    if (!loaded) throw CRegistryException("ARegistry::enumerate failed", error);
    // Direct children only: "A\B" is a subkey of "A", not of the key itself.
    const std::string prefix = m_subkey.empty() ? "" : m_subkey + "\\";
    int32_t position = 0;
    for (const auto& section : contents.sections) {
        // Example with subkey "A": sections "A", "AB", "A\B", "a\C" and "A\B\D" yield the children
        // "B" (index 0) and "C" (index 1). "A" and "AB" are too short to carry the prefix "A\",
        // and "A\B\D" is a grandchild. Index 2, or any negative index, ends with ENOENT.
        if (section.size() <= prefix.size() || !SameName(section.substr(0, prefix.size()), prefix)) continue;
        const std::string child = section.substr(prefix.size());
        if (child.find('\\') != std::string::npos) continue;
        if (position++ == index) return child.substr(0, 255);
    }
    throw CRegistryException("ARegistry::enumerate failed", ENOENT);
}

}  // namespace KorvaneConsole
