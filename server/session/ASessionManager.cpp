#include "server/session/ASessionManager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "common/CSocket.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
constexpr const char* kRunSource = "ASessionManager::Run";
// How long a thread whose wait was cut short gets to end before it is given up.
constexpr int32_t kAbortedThreadLimit = 2000;
// Each worker may have three connections waiting for it.
constexpr int32_t kQueuedPerWorker = 3;
// How often a listener waiting for the queue to drain checks whether the workers stop.
constexpr int32_t kDrainCheckMilliseconds = 100;
// How long a stop waits for the connection that wakes the listener to be accepted.
constexpr int32_t kWakeUpMilliseconds = 1000;
}  // namespace

ASessionManager::ASessionManager(uint16_t port, int32_t workerCount)
    : m_port(port),
      m_workerCount(std::max(workerCount, 1)),
      m_queue(kQueuedPerWorker * std::max(workerCount, 1)) {}

ASessionManager::~ASessionManager() {
    // The listener and the workers use this object's members: end them before the
    // members go.
    Stop(2000);
    StopWorkers(5000);
    m_workers.clear();
    m_queue.DiscardAll();
}

int32_t ASessionManager::Init() {
    try {
        m_listener = CreateListeningSocket();
        m_listener->Listen(m_port);
        m_port = m_listener->LocalPort();
    } catch (const CSocketListenException& e) {
        DiagnosticRecord record(SeverityError, e, "ASessionManager::Init");
        m_listener.reset();
        return e.errorCode();
    }
    Start(nullptr, false);
    return 0;
}

int32_t ASessionManager::Run() {
    {
        CScopedLock lock(m_priorityLock);
        m_listenerThreadId = Sys().gettid();
        if (m_priorityRequested) ApplyPriority(m_listenerThreadId);
    }
    try {
        m_workers = CreateWorkers(m_workerCount);
        for (auto& worker : m_workers) {
            worker->SetQueue(&m_queue);
            worker->SetSecureSessions(SecureSessions());
            worker->Start(&m_workerGroup, false);
        }
        while (!IsStopRequested()) {
            AcceptOne();
            OnAcceptPass();
        }
    } catch (const CTerminationException& e) {
        DiagnosticRecord record(SeverityError, e, kRunSource);
    } catch (const CException& e) {
        DiagnosticRecord record(SeverityFatalError, e, kRunSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const std::bad_alloc&) {
        DiagnosticRecord record(SeverityFatalError, "Out of memory", kRunSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const SehException& e) {
        DiagnosticRecord record(SeverityFatalError, "Unknown software exception", kRunSource);
        record.AddSehDetails(e);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (...) {
        DiagnosticRecord record(SeverityFatalError, "Unknown exception caught", kRunSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }

    m_listener.reset();
    // Waits for the workers to drain the queue, for as long as they take; once they are
    // stopping, what is left would never be served.
    while (!m_queue.WaitEmpty(kDrainCheckMilliseconds)) {
        if (m_workersStopping.load()) m_queue.DiscardAll();
    }
    const int32_t running = m_workerGroup.RequestStopAll();
    for (int32_t i = 0; i < running; ++i) m_queue.Put(nullptr);
    return 0;
}

void ASessionManager::AcceptOne() {
    try {
        std::unique_ptr<CSocket> connection = m_listener->Accept(-1);
        // The connection that woke the accept for a stop (or one arriving with it) is not
        // served: no worker should take it for an agent that failed its handshake.
        if (connection && !IsStopRequested()) m_queue.Put(std::move(connection));
    } catch (const CSocketException& e) {
        DiagnosticRecord record(IsStopRequested() ? SeverityDebug : SeverityWarning, e, kRunSource);
    } catch (const CTerminationException&) {
        throw;
    } catch (...) {
        DiagnosticRecord record(SeverityFatalError, "Unknown exception caught", kRunSource);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }
}

void ASessionManager::HelpClose() {
    // Only a listener blocked in accept needs waking, and then the listen backlog has room.
    // A connection that is not taken at once means the listener is held elsewhere (in a
    // full queue) and will see the stop request by itself: the stopping thread does not
    // wait for the backlog, which may be full, and so never waits more than a moment.
    const int fd = Sys().socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DiagnosticRecord record(SeverityDebug, "ASessionManager::HelpClose(): socket() failed.",
                                "ASessionManager::HelpClose");
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (Sys().connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == EINPROGRESS) {
            pollfd pending{fd, POLLOUT, 0};
            Sys().poll(&pending, 1, kWakeUpMilliseconds);
        } else {
            DiagnosticRecord record(SeverityDebug, "ASessionManager::HelpClose(): connect() failed.",
                                    "ASessionManager::HelpClose");
        }
    }
    Sys().close(fd);
}

void ASessionManager::RaisePriority() {
    CScopedLock lock(m_priorityLock);
    m_priorityRequested = true;
    if (m_listenerThreadId != 0) ApplyPriority(m_listenerThreadId);
}

void ASessionManager::ApplyPriority(pid_t threadId) {
    // One step above the process's own niceness; raising it needs CAP_SYS_NICE, and
    // without it the listener keeps its priority.
    errno = 0;
    const int current = Sys().getpriority(PRIO_PROCESS, id_t(threadId));
    if (current == -1 && errno != 0) return;
    Sys().setpriority(PRIO_PROCESS, id_t(threadId), current - 1);
}

void ASessionManager::StopWorkers(int32_t milliseconds) {
    m_workersStopping = true;
    m_workerGroup.RequestStopAll();
    const bool ended = m_workerGroup.EmptyEvent().Wait(milliseconds);
    // Overrun: cut the connections being served.
    if (!ended)
        for (auto& worker : m_workers) worker->AbortConnection();
    // Connections still queued are closed unserved, which also releases a listener still
    // waiting for the queue to drain: it uses the queue and the group, so it must end first.
    m_queue.DiscardAll();
    WaitForEnd(kAbortedThreadLimit);
    if (ended) return;
    // Every remaining worker gets a marker to wake it from an empty queue.
    for (int32_t i = m_workerGroup.Count(); i > 0; --i) {
        if (m_queue.size() >= m_queue.capacity()) break;
        m_queue.Put(nullptr);
    }
    m_workerGroup.WaitAll(kAbortedThreadLimit);
}

}  // namespace KorvaneConsole
