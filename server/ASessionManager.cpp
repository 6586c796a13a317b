#include "server/ASessionManager.h"

#include <sys/resource.h>

#include <algorithm>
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
    if (!m_queue.WaitEmpty(-1)) m_queue.DiscardAll();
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
    try {
        CSocket wakeUp;
        wakeUp.Connect("localhost", m_port);
    } catch (const CException& e) {
        DiagnosticRecord record(SeverityDebug, e, "ASessionManager::HelpClose");
    }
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
    m_workerGroup.RequestStopAll();
    if (m_workerGroup.EmptyEvent().Wait(milliseconds)) return;
    // Overrun: cut the connections being served. Connections still queued are closed
    // unserved, which also releases a listener still waiting for the queue to drain; then
    // every remaining worker gets a marker to wake it from an empty queue.
    for (auto& worker : m_workers) worker->AbortConnection();
    m_queue.DiscardAll();
    WaitForEnd(kAbortedThreadLimit);
    for (int32_t i = m_workerGroup.Count(); i > 0; --i) {
        if (m_queue.size() >= m_queue.capacity()) break;
        m_queue.Put(nullptr);
    }
    m_workerGroup.WaitAll(kAbortedThreadLimit);
}

}  // namespace KorvaneConsole
