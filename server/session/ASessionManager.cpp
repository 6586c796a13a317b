#include "server/session/ASessionManager.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>

#include "common/CSecuredSocket.h"
#include "common/CSocket.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"
#include "server/session/ConnectionRecords.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {
constexpr const char* kRunSource = "ASessionManager::Run";
// How long a thread whose wait was cut short gets to end before it is given up.
constexpr int32_t kAbortedThreadLimit = 2000;
// After a failed accept (out of descriptors, say) the listener rests this long.
constexpr int64_t kAcceptRestMs = 100;
constexpr int64_t kCapWarningSeconds = 60;
constexpr int kEventsPerWait = 256;
// A read takes at least this much of what arrived, so a request usually takes one read.
constexpr size_t kReadSize = 4096;
constexpr size_t kLargestRead = 65536;

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The exception a worker would have met waiting for this peer, for its record.
[[noreturn]] void ThrowTimeout(int descriptor, const char* caller, const char* reason) {
    SetSeccomError(SeccomErrorTimeout);
    CSecuredSocket::ThrowException(descriptor, caller, reason);
}
}  // namespace

void FrontEndLimits::SetDeadlines(int32_t seconds) {
    const int32_t ms = int32_t(std::clamp<int64_t>(int64_t(seconds) * 1000, 0, INT32_MAX));
    handshakeMs = requestMs = idleMs = ms;
}

ASessionManager::ASessionManager(uint16_t port, int32_t workerCount, const FrontEndLimits& limits)
    : m_port(port),
      m_workerCount(std::max(workerCount, 1)),
      m_limits(limits),
      // The front end never holds more than the connection cap, and each worker one
      // marker: Put never waits.
      m_queue(std::max(limits.maxConnections, 1) + std::max(workerCount, 1)) {}

ASessionManager::~ASessionManager() {
    // The front end and the workers use this object's members: end them before the
    // members go.
    Stop(2000);
    StopWorkers(5000);
    m_workers.clear();
    m_queue.DiscardAll();
    if (m_epoll >= 0) Sys().close(m_epoll);
    if (m_wake >= 0) Sys().close(m_wake);
}

int32_t ASessionManager::Init() {
    try {
        m_listener = CreateListeningSocket();
        // The front end accepts as fast as connections come: the kernel's queue only
        // absorbs bursts, and a storm of agents after a restart should meet a queue
        // rather than refused connection attempts.
        m_listener->Listen(m_port, SOMAXCONN);
        m_port = m_listener->LocalPort();
    } catch (const CSocketListenException& e) {
        DiagnosticRecord record(SeverityError, e, "ASessionManager::Init");
        m_listener.reset();
        return e.errorCode();
    }
    m_epoll = Sys().epoll_create1(EPOLL_CLOEXEC);
    m_wake = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event listen{EPOLLIN, {.fd = m_listener->descriptor()}};
    epoll_event wake{EPOLLIN, {.fd = m_wake}};
    if (m_epoll < 0 || m_wake < 0 ||
        Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener->descriptor(), &listen) != 0 ||
        Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0) {
        const int error = errno;
        DiagnosticRecord record(SeverityError, "ASessionManager::Init(): epoll set-up failed.",
                                "ASessionManager::Init");
        m_listener.reset();
        return error;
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
        StartWorkers();
        while (!IsStopRequested()) ServeEvents();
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
    CloseEverythingWaiting();
    const int32_t running = m_workerGroup.RequestStopAll();
    for (int32_t i = 0; i < running; ++i) m_queue.Put(nullptr);
    return 0;
}

void ASessionManager::StartWorkers() {
    m_workers = CreateWorkers(m_workerCount);
    for (auto& worker : m_workers) {
        worker->SetQueue(&m_queue);
        worker->SetReturn(this);
        worker->SetLimits(&m_limits);
        worker->SetSecureSessions(SecureSessions());
        if (RecordLimiter() != nullptr) worker->SetRecordLimiter(RecordLimiter());
        worker->Start(&m_workerGroup, false);
    }
}

void ASessionManager::ServeEvents() {
    if (m_acceptResume >= 0 && SteadyMs() >= m_acceptResume && m_listener) {
        epoll_event listen{EPOLLIN, {.fd = m_listener->descriptor()}};
        Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener->descriptor(), &listen);
        m_acceptResume = -1;
    }
    epoll_event events[kEventsPerWait];
    const int ready = Sys().epoll_wait(m_epoll, events, kEventsPerWait, NextTimeout());
    for (int i = 0; i < ready && !IsStopRequested(); ++i) {
        const int fd = events[i].data.fd;
        if (fd == m_wake) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = Sys().read(m_wake, &count, sizeof count);
            TakeReturned();
        } else if (m_listener && fd == m_listener->descriptor()) {
            AcceptAll();
        } else {
            Readable(fd);
        }
    }
    ExpireDeadlines();
}

int ASessionManager::NextTimeout() const {
    int64_t next = m_deadlines.empty() ? -1 : m_deadlines.begin()->first;
    if (m_acceptResume >= 0 && (next < 0 || m_acceptResume < next)) next = m_acceptResume;
    if (next < 0) return -1;
    return int(std::clamp<int64_t>(next - SteadyMs() + 1, 0, INT_MAX));
}

void ASessionManager::AcceptAll() {
    for (;;) {
        std::unique_ptr<CSocket> accepted;
        try {
            accepted = m_listener->Accept(0);
        } catch (const CSocketException& e) {
            DiagnosticRecord record(IsStopRequested() ? SeverityDebug : SeverityWarning, e, kRunSource);
            // Out of descriptors, say: the listener stays readable, so rest rather than spin.
            Sys().epoll_ctl(m_epoll, EPOLL_CTL_DEL, m_listener->descriptor(), nullptr);
            m_acceptResume = SteadyMs() + kAcceptRestMs;
            return;
        }
        if (!accepted) return;
        Admit(std::move(accepted));
        OnAcceptPass();
    }
}

void ASessionManager::Admit(std::unique_ptr<CSocket> accepted) {
    const uint32_t peer = accepted->peerAddress();
    if (m_open >= m_limits.maxConnections) {
        accepted.reset();
        Refuse(m_connectionCap, "Connections closed at once: the server holds MaxConnections connections.",
               "MaxConnections", std::to_string(m_limits.maxConnections));
        return;
    }
    int32_t& handshaking = m_handshakes[peer];
    if (handshaking >= m_limits.maxHandshakesPerAddress) {
        accepted.reset();
        Refuse(m_addressCap,
               "Connections closed at once: the address has MaxHandshakesPerAddress connections in the "
               "secured handshake.",
               "IP", CSocket::DottedAddress(peer));
        return;
    }
    auto* secured = dynamic_cast<CSecuredSocket*>(accepted.get());
    if (secured == nullptr) return;  // every connection of this service is a secured socket
    accepted.release();
    auto connection = std::make_unique<CConnection>(std::unique_ptr<CSecuredSocket>(secured));
    ++handshaking;
    ++m_open;
    connection->peer = peer;
    connection->countedInHandshake = true;
    connection->deadline = SteadyMs() + m_limits.handshakeMs;
    connection->handshake.ExpectNext(*connection->socket);
    Watch(std::move(connection));
}

void ASessionManager::Refuse(CapWarning& warning, const std::string& message, const std::string& detailName,
                             const std::string& detail) {
    ++warning.closed;
    const int64_t now = Clock().Now();
    if (warning.logged && now - warning.lastLogged < kCapWarningSeconds) return;
    DiagnosticRecord record(SeverityWarning, message, kRunSource);
    record.AddDetail(detailName, detail);
    record.AddDetail("Connections closed", std::to_string(warning.closed));
    warning.logged = true;
    warning.lastLogged = now;
    warning.closed = 0;
}

void ASessionManager::Watch(std::unique_ptr<CConnection> connection) {
    const int fd = connection->socket->descriptor();
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
    if (Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        Close(*connection);
        Forget(*connection);
        return;
    }
    m_deadlines.emplace(connection->deadline, fd);
    m_waiting.emplace(fd, std::move(connection));
}

std::unique_ptr<CConnection> ASessionManager::Unwatch(int descriptor) {
    const auto found = m_waiting.find(descriptor);
    if (found == m_waiting.end()) return nullptr;
    std::unique_ptr<CConnection> connection = std::move(found->second);
    m_waiting.erase(found);
    m_deadlines.erase({connection->deadline, descriptor});
    Sys().epoll_ctl(m_epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    return connection;
}

void ASessionManager::Readable(int descriptor) {
    const auto found = m_waiting.find(descriptor);
    if (found == m_waiting.end()) return;
    CConnection& connection = *found->second;
    MessageAssembly& inbox = connection.socket->inbox();
    const size_t want = std::clamp(inbox.Missing(), kReadSize, kLargestRead);
    const ssize_t n = Sys().recv(descriptor, inbox.Reserve(want), want, MSG_DONTWAIT);
    inbox.Commit(n > 0 ? size_t(n) : 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        std::unique_ptr<CConnection> gone = Unwatch(descriptor);
        // An agent that leaves between requests ends its connection quietly; one that
        // leaves within a message has its worker meet the end (and log it) as it always did.
        if (gone->wait == CConnection::Wait::Idle) {
            Close(*gone);
            Forget(*gone);
            return;
        }
        m_queue.Put(std::move(gone));
        return;
    }
    if (connection.wait == CConnection::Wait::Idle) {
        // The request's deadline runs from its first byte.
        m_deadlines.erase({connection.deadline, descriptor});
        connection.wait = CConnection::Wait::Request;
        connection.deadline = SteadyMs() + m_limits.requestMs;
        m_deadlines.emplace(connection.deadline, descriptor);
    }
    if (inbox.Advance() != MessageAssembly::Status::Incomplete) m_queue.Put(Unwatch(descriptor));
}

void ASessionManager::GiveBack(std::unique_ptr<CConnection> connection) {
    {
        CScopedLock lock(m_returnLock);
        if (!m_frontEndStopped) {
            m_returned.push_back(std::move(connection));
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t n = Sys().write(m_wake, &one, sizeof one);
            return;
        }
    }
    // Nobody waits for this connection's next message.
    Close(*connection);
    OnConnectionClosed();
}

void ASessionManager::TakeReturned() {
    std::vector<std::unique_ptr<CConnection>> returned;
    {
        CScopedLock lock(m_returnLock);
        returned.swap(m_returned);
    }
    for (auto& connection : returned) {
        if (!connection->socket) {
            Forget(*connection);
            continue;
        }
        if (connection->countedInHandshake && connection->handshake.next() == ServerHandshake::Next::Done)
            Handshaken(*connection);
        Dispatch(std::move(connection));
    }
}

void ASessionManager::Dispatch(std::unique_ptr<CConnection> connection) {
    MessageAssembly& inbox = connection->socket->inbox();
    if (!connection->countedInHandshake) {
        // Between requests; bytes that came with the last message start the next one.
        connection->wait = inbox.pending() > 0 ? CConnection::Wait::Request : CConnection::Wait::Idle;
        connection->deadline =
            SteadyMs() + (inbox.pending() > 0 ? m_limits.requestMs : m_limits.idleMs);
    }
    // (In the handshake, the deadline of the whole handshake stands.)
    if (inbox.pending() > 0 && inbox.Advance() != MessageAssembly::Status::Incomplete) {
        m_queue.Put(std::move(connection));
        return;
    }
    Watch(std::move(connection));
}

void ASessionManager::ExpireDeadlines() {
    const int64_t now = SteadyMs();
    while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
        std::unique_ptr<CConnection> connection = Unwatch(m_deadlines.begin()->second);
        if (!connection) {
            m_deadlines.erase(m_deadlines.begin());
            continue;
        }
        TimedOut(*connection);
        Close(*connection);
        Forget(*connection);
    }
}

void ASessionManager::TimedOut(CConnection& connection) {
    CSecuredSocket& socket = *connection.socket;
    try {
        if (connection.wait == CConnection::Wait::Handshake)
            ThrowTimeout(socket.descriptor(), "CServerSessionManager::AttachSession",
                         connection.handshake.next() == ServerHandshake::Next::Hello ? "Server handshake1 failure"
                                                                                     : "Null session value");
        ThrowTimeout(socket.descriptor(), "CSecuredSocket::Recv", nullptr);
    } catch (const CSocketException& e) {
        if (connection.wait == CConnection::Wait::Handshake) {
            LogHandshakeFailure(e, socket.peerAddress(), RecordLimiter(), false);
        } else {
            LogRequestFailure(e, connection.header, socket.peerAddress(), RecordLimiter(), false);
            // Part of a request was decrypted: the agent's cipher stream and the session's
            // no longer meet.
            if (connection.wait == CConnection::Wait::Request) socket.ExpireSession();
        }
    }
}

void ASessionManager::Forget(CConnection& connection) {
    --m_open;
    if (connection.countedInHandshake) Handshaken(connection);
    OnConnectionClosed();
}

void ASessionManager::Handshaken(CConnection& connection) {
    const auto found = m_handshakes.find(connection.peer);
    if (found != m_handshakes.end() && --found->second <= 0) m_handshakes.erase(found);
    connection.countedInHandshake = false;
}

void ASessionManager::Close(CConnection& connection) {
    if (!connection.socket) return;
    CSocket& socket = *connection.socket;
    // A connection that ends while part of the agent's request is unread would be reset
    // on close, and a reset may destroy the reply still waiting in the agent's receive
    // buffer. Send the end of the stream first and drop what has already arrived.
    if (socket.descriptor() >= 0) {
        Sys().shutdown(socket.descriptor(), SHUT_WR);
        char discarded[4096];
        for (int i = 0; i < 16; ++i) {
            if (Sys().recv(socket.descriptor(), discarded, sizeof discarded, MSG_DONTWAIT) <= 0) break;
        }
    }
    connection.socket.reset();
}

void ASessionManager::CloseEverythingWaiting() {
    std::vector<std::unique_ptr<CConnection>> returned;
    {
        CScopedLock lock(m_returnLock);
        m_frontEndStopped = true;
        returned.swap(m_returned);
    }
    for (auto& connection : returned) {
        Close(*connection);
        OnConnectionClosed();
    }
    for (auto& [fd, connection] : m_waiting) {
        Close(*connection);
        OnConnectionClosed();
    }
    m_waiting.clear();
    m_deadlines.clear();
    // Connections waiting for a worker are closed unserved.
    m_queue.DiscardAll();
}

void ASessionManager::HelpClose() {
    if (m_wake < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = Sys().write(m_wake, &one, sizeof one);
}

void ASessionManager::RaisePriority() {
    CScopedLock lock(m_priorityLock);
    m_priorityRequested = true;
    if (m_listenerThreadId != 0) ApplyPriority(m_listenerThreadId);
}

void ASessionManager::ApplyPriority(pid_t threadId) {
    // One step above the process's own niceness; raising it needs CAP_SYS_NICE, and
    // without it the front end keeps its priority.
    errno = 0;
    const int current = Sys().getpriority(PRIO_PROCESS, id_t(threadId));
    if (current == -1 && errno != 0) return;
    Sys().setpriority(PRIO_PROCESS, id_t(threadId), current - 1);
}

void ASessionManager::StopWorkers(int32_t milliseconds) {
    m_workerGroup.RequestStopAll();
    const bool ended = m_workerGroup.EmptyEvent().Wait(milliseconds);
    // Overrun: cut the connections being served.
    if (!ended)
        for (auto& worker : m_workers) worker->AbortConnection();
    // Connections still queued are closed unserved.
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
