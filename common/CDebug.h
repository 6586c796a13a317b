// CDebug: the process's log object. It applies the error policy to each record: flag 1
// of the severity's policy byte appends the record to the rotating log file, flag 4
// writes it as a system event (WriteSystemEvent, which the server's subclass fills in),
// and a Fatal Error record always ends the process through Terminate.
//
// The log file rotates at 262140 bytes: it is renamed to its "-old" name (replacing an
// older one) and the next entry starts a new file.
//
// Thread-safety: every operation may be called from any thread. File writes (open,
// write, size check, rotation) are serialised by m_fileLock; the policy and the path
// are constant after construction; the server pointer is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/AServer.h"
#include "common/DiagnosticRecord.h"
#include "common/Sync.h"

namespace KorvaneCommon {

class CDebug {
public:
    static constexpr uint32_t kDefaultPolicy = 0x00050505;
    static constexpr int64_t kRotateSize = 262140;
    static constexpr uint8_t kPolicyFile = 1;
    static constexpr uint8_t kPolicyDatabase = 4;

    CDebug(uint32_t policy, std::string logFilePath);
    virtual ~CDebug() = default;
    CDebug(const CDebug&) = delete;
    CDebug& operator=(const CDebug&) = delete;

    // The process's log object: the installed one, or else one created on first use with
    // the default policy and "KorvaneServer.log" in the working directory.
    static CDebug& Instance();
    // Installs (or, with nullptr, removes) the process's log object. Not owned.
    static void SetInstance(CDebug* debug);

    virtual void HandleRecord(DiagnosticRecord& record);
    virtual void Log(int32_t severity, const std::string& message, const std::string& source);

    // With a server that is not yet terminating: marks it terminating with the exit code,
    // asks it to stop and throws CTerminationException(text, exitCode). Otherwise ends
    // the process at once.
    void Terminate(int32_t exitCode, const std::string& text);

    void SetServer(AServer* server) { m_server.store(server); }
    AServer* server() const { return m_server.load(); }

    uint32_t policy() const { return m_policy; }
    const std::string& logFilePath() const { return m_logFilePath; }

    // The rotated file's name: "-old" inserted before the last "." of the path, or
    // appended when there is none or a path separator follows it.
    static std::string OldFileName(const std::string& path);

protected:
    bool PolicyHas(int32_t severity, uint8_t flag) const;
    // Appends one entry (time, severity, source line, body, location) and rotates.
    void WriteToFile(int32_t severity, const std::string& location, const std::string& body);
    // The database output; the server's log object overrides it.
    virtual void WriteSystemEvent(int32_t /*severity*/, const Details& /*parameters*/) {}

private:
    const uint32_t m_policy;
    const std::string m_logFilePath;
    std::atomic<AServer*> m_server{nullptr};
    KorvaneConsole::CMutex m_fileLock;
};

}  // namespace KorvaneCommon
