// ARegistry: access to one value of the server's configuration key.
//
// The configuration key is a text file, the configuration store: $KORVANE_CONFIG when
// that variable is set and not empty, else /etc/korvane/KorvaneConsole.conf. Lines are
// "Name=Value" (names compared without regard to case, blanks around '=' ignored),
// '#' or ';' start comment lines, and "[Subkey]" headers open a subkey; the values
// before the first header belong to the key itself. A subkey "A\B" is a child of "A".
// Integers are decimal or 0x hexadecimal and must fit 32 bits.
//
// Opening the key checks that the file (and the subkey's header) exists; every read
// parses the file again, as a registry value would be read again, so a change is seen
// at the next read. The server never writes the store: writeInt always fails, and
// makeSureKeyExists fails when the key does not exist, each with its own text.
//
// Thread-safety: an object belongs to one thread; each reader creates its own. The file
// is only read, so any number of objects may read it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KorvaneConsole {

class ARegistry {
public:
    // The key path every setting lives under; a subkey is appended after a backslash.
    static constexpr const char* kConfigurationKey = "Software\\Korvane\\KorvaneConsole";
    static constexpr const char* kDefaultStorePath = "/etc/korvane/KorvaneConsole.conf";

    // valueName: the value to read or write; subkey: empty for the key itself.
    explicit ARegistry(std::string valueName, std::string subkey = "", bool keepOpen = false);
    virtual ~ARegistry() = default;
    ARegistry(const ARegistry&) = delete;
    ARegistry& operator=(const ARegistry&) = delete;

    // The forms with a default return it when the plain form raises CRegistryException.
    virtual int32_t readInt(int32_t defaultValue);
    virtual int32_t readInt();
    virtual std::string readStr(const std::string& defaultValue);
    virtual std::string readStr();
    // The server never writes its configuration: always "ARegistry::writeInt failed".
    virtual void writeInt(int32_t value);
    // Succeeds when the key exists; otherwise "ARegistry::makeSureKeyExists failed".
    virtual void makeSureKeyExists();
    // The name of the index-th subkey of this key, in file order (at most 255 characters).
    virtual std::string enumerate(int32_t index);
    virtual void closeKey();
    // access is kept for the interface's sake: the store is only ever read.
    virtual void openKey(uint32_t access = 0);

    const std::string& keyPath() const { return m_keyPath; }
    const std::string& valueName() const { return m_valueName; }

    // The file the store lives in ($KORVANE_CONFIG or the default path).
    static std::string StorePath();
    // Parses a 32-bit integer value: decimal (optionally negative) or 0x hexadecimal.
    static std::optional<int32_t> ParseInt(const std::string& text);

private:
    // The raw text of the value, or nullopt with errno-style code when it is missing.
    std::optional<std::string> QueryValue(int* errorCode) const;

    std::string m_keyPath;
    std::string m_subkey;
    std::string m_valueName;
    bool m_open = false;
    bool m_keepOpen;
};

}  // namespace KorvaneConsole
