// CAgentRecordLock: the lock every cached agent record carries. Two signed counters A
// and B (both 0 when free) give four access kinds:
//
//   kind 0  shared on A        enters while A >= 0           A += 1
//   kind 1  exclusive on A     enters while A == 0           A  = -1
//   kind 2  shared on B        enters while B >= 0           B += 1
//   kind 3  exclusive on both  enters while A == 0 && B == 0 A = B = -1
//
// Session handlers use kind 2 (kind 0 reads while keeping the reload out), the reload of
// a record from its row uses kind 1, removal uses kind 3 so that no reader or writer of
// either side is inside when an agent leaves the cache; the disconnect pass tries kind 3
// without waiting and skips a record some handler holds. Kinds 1 and 2 do not exclude each
// other on purpose: a handler holding kind 2 re-reads its own record with SyncCache
// (kind 1) on the same thread. The record itself serialises its column accesses
// (CAgentRecord).
//
// Thread-safety: every operation may be called from any thread. The counters are
// guarded by m_state; a release wakes every waiter, which tests its kind again.
#pragma once

#include <condition_variable>
#include <cstdint>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

enum AgentAccessKind : int32_t {
    AccessReader = 0,
    AccessReload = 1,
    AccessHandler = 2,
    AccessRemoval = 3,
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
    // Waits up to the time-out until at least that many threads wait in Acquire: a test
    // sees that an operation is held by the lock. False when the time ran out first.
    bool AwaitWaiters(int32_t count, int32_t timeoutMilliseconds);

private:
    bool MayEnter(int32_t kind) const REQUIRES(m_state);

    KorvaneCommon::Mutex m_state;
    std::condition_variable m_released;
    std::condition_variable m_waitersChanged;
    int32_t m_a GUARDED_BY(m_state) = 0;
    int32_t m_b GUARDED_BY(m_state) = 0;
    int32_t m_waiters GUARDED_BY(m_state) = 0;
};

}  // namespace KorvaneConsole
