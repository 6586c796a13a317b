// CTclFile: one rule file sent to an agent: its name and a text content, on the wire as
// name length, name, content length, content (each length 32-bit big-endian; a reader
// accepts names up to 160 and contents up to 32000 bytes). Not framed by a body length.
//
// The content is produced by the concrete class when the file is sent, so that large
// rule sets are built one file at a time; a received content is handed to the concrete
// class. CTclMemoryFile holds its text in memory; CTclStoredFile writes what it receives
// into a directory (or deletes the file there when the content is empty).
//
// Thread-safety: a file object is used by one thread.
#pragma once

#include <cstdint>
#include <string>

namespace KorvaneCommon {

class CSocket;

class CTclFile {
public:
    static constexpr uint32_t kMaxNameLength = 160;
    static constexpr uint32_t kMaxContentLength = 32000;

    CTclFile() = default;
    explicit CTclFile(std::string name) : m_name(std::move(name)) {}
    virtual ~CTclFile() = default;
    CTclFile(const CTclFile&) = delete;
    CTclFile& operator=(const CTclFile&) = delete;

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }

    // The content to send, produced on demand.
    virtual std::string GetContent() = 0;
    // Takes the content of a received file.
    virtual void SetContent(std::string content) = 0;

    // Returns the bytes sent: 8 + name length + content length.
    int64_t Send(CSocket& socket);
    // Returns the bytes read.
    int64_t Recv(CSocket& socket);

private:
    std::string m_name;
};

class CTclMemoryFile : public CTclFile {
public:
    CTclMemoryFile() = default;
    CTclMemoryFile(std::string name, std::string content)
        : CTclFile(std::move(name)), m_content(std::move(content)) {}
    std::string GetContent() override { return m_content; }
    void SetContent(std::string content) override { m_content = std::move(content); }
    const std::string& content() const { return m_content; }

private:
    std::string m_content;
};

// Stores a received file as directory + name; an empty content deletes that file. A name
// that could leave the directory is refused (CSocketRecvException).
class CTclStoredFile : public CTclFile {
public:
    explicit CTclStoredFile(std::string directory);
    std::string GetContent() override;
    void SetContent(std::string content) override;
    std::string path() const { return m_directory + name(); }

private:
    std::string m_directory;
};

}  // namespace KorvaneCommon
