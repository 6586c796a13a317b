/*
 * Routes log records by the error policy and writes the rotating log file. HandleRecord and Log
 * look up the severity's policy byte through PolicyHas. They pass database output to
 * WriteSystemEvent and file output to WriteToFile, and call Terminate for a fatal error. Terminate
 * either stops the registered server by throwing or exits at once. Instance returns the object set
 * by SetInstance, or else a fallback that lives for the whole process.
 */
#include "common/CDebug.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "common/Exceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneCommon {

namespace {
std::atomic<CDebug*> g_instance{nullptr};

// Builds an asctime-style stamp (weekday, month, space-padded day, time, year) ending in the
// newline that closes the Time line.
std::string AsctimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::snprintf(buffer, sizeof buffer, "%s %s %2d %.2d:%.2d:%.2d %d\n", kDays[local.tm_wday],
                  kMonths[local.tm_mon], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  1900 + local.tm_year);
    return buffer;
}
}  // namespace

CDebug::CDebug(uint32_t policy, std::string logFilePath)
    : m_policy(policy), m_logFilePath(logFilePath.empty() ? "KorvaneServer.log" : std::move(logFilePath)) {}

CDebug& CDebug::Instance() {
    if (CDebug* debug = g_instance.load()) return *debug;
    // Never freed: records may still be logged while the process ends.
    static CDebug* fallback = new CDebug(kDefaultPolicy, "KorvaneServer.log");
    return *fallback;
}

void CDebug::SetInstance(CDebug* debug) {
    g_instance.store(debug);
}

bool CDebug::PolicyHas(int32_t severity, uint8_t flag) const {
    // Severities 0 to 3 each own one byte of the policy, lowest byte first. With the default
    // 0x00050505, severity 1 reads 0x05, so both the file (1) and database (4) flags are set;
    // severity 3 reads 0x00, so nothing is written.
    if (severity < 0 || severity > 3) return false;
    return ((m_policy >> (8 * severity)) & flag) != 0;
}

void CDebug::HandleRecord(DiagnosticRecord& record) {
    if (PolicyHas(record.severity(), kPolicyDatabase)) {
        Details parameters{{"Failure", record.message()},
                           {"Location", record.source()},
                           {"Severity", SeverityName(record.severity())}};
        parameters.insert(parameters.end(), record.details().begin(), record.details().end());
        WriteSystemEvent(record.severity(), parameters);
    }
    if (PolicyHas(record.severity(), kPolicyFile)) WriteToFile(record.severity(), "", record.Text());
    // The fatal check comes after both outputs, so the record is written before the process ends.
    if (record.severity() == SeverityFatalError) Terminate(-1, record.Text());
}

void CDebug::Log(int32_t severity, const std::string& message, const std::string& source) {
    if (PolicyHas(severity, kPolicyDatabase)) {
        Details parameters;
        if (!message.empty()) parameters.emplace_back("Failure", message);
        WriteSystemEvent(severity, parameters);
    }
    if (PolicyHas(severity, kPolicyFile)) WriteToFile(severity, source, message);
    if (severity == SeverityFatalError) Terminate(-1, message);
}

void CDebug::Terminate(int32_t exitCode, const std::string& text) {
    AServer* server = m_server.load();
    // With no server, or one that refuses the mark, ExitProcessNow runs; the stop request and the
    // throw are reached only when a server accepted the mark.
    if (server == nullptr || !server->MarkTerminating(exitCode)) ExitProcessNow(exitCode);
    server->RequestStop();
    throw KorvaneConsole::CTerminationException(text, exitCode);
}

std::string CDebug::OldFileName(const std::string& path) {
    const auto dot = path.rfind('.');
    // A dot followed by a separator belongs to a directory: "logs.d/server" gives
    // "logs.d/server-old", while "server.log" gives "server-old.log".
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return path + "-old";
    return path.substr(0, dot) + "-old" + path.substr(dot);
}

void CDebug::WriteToFile(int32_t severity, const std::string& location, const std::string& body) {
    std::string entry = "Time: " + AsctimeNow();
    entry += "Severity: ";
    entry += SeverityName(severity);
    entry += "\nSource: Agent Server\n";
    entry += body;
    // The location gets its own line, as in a record's text form; the separator that
    // follows starts with the line end.
    if (!location.empty()) entry += "\nLocation: " + location;
    entry += "\n--------------------------------------------------\n";

    // The entry is fully built before the lock is taken, so only file access is serialised.
    KorvaneConsole::CScopedLock lock(m_fileLock);
    SystemCalls& sys = Sys();
    const int fd = sys.open(m_logFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;  // a log that cannot be opened drops the entry
    size_t written = 0;
    while (written < entry.size()) {
        const ssize_t n = sys.write(fd, entry.data() + written, entry.size() - written);
        if (n < 0 && errno == EINTR) continue;  // a signal is no reason to cut the entry
        // A zero-byte write or any error other than EINTR ends the loop, leaving the entry partly
        // written.
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    struct stat st {};
    const bool sized = sys.fstat(fd, &st) == 0;
    sys.close(fd);
    // The size is checked after writing, so the entry that reaches 262140 bytes stays in the
    // renamed file and the next entry starts a new one.
    if (sized && st.st_size >= kRotateSize) {
        const std::string old = OldFileName(m_logFilePath);
        // The results of unlink and rename are not checked; when rotation fails, the file keeps
        // growing and the size check runs again after the next write.
        sys.unlink(old.c_str());
        sys.rename(m_logFilePath.c_str(), old.c_str());
    }
}

}  // namespace KorvaneCommon
