// FleetRunner: plays a fleet of agents against one server on a fixed pool of connection
// workers. No agent has a thread of its own: a scheduler hands due agents to the workers,
// and only an agent being served holds a socket. A few shared UDP ports take the server's
// triggers for the whole fleet (the datagram names the agent) and make the named agent due
// at once. Modes:
//   Once: every agent is visited until it has been answered once (registration of new
//         agents; the storm, where all are due at the same moment); failed visits are
//         retried after a short pause, up to a limit.
//   Paced: each agent calls in every heartbeat, with jitter, for a duration.
//   Closed: each worker visits the next agent as soon as its previous visit ended, for a
//         duration (the server's maximum rate).
//
// Thread-safety: Run is called by one thread; the agents belong to the runner while it
// runs. The scheduling state is guarded by m_lock; the statistics are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "tools/korvane-fleet/FleetAgent.h"
#include "tools/korvane-fleet/FleetStats.h"

namespace KorvaneFleet {

struct RunOptions {
    enum class Mode { Once, Paced, Closed };
    Mode mode = Mode::Once;
    int32_t connections = 32;
    double durationSeconds = 10;   // Paced and Closed
    double heartbeatSeconds = 0;   // Paced: 0 takes each agent's HeartbeatFrequency from its replies
    double jitter = 0.1;           // Paced: each interval is the heartbeat times 1 +- this
    double eventsPerMinute = 0;    // per agent
    int32_t attempts = 20;         // Once: visits before an agent is given up
    int32_t triggerPorts = 4;      // shared UDP ports; 0: the fleet listens for no triggers
    uint16_t triggerPortBase = 0;  // the first of them, the rest follow; 0: any free ports
    FILE* progress = nullptr;      // a line per second, when set
    // Paced and Closed end early once this many visits answered a trigger, or this many
    // replies carried the exception list (0: no such end).
    int64_t untilTriggersAnswered = 0;
    int64_t untilExceptionLists = 0;
};

class FleetRunner {
public:
    FleetRunner(std::vector<FleetAgent>& agents, const FleetTarget& target, const RunOptions& options);
    ~FleetRunner();
    FleetRunner(const FleetRunner&) = delete;
    FleetRunner& operator=(const FleetRunner&) = delete;

    // The UDP ports the agents report (bound in the constructor).
    const std::vector<uint16_t>& triggerPorts() const { return m_portNumbers; }

    // Plays the agents; the summary of the run. Once mode visits only the agents selected
    // (all when empty) and counts the ones given up in givenUp.
    FleetSummary Run(const std::vector<uint32_t>& selected = {});
    int64_t givenUp() const { return m_givenUp; }
    // The agents a trigger woke that were still waiting for their visit when the run ended.
    size_t pendingTriggers() const;

private:
    struct Slot {
        int64_t dueMs = 0;      // when the agent's next visit is due (steady clock, ms)
        int64_t lastVisitMs = -1;
        double eventCarry = 0;  // fractional events owed
        int32_t attempts = 0;
        bool busy = false;
        bool triggered = false;
        bool done = false;      // Once: answered
    };
    using Due = std::pair<int64_t, uint32_t>;

    void Worker();
    void ClosedWorker();
    void Listener();
    void Visit(uint32_t index, bool triggered, int64_t nowMs);
    int32_t EventsOwed(Slot& slot, int64_t nowMs);
    int64_t NextInterval(const FleetAgent& agent);
    void Trigger(int32_t agentId);
    void Progress(double seconds, int64_t& lastQueries, double& lastSeconds);
    bool Finished() const;  // with m_lock held

    std::vector<FleetAgent>& m_agents;
    FleetTarget m_target;
    RunOptions m_options;
    FleetStats m_stats;
    std::vector<int> m_ports;  // the trigger sockets
    std::vector<uint16_t> m_portNumbers;
    int m_wake[2] = {-1, -1};  // a pipe that ends the listener

    mutable std::mutex m_lock;
    std::condition_variable m_changed;   // a visit became due or the run ends
    std::condition_variable m_finished;  // Once: the last agent was answered
    std::vector<Slot> m_slots;                                   // guarded by m_lock
    std::priority_queue<Due, std::vector<Due>, std::greater<>> m_due;  // guarded by m_lock
    std::unordered_map<int32_t, uint32_t> m_byAgentId;           // guarded by m_lock
    size_t m_open = 0;                                           // Once: agents not yet done; guarded
    int64_t m_endMs = 0;                                         // guarded by m_lock
    bool m_stop = false;                                         // guarded by m_lock
    int64_t m_givenUp = 0;                                       // guarded by m_lock
    uint64_t m_cursor = 0;                                       // Closed: next agent; guarded
    uint64_t m_random = 88172645463325252ull;                    // jitter; guarded by m_lock
};

}  // namespace KorvaneFleet
