// CUninstallQueue: the agents that asked to be uninstalled, in the order they first
// asked, each with the time from which its wait is counted. The facade removes an agent
// once its wait is over.
//
// Locks: a mutex of its own rather than the facade lock: handlers queue an agent while
// they hold its record lock, and the facade lock must never be taken after a record
// lock. It is short-lived and nothing is taken under it.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class CUninstallQueue {
public:
    // An agent already queued keeps its first time: it repeats the request at every call.
    void Add(int32_t agentId, int64_t time);
    size_t Length();
    // The first agent when it has waited at least wait seconds by now; it stays queued
    // until PopFront.
    std::optional<int32_t> Due(int64_t now, int64_t wait);
    void PopFront();

private:
    KorvaneCommon::Mutex m_queueLock;
    std::deque<std::pair<int64_t, int32_t>> m_queue GUARDED_BY(m_queueLock);
};

}  // namespace KorvaneConsole
