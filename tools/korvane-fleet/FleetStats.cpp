/*
 * Collects per-call results from workers into atomic counters and turns a snapshot of them into a
 * FleetSummary and a key=value line. Latencies, failure counts by kind and the first failure text
 * are kept under m_lock. Add is the write path. Summarise copies the guarded data under the lock
 * and sorts it outside the lock, so workers wait only for the copy.
 */
#include "tools/korvane-fleet/FleetStats.h"

#include <algorithm>
#include <cstdio>

namespace KorvaneFleet {

// A failed call counts only as a failure: it returns before the query, event and session counters
// and adds no latency, so the percentiles cover successful calls only. An error reply's kind
// carries its code, so each distinct code gets its own table entry.
void FleetStats::Add(const CallResult& result, int32_t events) {
    if (result.failure != FailureKind::None) {
        m_failures.fetch_add(1, std::memory_order_relaxed);
        std::string kind = FailureName(result.failure);
        if (result.failure == FailureKind::ErrorReply) kind += " " + std::to_string(result.errorCode);
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_failureKinds[kind];
        // Only the first failure's message is kept, because every later failure finds the string
        // already non-empty.
        if (m_firstFailure.empty()) m_firstFailure = kind + ": " + result.detail;
        return;
    }
    m_queries.fetch_add(1, std::memory_order_relaxed);
    if (result.registered) m_registrations.fetch_add(1, std::memory_order_relaxed);
    if (result.rulesDownloaded) m_ruleDownloads.fetch_add(1, std::memory_order_relaxed);
    if (result.firewallExchanged) m_firewallExchanges.fetch_add(1, std::memory_order_relaxed);
    if (result.triggerAnswered) m_triggersAnswered.fetch_add(1, std::memory_order_relaxed);
    if (result.exceptionList) m_exceptionLists.fetch_add(1, std::memory_order_relaxed);
    m_events.fetch_add(events, std::memory_order_relaxed);
    // Outcomes other than these three add to no session counter.
    switch (result.session) {
        case SessionOutcome::Negotiated: m_negotiated.fetch_add(1, std::memory_order_relaxed); break;
        case SessionOutcome::Resumed: m_resumed.fetch_add(1, std::memory_order_relaxed); break;
        case SessionOutcome::Refused: m_refusedResumptions.fetch_add(1, std::memory_order_relaxed); break;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_latencies.push_back(float(result.latencyMs));
}

FleetSummary FleetStats::Summarise(double seconds) const {
    FleetSummary s;
    s.seconds = seconds;
    // Counters are loaded one at a time while workers may still be adding, so figures taken
    // mid-run need not agree exactly with one another.
    s.queries = m_queries;
    s.registrations = m_registrations;
    s.events = m_events;
    s.ruleDownloads = m_ruleDownloads;
    s.firewallExchanges = m_firewallExchanges;
    s.triggersReceived = m_triggersReceived;
    s.triggersAnswered = m_triggersAnswered;
    s.exceptionLists = m_exceptionLists;
    s.negotiated = m_negotiated;
    s.resumed = m_resumed;
    s.resumptionsRefused = m_refusedResumptions;
    s.failures = m_failures;
    std::vector<float> latencies;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // The latencies are copied so that sorting them does not hold m_lock or reorder the live
        // vector.
        latencies = m_latencies;
        s.failuresByKind = m_failureKinds;
        s.firstFailure = m_firstFailure;
    }
    // With no successful calls, p50, p95, p99 and maxMs stay 0.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // The index is floor(fraction × count), clamped to the last element. With 10 sorted
        // latencies, p50 is index 5 (the sixth) and p95 and p99 are both index 9, the maximum.
        // With a single latency, all four values are that one.
        const auto at = [&](double fraction) {
            return double(latencies[std::min(latencies.size() - 1, size_t(fraction * double(latencies.size())))]);
        };
        s.p50 = at(0.50);
        s.p95 = at(0.95);
        s.p99 = at(0.99);
        s.maxMs = latencies.back();
    }
    return s;
}

std::string SummaryLine(const FleetSummary& s) {
    // Rates divide by 1 when seconds is zero or negative, but the seconds field still prints the
    // real value. For example, 500 queries in 2 s give qps=250.0.
    const double seconds = s.seconds > 0 ? s.seconds : 1;
    char text[512];
    // snprintf truncates any text longer than the 512-byte buffer rather than writing past it.
    std::snprintf(text, sizeof text,
                  "summary seconds=%.3f queries=%lld qps=%.1f registrations=%lld registrations_per_s=%.1f "
                  "events=%lld events_per_s=%.1f rule_downloads=%lld firewall=%lld triggers_received=%lld "
                  "triggers_answered=%lld exception_lists=%lld negotiated=%lld resumed=%lld resumptions_refused=%lld p50_ms=%.3f "
                  "p95_ms=%.3f p99_ms=%.3f max_ms=%.3f failures=%lld",
                  s.seconds, (long long)s.queries, double(s.queries) / seconds, (long long)s.registrations,
                  double(s.registrations) / seconds, (long long)s.events, double(s.events) / seconds,
                  (long long)s.ruleDownloads, (long long)s.firewallExchanges, (long long)s.triggersReceived,
                  (long long)s.triggersAnswered, (long long)s.exceptionLists, (long long)s.negotiated, (long long)s.resumed,
                  (long long)s.resumptionsRefused, s.p50, s.p95, s.p99, s.maxMs, (long long)s.failures);
    return text;
}

}  // namespace KorvaneFleet
