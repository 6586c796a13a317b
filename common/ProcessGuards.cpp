#include "common/ProcessGuards.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/SehException.h"
#include "common/SignalSafeText.h"

namespace KorvaneCommon {

namespace {

[[noreturn]] void AllocationFailed() {
    throw OutOfMemory();
}

// How long a thread that faults while another reports waits before ending the process.
constexpr time_t kSecondFaultWaitSeconds = 5;

// Everything the handler needs is prepared before a fault: it may not allocate.
char g_logPath[4096];
bool g_writeToFile = false;
long g_utcOffset = 0;              // seconds east of UTC at installation
std::atomic<pid_t> g_reporter{0};  // the thread writing the fault report
char g_entry[16384];
KorvaneConsole::SehException g_fault;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// "Www Mmm dd hh:mm:ss yyyy\n" for the local time, without localtime (not signal-safe).
void AppendAsctime(SignalSafeText& text) {
    static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun",
                                        "Mon", "Tue", "Wed"};  // day 0 was a Thursday
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int64_t local = static_cast<int64_t>(time(nullptr)) + g_utcOffset;
    int64_t days = local / 86400;
    int64_t seconds = local % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const int64_t weekday = ((days % 7) + 7) % 7;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    text.Append(kDays[weekday]).Append(" ").Append(kMonths[month - 1]).Append(" ").Padded(day, 2).Append(" ");
    const int64_t h = seconds / 3600, m = (seconds / 60) % 60, s = seconds % 60;
    if (h < 10) text.Append("0");
    text.Decimal(h).Append(":");
    if (m < 10) text.Append("0");
    text.Decimal(m).Append(":");
    if (s < 10) text.Append("0");
    text.Decimal(s).Append(" ").Decimal(year).Append("\n");
}

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void FatalSignalHandler(int signalNumber, siginfo_t* info, void* context) {
    // A fault while reporting one ends the process at once. A fault on another thread
    // meanwhile (corrupted memory often fells several) waits for the first report, which
    // ends the process; a few seconds at most, in case that report cannot finish.
    const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t reporter = 0;
    if (!g_reporter.compare_exchange_strong(reporter, self)) {
        if (reporter != self) {
            timespec left{kSecondFaultWaitSeconds, 0};
            while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
        _exit(255);
    }
    KorvaneConsole::SehException::FromSignal(g_fault, signalNumber, info, context);

    SignalSafeText text(g_entry, sizeof g_entry);
    text.Append("Time: ");
    AppendAsctime(text);
    text.Append("Severity: Fatal Error\nSource: Agent Server\nUnknown software exception\nSEH Info: ");
    char part[8192];
    text.Append(part, KorvaneConsole::FormatSehInfo(g_fault, part, sizeof part));
    text.Append("\nStack Trace: ");
    text.Append(part, KorvaneConsole::FormatStackTrace(g_fault, part, sizeof part));
    text.Append("\nResolution: Process will terminate and be restarted\nLocation: FatalSignalHandler");
    text.Append("\n--------------------------------------------------\n");

    // Signal context: the OS seam's wrappers are not async-signal-safe, so call the
    // kernel directly.
    if (g_writeToFile) {
        const int fd = ::open(g_logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, text.text(), text.length());
            ::close(fd);
        }
    }
    _exit(255);
}

struct AlternateStack {
    std::vector<char> memory;
    ~AlternateStack() {
        if (memory.empty()) return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
    }
};

}  // namespace

void InstallAllocationFailureHandler() {
    std::set_new_handler(AllocationFailed);
}

void InstallAlternateSignalStack() {
    thread_local AlternateStack stack;
    if (!stack.memory.empty()) return;
    stack.memory.resize(64 * 1024);
    stack_t alternate{};
    alternate.ss_sp = stack.memory.data();
    alternate.ss_size = stack.memory.size();
    if (sigaltstack(&alternate, nullptr) != 0) stack.memory.clear();
}

void InstallFatalSignalHandlers(const std::string& logFilePath, uint32_t policy) {
    std::strncpy(g_logPath, logFilePath.c_str(), sizeof g_logPath - 1);
    g_logPath[sizeof g_logPath - 1] = '\0';
    g_writeToFile = (policy & 0x01) != 0;
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    g_utcOffset = local.tm_gmtoff;
    // The first backtrace() loads the unwinder; do it now rather than inside the handler.
    void* probe[2];
    (void)backtrace(probe, 2);
    InstallAlternateSignalStack();

    struct sigaction action {};
    action.sa_sigaction = FatalSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signalNumber : kFatalSignals) sigaction(signalNumber, &action, nullptr);
}

}  // namespace KorvaneCommon
