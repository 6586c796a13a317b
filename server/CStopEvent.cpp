/*
 * Implements the process-wide stop event on a nonblocking eventfd. set adds one to the counter and
 * Wait polls the descriptor for readability; nothing ever reads the counter, so once set the event
 * stays signalled. One instance is published through atomics. The signal handler writes to the
 * published descriptor, or records a pending stop that CreateStopEvent replays once the event
 * exists, and DeleteStopEvent unpublishes the descriptor before deleting.
 */
#include "server/CStopEvent.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "common/Exceptions.h"
#include "common/SystemCalls.h"

namespace KorvaneConsole {

namespace {

// The published instance; g_stopFd mirrors its descriptor so the handler only has to load an int.
std::atomic<CStopEvent*> g_stopEvent{nullptr};
std::atomic<int> g_stopFd{-1};
// Set by a signal that arrives while no descriptor is published; consumed by CreateStopEvent's
// exchange.
std::atomic<bool> g_stopPending{false};

int CreateEventFd() {
    const int fd = KorvaneCommon::Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw CSyncException("CEvent::CEvent(): failed to create an event.", errno);
    return fd;
}

void OnStopSignal(int) {
    // The write may change errno, which the interrupted code may be in the middle of reading.
    const int savedErrno = errno;
    const int fd = g_stopFd.load();
    if (fd >= 0) {
        // Signal context: the seam is not async-signal-safe, so call the kernel directly.
        const uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
    } else {
        g_stopPending.store(true);
    }
    errno = savedErrno;
}

}  // namespace

CStopEvent::CStopEvent() : m_fd(CreateEventFd()) {}

CStopEvent::~CStopEvent() {
    KorvaneCommon::Sys().close(m_fd);
}

void CStopEvent::set() {
    // The counter only grows and is never read, so the descriptor stays readable.
    const uint64_t one = 1;
    // EAGAIN means the counter cannot grow further; it is already nonzero, so the event is already
    // signalled.
    if (KorvaneCommon::Sys().write(m_fd, &one, sizeof one) < 0 && errno != EAGAIN)
        throw CSyncException("CEvent::set: failed to set an event.", errno);
}

bool CStopEvent::Wait(int32_t milliseconds) {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        // Any negative timeout becomes -1, so Wait(-5) blocks until the event is set.
        const int n = KorvaneCommon::Sys().poll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
        // An interrupted poll starts again with the full timeout.
        if (n < 0 && errno == EINTR) continue;
        // A timeout (0) and any other poll error both report not set.
        return n > 0;
    }
}

bool CStopEvent::isSet() {
    return Wait(0);
}

CStopEvent* StopEvent() {
    return g_stopEvent.load();
}

CStopEvent& CreateStopEvent() {
    if (CStopEvent* existing = g_stopEvent.load()) return *existing;
    auto* event = new CStopEvent();
    g_stopEvent.store(event);
    g_stopFd.store(event->fd());
    // Delivers a stop requested by a signal before the event existed.
    if (g_stopPending.exchange(false)) event->set();
    return *event;
}

void DeleteStopEvent() {
    g_stopFd.store(-1);  // first, so a late signal never writes to a closed descriptor
    delete g_stopEvent.exchange(nullptr);
}

void InstallStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

}  // namespace KorvaneConsole
