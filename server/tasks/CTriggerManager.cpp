/*
 * Sends UDP wake-up datagrams to agents from the worker that runs Execute. Trigger checks the
 * agent's address. It then either refreshes the deadline of that agent's pending request or queues
 * a new one and sets the entry's TriggerOutstanding flag, which AgentAnswered clears. Execute
 * takes requests in queue order through Take, drops late ones, and sends the rest. After each
 * batch it waits out a per-batch time budget. m_pending and m_queue stay in step under m_lock, and
 * m_changed wakes the worker for new work or a stop.
 */
#include "server/tasks/CTriggerManager.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "database/AgentCacheEntry.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;

namespace {

constexpr const char* kRun = "CTriggerManager::Run";
using SteadyClock = std::chrono::steady_clock;

// Capped at INT32_MAX so that a very long span does not wrap when narrowed.
int32_t ElapsedMilliseconds(SteadyClock::time_point since) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since);
    return static_cast<int32_t>(std::min<int64_t>(elapsed.count(), INT32_MAX));
}

bool IsIpv4Address(const std::string& text) {
    in_addr address{};
    // 255.255.255.255 is the broadcast address, never an agent's.
    return inet_pton(AF_INET, text.c_str(), &address) == 1 && address.s_addr != INADDR_NONE;
}

// Network byte order whatever the host's: 0x01020304 gives the bytes 01 02 03 04.
void PutBigEndian(uint8_t* out, uint32_t value) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

}  // namespace

CTriggerManager::CTriggerManager(CConfiguration& configuration, KorvaneCommon::AClock& clock)
    : m_configuration(configuration), m_clock(clock) {}

CTriggerManager::~CTriggerManager() {
    // OnStopRequested uses this object's members: stop before they go.
    Stop(2000);
}

void CTriggerManager::Trigger(CAgentCacheEntry& entry, int64_t deadline, int32_t kind) {
    const CAgentRecord& record = entry.record();
    // For example, port 40000 is stored as -25536, which the mask below turns back into 40000.
    int32_t udpPort = record.GetLong("UdpPort");
    if (udpPort == 0) return;  // the agent does not listen
    // The status query keeps the port as a signed 16-bit value, so ports above 32767 are
    // stored negative: the agent listens on the same 16 bits read unsigned.
    if (udpPort >= INT16_MIN && udpPort < 0) udpPort &= 0xFFFF;

    Request request;
    request.ip = record.GetString("IP");
    request.agentId = record.agentId();
    request.deadline = deadline;
    request.kind = kind;
    // A null VersionId counts as version 0 when Send chooses the datagram length.
    request.versionId = record.IsNull("VersionId") ? 0 : record.GetLong("VersionId");
    // Tested after the unsigned correction. An invalid address is only logged at Debug, and
    // TriggerOutstanding is left as it was.
    if (udpPort < 1 || udpPort > 65535 || !IsIpv4Address(request.ip)) {
        DiagnosticRecord debug(KorvaneCommon::SeverityDebug, "Agent's trigger address is not valid",
                               "CTriggerManager::Trigger");
        debug.AddDetail("AgentId", std::to_string(request.agentId));
        debug.AddDetail("IP", request.ip);
        debug.AddDetail("UdpPort", std::to_string(udpPort));
        debug.AddDetail("Resolution", "Agent will not be triggered");
        return;
    }
    request.udpPort = static_cast<uint16_t>(udpPort);

    {
        KorvaneCommon::MutexLock lock(m_lock);
        // Each agent has at most one pending request: a repeat only updates the deadline and keeps
        // the request's place in the queue.
        auto pending = m_pending.find(request.agentId);
        if (pending != m_pending.end()) {
            // An answered request (deadline 0) the thread has not dropped yet goes out again
            // with the new deadline, so the agent counts as triggered again.
            if (pending->second.deadline == 0) entry.TriggerOutstanding = true;
            pending->second.deadline = deadline;
            return;
        }
        // Not pending but outstanding means the worker already took a request for this agent (sent
        // or dropped as late) and no answer has come, so no new one is queued.
        if (entry.TriggerOutstanding.load()) return;
        m_pending.emplace(request.agentId, request);
        m_queue.push_back(request.agentId);
        entry.TriggerOutstanding = true;
    }
    // Notified after the lock is released, so the woken worker can take it at once.
    m_changed.notify_one();
}

// Only the call that clears an outstanding trigger returns true, so a duplicate answer gives
// false. A still-pending request gets deadline 0, which Take drops unless Trigger sets a new
// deadline first.
bool CTriggerManager::AgentAnswered(CAgentCacheEntry& entry, int32_t agentId) {
    // An unlocked early exit for the common case where no trigger is outstanding.
    if (!entry.TriggerOutstanding.load()) return false;
    KorvaneCommon::MutexLock lock(m_lock);
    auto pending = m_pending.find(agentId);
    if (pending != m_pending.end()) pending->second.deadline = 0;
    return entry.TriggerOutstanding.exchange(false);
}

size_t CTriggerManager::PendingCount() {
    KorvaneCommon::MutexLock lock(m_lock);
    return m_pending.size();
}

void CTriggerManager::OnStopRequested() {
    // Under the lock, so that a thread between its test and its wait cannot miss it.
    KorvaneCommon::MutexLock lock(m_lock);
    m_changed.notify_all();
}

// Returns false when a stop is requested during the wait, and true when the time runs out.
bool CTriggerManager::WaitForBudget(int32_t milliseconds) {
    KorvaneCommon::MutexLock lock(m_lock);
    return !lock.WaitFor(m_changed, std::chrono::milliseconds(milliseconds),
                         [this] { return IsStopRequested(); });
}

// Returns false on a stop. Otherwise it pops agent ids in queue order, discarding requests already
// past their deadline, until one is due. idle reports that the worker had to wait on an empty
// queue.
bool CTriggerManager::Take(Request& request, bool& idle) {
    idle = false;
    KorvaneCommon::MutexLock lock(m_lock);
    for (;;) {
        if (IsStopRequested()) return false;
        if (m_queue.empty()) {
            idle = true;
            // The wait releases m_lock; after each wake the loop tests for a stop first.
            lock.Wait(m_changed, [this]() REQUIRES(m_lock) { return IsStopRequested() || !m_queue.empty(); });
            continue;
        }
        const int32_t agentId = m_queue.front();
        m_queue.pop_front();
        auto pending = m_pending.find(agentId);
        request = pending->second;
        m_pending.erase(pending);
        // A deadline equal to now still counts; an answered request, with deadline 0, is skipped
        // here.
        if (request.deadline >= m_clock.Now()) return true;
    }
}

void CTriggerManager::Send(const Request& request) {
    uint8_t datagram[8];
    PutBigEndian(datagram, static_cast<uint32_t>(request.agentId));
    PutBigEndian(datagram + 4, static_cast<uint32_t>(request.kind));
    // Versions below kKindFieldVersion get only the 4-byte agent id; from it on, the kind follows.
    const int32_t length = request.versionId >= kKindFieldVersion ? 8 : 4;
    try {
        // Created on first use and then reused; if creation fails, it is tried again on the next
        // send.
        if (!m_socket) m_socket = std::make_unique<KorvaneCommon::CUdpSocket>();
        m_socket->Send(request.ip, request.udpPort, datagram, length);
    } catch (const KorvaneCommon::CException& failure) {
        // One unreachable agent must not stop the triggers of all the others.
        DiagnosticRecord warning(KorvaneCommon::SeverityWarning, failure, kRun);
        warning.AddDetail("AgentId", std::to_string(request.agentId));
        warning.AddDetail("Resolution", "Agent was not triggered");
    }
}

int32_t CTriggerManager::Execute() {
    try {
        // For example, 8 server threads and a factor of 50 give batches of 4 and a budget of 200
        // ms per batch; a factor of 0 means no pause.
        const int32_t batchSize = std::max(1, m_configuration.ServerThreads() / 2);
        const int32_t waitFactor = std::max(0, m_configuration.TriggerWaitFactor());
        const int32_t budget = batchSize * waitFactor;
        SteadyClock::time_point batchStart = SteadyClock::now();
        int32_t sent = 0;
        for (;;) {
            Request request;
            bool idle = false;
            // A stop request leaves the loop through ExitAidException, which ends in a return of
            // 0.
            if (!Take(request, idle)) throw ExitAidException("CTriggerManager::Run: Exit Aid", 0);
            // After a quiet spell the triggers sent so far are paid for: a new batch begins.
            if (sent == 0 || (idle && ElapsedMilliseconds(batchStart) >= sent * waitFactor)) {
                batchStart = SteadyClock::now();
                sent = 0;
            }
            Send(request);
            // No pause until a full batch has gone out.
            if (++sent < batchSize) continue;
            const int32_t elapsed = ElapsedMilliseconds(batchStart);
            // Only the rest of the budget is slept; for example, 4 sent in 30 ms of a 200 ms
            // budget waits 170 ms, and a stop during that wait ends the worker.
            if (elapsed < budget && !WaitForBudget(budget - elapsed))
                throw ExitAidException("CTriggerManager::Run: Exit Aid", 0);
            // The next batch's clock starts at its first trigger, through the sent == 0 test.
            sent = 0;
        }
    } catch (const ExitAidException&) {
        // A requested stop is a normal end.
        return 0;
    } catch (const CTerminationException&) {
        throw;  // a fatal record was written already
    } catch (const std::bad_alloc&) {
        // Each remaining failure writes a fatal record with the restart resolution and falls
        // through to -1.
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Out of memory", kRun);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const SehException& ex) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Unknown software exception", kRun);
        record.AddSehDetails(ex);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const KorvaneCommon::CException& ex) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, ex, kRun);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (...) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Unknown exception caught", kRun);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }
    // Reached only after one of the fatal records above.
    return -1;
}

}  // namespace KorvaneConsole
