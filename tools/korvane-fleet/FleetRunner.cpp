/*
 * Schedules the fleet's visits. Run seeds a min-heap of (due time, agent index) for the mode,
 * starts the workers and the trigger listener, and wakes once a second to print progress until
 * Finished holds. Workers pop due entries under m_lock and call Visit, which releases the lock
 * around CallIn and then pushes the agent's next due time. An entry whose time no longer matches
 * its slot's dueMs is skipped, so rescheduling never has to remove heap entries. Closed mode
 * bypasses the heap and cycles m_cursor over idle slots, while the listener turns each datagram
 * into Trigger.
 */
#include "tools/korvane-fleet/FleetRunner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

namespace KorvaneFleet {

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point AtMs(int64_t ms) {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
}

// Binds a loopback UDP socket to port (0 lets the kernel pick) and writes back the port actually
// bound, read with getsockname. On failure the descriptor is closed before throwing.
int BindTriggerPort(uint16_t& port) {  // 0: any free port
    const int descriptor = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) throw std::runtime_error("cannot create a UDP socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t length = sizeof address;
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(descriptor);
        throw std::runtime_error("cannot bind UDP port " + std::to_string(port) + " for triggers");
    }
    port = ntohs(address.sin_port);
    return descriptor;
}

// The pause before a failed visit is tried again: longer with every attempt, at most 1 s.
int64_t RetryPauseMs(int32_t attempts) {
    // E.g. the 3rd failed attempt waits 150 ms; from the 20th on it stays at 1000 ms.
    return std::min<int64_t>(1000, 50 * int64_t(attempts));
}

}  // namespace

FleetRunner::FleetRunner(std::vector<FleetAgent>& agents, const FleetTarget& target, const RunOptions& options)
    : m_agents(agents), m_target(target), m_options(options) {
    try {
        for (int32_t i = 0; i < options.triggerPorts; ++i) {
            // With base 40000 and 4 ports, 40000..40003 are bound; with base 0 each is a free port
            // the kernel picks.
            uint16_t port = options.triggerPortBase == 0 ? 0 : uint16_t(options.triggerPortBase + i);
            m_ports.push_back(BindTriggerPort(port));
            m_portNumbers.push_back(port);
        }
        if (::pipe2(m_wake, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe");
    } catch (...) {
        for (const int descriptor : m_ports) ::close(descriptor);
        throw;
    }
    // Agents are spread round-robin over the ports: with 4 ports agent 5 gets the second (5 % 4 =
    // 1); with none each reports port 0.
    for (size_t i = 0; i < m_agents.size(); ++i)
        m_agents[i].udpPort = m_portNumbers.empty() ? 0 : m_portNumbers[i % m_portNumbers.size()];
}

FleetRunner::~FleetRunner() {
    for (const int descriptor : m_ports) ::close(descriptor);
    for (const int descriptor : m_wake)
        if (descriptor >= 0) ::close(descriptor);
}

size_t FleetRunner::pendingTriggers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return size_t(std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& slot) { return slot.triggered; }));
}

// Accrues eventsPerMinute over the time since the last visit into a fractional carry and returns
// its whole part, at most 1000 per visit. The first visit (lastVisitMs -1) only starts the clock.
// E.g. 30 per minute over 50 s adds 25.0; a carry of 0.4 becomes 25.4, 25 are owed and 0.4 stays.
int32_t FleetRunner::EventsOwed(Slot& slot, int64_t nowMs) {
    if (m_options.eventsPerMinute > 0 && slot.lastVisitMs >= 0)
        slot.eventCarry += m_options.eventsPerMinute * double(nowMs - slot.lastVisitMs) / 60000.0;
    slot.lastVisitMs = nowMs;
    const int32_t events = int32_t(std::min(slot.eventCarry, 1000.0));
    slot.eventCarry -= events;
    return events;
}

int64_t FleetRunner::NextInterval(const FleetAgent& agent) {
    const double heartbeat = m_options.heartbeatSeconds > 0 ? m_options.heartbeatSeconds
                             : agent.heartbeat > 0         ? double(agent.heartbeat)
                                                           : 60.0;
    // xorshift: cheap, and the same sequence in every run
    m_random ^= m_random << 13;
    m_random ^= m_random >> 7;
    m_random ^= m_random << 17;
    // m_random % 20001 is 0..20000, mapped to -1.0..1.0.
    const double spread = double(m_random % 20001) / 10000.0 - 1.0;  // -1 .. 1
    return std::max<int64_t>(1, int64_t(heartbeat * 1000.0 * (1.0 + m_options.jitter * spread)));
}

// busy is set and triggered cleared before the lock is released, so no other worker takes the
// slot, and a trigger arriving during the call sets triggered anew for the rescheduling below.
void FleetRunner::Visit(uint32_t index, bool triggered, int64_t nowMs) {
    // Called with m_lock held; releases it for the exchange.
    Slot& slot = m_slots[index];
    slot.busy = true;
    slot.triggered = false;
    const int32_t events = EventsOwed(slot, nowMs);
    m_lock.unlock();
    const CallResult result = CallIn(m_agents[index], m_target, int64_t(std::time(nullptr)), triggered, events);
    m_stats.Add(result, events);
    m_lock.lock();
    slot.busy = false;
    if (Finished()) m_finished.notify_all();
    if (result.failure == FailureKind::None) {
        // A new AgentId enters the map so triggers naming it find this slot.
        if (result.registered) m_byAgentId[m_agents[index].agentId] = index;
    } else {
        // A failed visit reported nothing, so its events go back into the carry for the next
        // visit.
        slot.eventCarry += events;  // owed still
    }
    const int64_t after = NowMs();
    switch (m_options.mode) {
        case RunOptions::Mode::Once:
            // Once mode: a success, or the attempts-th failure (the 20th by default), closes the
            // slot; any other failure is retried after RetryPauseMs.
            if (result.failure == FailureKind::None || ++slot.attempts >= m_options.attempts) {
                if (result.failure != FailureKind::None) ++m_givenUp;
                slot.done = true;
                --m_open;
                if (Finished()) m_finished.notify_all();
                return;
            }
            slot.dueMs = after + RetryPauseMs(slot.attempts);
            break;
        case RunOptions::Mode::Paced:
            // A trigger that arrived during the visit makes the agent due at once instead of after
            // a heartbeat.
            slot.dueMs = slot.triggered ? after : after + NextInterval(m_agents[index]);
            break;
        case RunOptions::Mode::Closed:
            // Closed mode uses no heap; ClosedWorker chooses the next agent itself.
            return;
    }
    m_due.push({slot.dueMs, index});
    m_changed.notify_one();
}

// Once mode ends when every queued agent is done; the others end at m_endMs or when a stop count
// is reached.
bool FleetRunner::Finished() const {
    if (m_options.mode == RunOptions::Mode::Once) return m_open == 0;
    return NowMs() >= m_endMs ||
           (m_options.untilTriggersAnswered > 0 && m_stats.triggersAnswered() >= m_options.untilTriggersAnswered) ||
           (m_options.untilExceptionLists > 0 && m_stats.exceptionLists() >= m_options.untilExceptionLists);
}

// Waits on m_changed for the earliest entry; in Paced mode the wait is capped at m_endMs so the
// end is noticed with nothing due. Once mode leaves this loop only when Run sets m_stop.
void FleetRunner::Worker() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop) {
        const int64_t now = NowMs();
        if (m_options.mode == RunOptions::Mode::Paced && Finished()) break;
        if (m_due.empty()) {
            m_changed.wait(lock);
            continue;
        }
        const auto [due, index] = m_due.top();
        if (due > now) {
            m_changed.wait_until(lock, AtMs(m_options.mode == RunOptions::Mode::Paced ? std::min(due, m_endMs) : due));
            continue;
        }
        m_due.pop();
        const Slot& slot = m_slots[index];
        // Stale entries: a trigger or reschedule leaves the older entry behind with a dueMs that
        // no longer matches. A busy slot is skipped too, since its visit's end pushes a fresh
        // entry.
        if (slot.busy || slot.done || slot.dueMs != due) continue;  // superseded
        Visit(index, slot.triggered, now);
    }
}

// Scans at most one round of slots from the shared cursor for one not busy. With more workers than
// agents it waits until another visit ends (notify_one below) or the run ends.
void FleetRunner::ClosedWorker() {
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stop && !Finished()) {
        uint32_t index = 0;
        bool found = false;
        for (size_t tries = 0; tries < m_slots.size() && !found; ++tries) {
            index = uint32_t(m_cursor++ % m_slots.size());
            found = !m_slots[index].busy;
        }
        if (!found) {  // more workers than agents
            m_changed.wait_until(lock, AtMs(m_endMs));
            continue;
        }
        Visit(index, m_slots[index].triggered, NowMs());
        m_changed.notify_one();
    }
}

// Every datagram is counted, but an AgentId not in the map is ignored. Outside Paced mode, or
// while the agent is served, only the flag is set, and the next visit passes it on as triggered.
void FleetRunner::Trigger(int32_t agentId) {
    m_stats.TriggerReceived();
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_byAgentId.find(agentId);
    if (found == m_byAgentId.end()) return;
    Slot& slot = m_slots[found->second];
    slot.triggered = true;
    if (m_options.mode != RunOptions::Mode::Paced || slot.busy) return;
    slot.dueMs = NowMs();
    m_due.push({slot.dueMs, found->second});
    m_changed.notify_one();
}

// poll blocks with no timeout on the trigger sockets and, last, the wake pipe; any event on the
// pipe, or a poll error other than EINTR, ends the thread. A datagram needs at least 4 bytes: the
// first 4 are the AgentId in network order, the rest is ignored.
void FleetRunner::Listener() {
    std::vector<pollfd> watched;
    for (const int descriptor : m_ports) watched.push_back({descriptor, POLLIN, 0});
    watched.push_back({m_wake[0], POLLIN, 0});
    for (;;) {
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched.back().revents != 0) return;
        for (size_t i = 0; i + 1 < watched.size(); ++i) {
            if (!(watched[i].revents & POLLIN)) continue;
            uint8_t datagram[64];
            const ssize_t n = ::recv(watched[i].fd, datagram, sizeof datagram, MSG_DONTWAIT);
            if (n < 4) continue;
            uint32_t agentId = 0;
            std::memcpy(&agentId, datagram, 4);
            Trigger(int32_t(ntohl(agentId)));
        }
    }
}

void FleetRunner::Progress(double seconds, int64_t& lastQueries, double& lastSeconds) {
    if (m_options.progress == nullptr) return;
    const FleetSummary s = m_stats.Summarise(seconds);
    // Queries since the last line over the seconds since it: 1200 more over 1.0 s print 1200/s.
    const double rate = seconds > lastSeconds ? double(s.queries - lastQueries) / (seconds - lastSeconds) : 0;
    std::fprintf(m_options.progress,
                 "%6.0fs  queries %lld (%.0f/s)  registrations %lld  events %lld  rules %lld  triggers %lld/%lld"
                 "  failures %lld  p99 %.1f ms\n",
                 seconds, (long long)s.queries, rate, (long long)s.registrations, (long long)s.events,
                 (long long)s.ruleDownloads, (long long)s.triggersReceived, (long long)s.triggersAnswered,
                 (long long)s.failures, s.p99);
    std::fflush(m_options.progress);
    lastQueries = s.queries;
    lastSeconds = seconds;
}

// Resets the per-run state under the lock before any thread starts.
FleetSummary FleetRunner::Run(const std::vector<uint32_t>& selected) {
    const int64_t start = NowMs();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_slots.assign(m_agents.size(), Slot());
        m_due = {};
        m_byAgentId.clear();
        for (uint32_t i = 0; i < m_agents.size(); ++i)
            if (m_agents[i].agentId != 0) m_byAgentId[m_agents[i].agentId] = i;
        m_stop = false;
        m_givenUp = 0;
        m_endMs = start + int64_t(m_options.durationSeconds * 1000.0);
        if (m_options.mode == RunOptions::Mode::Once) {
            // Every slot starts done and take reopens each selected agent once, so a duplicate in
            // selected is queued only once; m_open counts the queued agents.
            for (auto& slot : m_slots) slot.done = true;
            const auto take = [&](uint32_t i) {
                if (!m_slots[i].done) return;
                m_slots[i] = Slot{.dueMs = start};
                m_due.push({start, i});
            };
            if (selected.empty())
                for (uint32_t i = 0; i < m_agents.size(); ++i) take(i);
            for (const uint32_t i : selected) take(i);
            m_open = m_due.size();
        } else if (m_options.mode == RunOptions::Mode::Paced) {
            for (uint32_t i = 0; i < m_agents.size(); ++i) {
                // The first calls spread over one interval, as agents that started at random.
                m_slots[i].dueMs = start + int64_t(m_random % uint64_t(NextInterval(m_agents[i])));
                m_due.push({m_slots[i].dueMs, i});
            }
        }
    }
    std::vector<std::thread> workers;
    for (int32_t i = 0; i < std::max(1, m_options.connections); ++i)
        workers.emplace_back([this] {
            if (m_options.mode == RunOptions::Mode::Closed)
                ClosedWorker();
            else
                Worker();
        });
    std::thread listener;
    if (!m_ports.empty()) listener = std::thread([this] { Listener(); });

    int64_t lastQueries = 0;
    double lastSeconds = 0;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        for (int64_t tick = start + 1000;;) {
            if (Finished()) break;
            // The wait wakes at the next progress tick, and outside Once mode no later than the
            // end; m_finished can wake it early.
            const int64_t until = m_options.mode == RunOptions::Mode::Once ? tick : std::min(tick, m_endMs);
            m_finished.wait_until(lock, AtMs(until));
            if (NowMs() >= tick) {
                lock.unlock();
                // Progress runs without the lock, since Summarise and the printing need none of
                // the guarded state.
                Progress(double(NowMs() - start) / 1000.0, lastQueries, lastSeconds);
                lock.lock();
                tick += 1000;
            }
        }
        // m_stop with notify_all makes every waiting worker leave its loop.
        m_stop = true;
        m_changed.notify_all();
    }
    // Workers are joined before the elapsed time is measured; the listener is stopped afterwards
    // by one byte on the wake pipe.
    for (auto& worker : workers) worker.join();
    const double seconds = double(NowMs() - start) / 1000.0;
    if (listener.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t written = ::write(m_wake[1], &byte, 1);
        listener.join();
    }
    return m_stats.Summarise(seconds);
}

}  // namespace KorvaneFleet
