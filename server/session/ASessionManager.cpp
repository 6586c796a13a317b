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
// The key of the ready count in the workers' epoll set (a connection's key holds its
// descriptor, never all ones).
constexpr uint64_t kReadyKey = ~uint64_t(0);
// A read takes at least this much of what arrived, so a request usually takes one read.
constexpr size_t kReadSize = 4096;
constexpr size_t kLargestRead = 65536;

uint64_t KeyOf(const CConnection& connection) {
    return uint64_t(connection.serial) << 32 | uint32_t(connection.socket->descriptor());
}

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
    for (const int fd : {m_epoll, m_wake, m_connections, m_ready})
        if (fd >= 0) Sys().close(fd);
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
    m_connections = Sys().epoll_create1(EPOLL_CLOEXEC);
    m_ready = Sys().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    epoll_event listen{EPOLLIN, {.fd = m_listener->descriptor()}};
    epoll_event wake{EPOLLIN, {.fd = m_wake}};
    epoll_event ready{EPOLLIN, {.u64 = kReadyKey}};
    if (m_epoll < 0 || m_wake < 0 || m_connections < 0 || m_ready < 0 ||
        Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listener->descriptor(), &listen) != 0 ||
        Sys().epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &wake) != 0 ||
        Sys().epoll_ctl(m_connections, EPOLL_CTL_ADD, m_ready, &ready) != 0) {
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
    for (int32_t i = 0; i < running; ++i) Ready(nullptr);
    return 0;
}

void ASessionManager::StartWorkers() {
    SecureSessions()->SetHolderRelease([this](uint32_t sessionId) { return ReleaseIdleHolder(sessionId); });
    m_workers = CreateWorkers(m_workerCount);
    for (auto& worker : m_workers) {
        worker->SetFrontEnd(this);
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
    epoll_event events[2];
    const int ready = Sys().epoll_wait(m_epoll, events, 2, NextTimeout());
    for (int i = 0; i < ready && !IsStopRequested(); ++i) {
        if (events[i].data.fd == m_wake) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = Sys().read(m_wake, &count, sizeof count);
        } else if (m_listener && events[i].data.fd == m_listener->descriptor()) {
            AcceptAll();
        }
    }
    ExpireDeadlines();
}

int ASessionManager::NextTimeout() {
    // With nothing parked the front end still looks again after the shortest deadline: a
    // connection parked meanwhile (one busy connection goes in and out all the time) then
    // need not wake it.
    const int64_t now = SteadyMs();
    int64_t next = now + std::min({m_limits.handshakeMs, m_limits.requestMs, m_limits.idleMs});
    {
        CScopedLock lock(m_lock);
        if (!m_deadlines.empty()) next = std::min(next, m_deadlines.begin()->first);
        m_frontEndWakes = next;
    }
    if (m_acceptResume >= 0) next = std::min(next, m_acceptResume);
    return int(std::clamp<int64_t>(next - now + 1, 0, INT_MAX));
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
    auto* secured = dynamic_cast<CSecuredSocket*>(accepted.get());
    if (secured == nullptr) return;  // every connection of this service is a secured socket
    CapWarning* refused = nullptr;
    {
        CScopedLock lock(m_lock);
        if (m_open >= m_limits.maxConnections) {
            refused = &m_connectionCap;
        } else if (int32_t& handshaking = m_handshakes[peer]; handshaking >= m_limits.maxHandshakesPerAddress) {
            refused = &m_addressCap;
        } else {
            ++handshaking;
            ++m_open;
        }
    }
    if (refused == &m_connectionCap) {
        accepted.reset();
        Refuse(m_connectionCap, "Connections closed at once: the server holds MaxConnections connections.",
               "MaxConnections", std::to_string(m_limits.maxConnections));
        return;
    }
    if (refused == &m_addressCap) {
        accepted.reset();
        Refuse(m_addressCap,
               "Connections closed at once: the address has MaxHandshakesPerAddress connections in the "
               "secured handshake.",
               "IP", CSocket::DottedAddress(peer));
        return;
    }
    accepted.release();
    auto connection = std::make_unique<CConnection>(std::unique_ptr<CSecuredSocket>(secured));
    connection->peer = peer;
    connection->serial = ++m_serial;
    connection->countedInHandshake = true;
    connection->deadline = SteadyMs() + m_limits.handshakeMs;
    connection->handshake.ExpectNext(*connection->socket);
    Park(std::move(connection));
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

ASessionManager::Arrival ASessionManager::Pull(CConnection& connection) {
    const int descriptor = connection.socket->descriptor();
    MessageAssembly& inbox = connection.socket->inbox();
    const size_t want = std::clamp(inbox.Missing(), kReadSize, kLargestRead);
    const ssize_t n = Sys().recv(descriptor, inbox.Reserve(want), want, MSG_DONTWAIT);
    const int error = errno;
    inbox.Commit(n > 0 ? size_t(n) : 0);
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == EINTR)) return Arrival::Waiting;
    if (n <= 0) return Arrival::Ended;
    if (connection.wait == CConnection::Wait::Idle) {
        // The request's deadline runs from its first byte.
        connection.wait = CConnection::Wait::Request;
        connection.deadline = SteadyMs() + m_limits.requestMs;
    }
    return inbox.Advance() == MessageAssembly::Status::Incomplete ? Arrival::Waiting : Arrival::Complete;
}

void ASessionManager::Park(std::unique_ptr<CConnection> connection) {
    CConnection& parked = *connection;
    const int descriptor = parked.socket->descriptor();
    bool wakeFrontEnd = false;
    {
        CScopedLock lock(m_lock);
        if (!m_frontEndStopped) {
            // Armed for one event under the lock: until the connection is in the set, nobody
            // may take it, and while it is there, nobody closes its descriptor.
            epoll_event event{EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, {.u64 = KeyOf(parked)}};
            if (Sys().epoll_ctl(m_connections, parked.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, descriptor,
                                &event) == 0) {
                parked.registered = true;
                m_deadlines.emplace(parked.deadline, descriptor);
                if (parked.wait == CConnection::Wait::Idle) {
                    if (const uint32_t session = parked.socket->SessionId(); session != 0)
                        m_idleBySession[session] = descriptor;
                }
                if (parked.deadline < m_frontEndWakes) {
                    m_frontEndWakes = parked.deadline;
                    wakeFrontEnd = true;
                }
                m_parked.emplace(descriptor, std::move(connection));
            }
        }
    }
    if (wakeFrontEnd) WakeFrontEnd();
    if (!connection) return;
    // The front end has stopped, or the descriptor could not be watched.
    Close(*connection);
    Forget(*connection);
}

std::unique_ptr<CConnection> ASessionManager::Unpark(int descriptor, uint32_t serial) {
    const auto found = m_parked.find(descriptor);
    if (found == m_parked.end() || found->second->serial != serial) return nullptr;
    std::unique_ptr<CConnection> connection = std::move(found->second);
    m_parked.erase(found);
    m_deadlines.erase({connection->deadline, descriptor});
    if (const uint32_t session = connection->socket->SessionId(); session != 0) {
        const auto idle = m_idleBySession.find(session);
        if (idle != m_idleBySession.end() && idle->second == descriptor) m_idleBySession.erase(idle);
    }
    return connection;
}

std::unique_ptr<CConnection> ASessionManager::Next() {
    for (;;) {
        epoll_event event;
        const int ready = Sys().epoll_wait(m_connections, &event, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return nullptr;
        if (event.data.u64 == kReadyKey) {
            uint64_t one = 0;
            std::unique_ptr<CConnection> item;
            // Another worker may have taken the count first.
            if (Sys().read(m_ready, &one, sizeof one) != sizeof one || !m_queue.TryGet(item)) continue;
            return item;
        }
        std::unique_ptr<CConnection> connection;
        {
            CScopedLock lock(m_lock);
            connection = Unpark(int(uint32_t(event.data.u64)), uint32_t(event.data.u64 >> 32));
        }
        if (!connection) continue;  // the front end took it at its deadline
        switch (Pull(*connection)) {
            case Arrival::Waiting:
                Park(std::move(connection));
                continue;
            case Arrival::Ended:
                // An agent that leaves between requests ends its connection quietly; one that
                // leaves within a message has its worker meet the end (and log it).
                if (connection->wait != CConnection::Wait::Idle) return connection;
                Close(*connection);
                Forget(*connection);
                continue;
            case Arrival::Complete:
                return connection;
        }
    }
}

void ASessionManager::GiveBack(std::unique_ptr<CConnection> connection) {
    if (!connection->socket) {
        Forget(*connection);
        return;
    }
    if (connection->countedInHandshake && connection->handshake.next() == ServerHandshake::Next::Done) {
        CScopedLock lock(m_lock);
        Handshaken(*connection);
    }
    MessageAssembly& inbox = connection->socket->inbox();
    if (!connection->countedInHandshake) {
        // Between requests; bytes that came with the last message start the next one.
        connection->wait = inbox.pending() > 0 ? CConnection::Wait::Request : CConnection::Wait::Idle;
        connection->deadline = SteadyMs() + (inbox.pending() > 0 ? m_limits.requestMs : m_limits.idleMs);
    }
    // (In the handshake, the deadline of the whole handshake stands.)
    if (inbox.pending() > 0 && inbox.Advance() != MessageAssembly::Status::Incomplete) {
        Ready(std::move(connection));
        return;
    }
    Park(std::move(connection));
}

void ASessionManager::Ready(std::unique_ptr<CConnection> connection) {
    m_queue.Put(std::move(connection));
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = Sys().write(m_ready, &one, sizeof one);
}

bool ASessionManager::ReleaseIdleHolder(uint32_t sessionId) {
    std::unique_ptr<CConnection> holder;
    {
        CScopedLock lock(m_lock);
        const auto found = m_idleBySession.find(sessionId);
        if (found == m_idleBySession.end()) return false;
        const auto parked = m_parked.find(found->second);
        if (parked == m_parked.end()) return false;
        holder = Unpark(found->second, parked->second->serial);
    }
    // Bytes of a next request on the old connection: the agent still uses it.
    char byte;
    if (Sys().recv(holder->socket->descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0) {
        Park(std::move(holder));
        return false;
    }
    Close(*holder);
    Forget(*holder);
    return true;
}

void ASessionManager::ExpireDeadlines() {
    const int64_t now = SteadyMs();
    std::vector<std::unique_ptr<CConnection>> expired;
    {
        CScopedLock lock(m_lock);
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            const int descriptor = m_deadlines.begin()->second;
            const auto found = m_parked.find(descriptor);
            if (found == m_parked.end()) {
                m_deadlines.erase(m_deadlines.begin());
                continue;
            }
            expired.push_back(Unpark(descriptor, found->second->serial));
        }
    }
    for (auto& connection : expired) {
        OnDeadlinePassed();
        // While every worker was busy nobody read the peer: what arrived in time counts.
        const Arrival arrival = Pull(*connection);
        if (arrival == Arrival::Complete ||
            (arrival == Arrival::Ended && connection->wait != CConnection::Wait::Idle)) {
            Ready(std::move(connection));
            continue;
        }
        if (arrival == Arrival::Waiting && connection->deadline > now) {
            Park(std::move(connection));  // its first byte started a request's deadline
            continue;
        }
        if (arrival == Arrival::Waiting) TimedOut(*connection);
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
    {
        CScopedLock lock(m_lock);
        --m_open;
        if (connection.countedInHandshake) Handshaken(connection);
    }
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
    std::unordered_map<int, std::unique_ptr<CConnection>> parked;
    {
        CScopedLock lock(m_lock);
        m_frontEndStopped = true;
        parked.swap(m_parked);
        m_deadlines.clear();
        m_idleBySession.clear();
    }
    for (auto& [fd, connection] : parked) {
        Close(*connection);
        OnConnectionClosed();
    }
    // Connections waiting for a worker are closed unserved.
    m_queue.DiscardAll();
}

void ASessionManager::HelpClose() {
    WakeFrontEnd();
}

void ASessionManager::WakeFrontEnd() {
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
        Ready(nullptr);
    }
    m_workerGroup.WaitAll(kAbortedThreadLimit);
}

}  // namespace KorvaneConsole
