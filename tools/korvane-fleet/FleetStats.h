// FleetStats: what a fleet run counts (queries, registrations, events, rule downloads,
// triggers received and answered, failures by kind) and the status query latencies, read
// by the progress line while workers add to it, then summarised.
//
// Thread-safety: the counters are atomic; the latencies and the failure table are guarded
// by m_lock. Any thread may add; Summarise may run at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/korvane-fleet/FleetAgent.h"

namespace KorvaneFleet {

struct FleetSummary {
    double seconds = 0;
    int64_t queries = 0, registrations = 0, events = 0, ruleDownloads = 0, firewallExchanges = 0;
    int64_t triggersReceived = 0, triggersAnswered = 0, exceptionLists = 0;
    int64_t negotiated = 0, resumed = 0, resumptionsRefused = 0;
    double p50 = 0, p95 = 0, p99 = 0, maxMs = 0;  // status query latency, milliseconds
    int64_t failures = 0;
    std::map<std::string, int64_t> failuresByKind;
    std::string firstFailure;  // the message of the first failure, for the report
};

class FleetStats {
public:
    void Add(const CallResult& result, int32_t events);
    void TriggerReceived() { m_triggersReceived.fetch_add(1, std::memory_order_relaxed); }
    int64_t queries() const { return m_queries.load(std::memory_order_relaxed); }
    int64_t failures() const { return m_failures.load(std::memory_order_relaxed); }
    int64_t triggersAnswered() const { return m_triggersAnswered.load(std::memory_order_relaxed); }
    int64_t exceptionLists() const { return m_exceptionLists.load(std::memory_order_relaxed); }
    FleetSummary Summarise(double seconds) const;

private:
    std::atomic<int64_t> m_queries{0}, m_registrations{0}, m_events{0}, m_ruleDownloads{0},
        m_firewallExchanges{0}, m_triggersReceived{0}, m_triggersAnswered{0}, m_exceptionLists{0}, m_negotiated{0}, m_resumed{0},
        m_refusedResumptions{0}, m_failures{0};
    mutable std::mutex m_lock;
    std::vector<float> m_latencies;                   // guarded by m_lock
    std::map<std::string, int64_t> m_failureKinds;    // guarded by m_lock
    std::string m_firstFailure;                       // guarded by m_lock
};

// The one-line summary the benchmark script reads: key=value pairs.
std::string SummaryLine(const FleetSummary& summary);

}  // namespace KorvaneFleet
