// CAgentRecordLock: the lock every cached agent record carries. Two signed counters A
// and B (both 0 when free) give four access kinds:
//
//   kind 0  shared on A        enters while A >= 0           A += 1
//   kind 1  exclusive on A     enters while A == 0           A  = -1
//   kind 2  shared on B        enters while B >= 0           B += 1
//   kind 3  exclusive on both  enters while A == 0 && B == 0 A = B = -1
//
// Session handlers use kinds 0 and 2 to read and write a record, the cache reload and
// the disconnect marker use kind 1, removal uses kind 3 so that no reader or writer of
// either side is inside when an agent leaves the cache. Kinds 1 and 2 do not exclude each
// other on purpose: a handler holding kind 2 re-reads its own record with SyncCache
// (kind 1) on the same thread. The record itself serialises its column accesses
// (CAgentRecord).
//
// Thread-safety: every operation may be called from any thread. The counters are
// guarded by m_state; a release wakes every waiter, which tests its kind again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace KorvaneConsole {

enum AgentAccessKind : int32_t {
    AccessSharedA = 0,
    AccessExclusiveA = 1,
    AccessSharedB = 2,
    AccessExclusiveBoth = 3,
};

class CAgentRecordLock {
public:
    static constexpr int32_t kInfinite = -1;

    CAgentRecordLock() = default;
    CAgentRecordLock(const CAgentRecordLock&) = delete;
    CAgentRecordLock& operator=(const CAgentRecordLock&) = delete;

    // Waits up to the time-out (milliseconds, kInfinite without limit) until the kind may
    // enter and enters it. False when the time ran out first. An unknown kind never
    // enters and returns false at once.
    bool Acquire(int32_t kind, int32_t timeoutMilliseconds = kInfinite);
    // Leaves a kind entered before by Acquire and wakes every waiter.
    void Release(int32_t kind);

    // Snapshot of the counters, for diagnostics and tests.
    int32_t counterA();
    int32_t counterB();

private:
    bool MayEnter(int32_t kind) const;  // called with m_state held

    std::mutex m_state;
    std::condition_variable m_released;
    int32_t m_a = 0;  // guarded by m_state
    int32_t m_b = 0;  // guarded by m_state
};

}  // namespace KorvaneConsole
