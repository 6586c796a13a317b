// CHeartbeatBatch: the Agent row writes of status queries that changed nothing but the
// heartbeat columns (LastConnectionTime, UpTime), gathered across agents and written as
// one statement per interval instead of one round trip per query. Any other change of a
// row is written by its caller at once, as before; only these two columns may lag, by at
// most the interval (a crash loses that much of them, never anything else). Stop writes
// what is pending.
//
// While the batch is not started, Queue refuses and callers write every row themselves.
// A whole-row write of an agent takes Exclude first: the agent's pending values are
// dropped (the row write carries newer ones) and a batch statement already under way
// finishes before the row write starts, so older heartbeat values never overwrite newer.
//
// Thread-safety: every operation may be called from any thread. The pending values and
// the writer's state are guarded by m_lock; m_writing is held shared by
// row writes and exclusively by a batch write. Order: m_writing before m_lock; m_lock
// before a record's own mutex (Queue reads the record under m_lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "common/ThreadAnnotations.h"
#include "database/AgentRecord.h"
#include "database/facade/FacadeContext.h"

namespace KorvaneConsole {

class CHeartbeatBatch {
public:
    // One statement carries at most this many rows; this many pending wake the writer early.
    static constexpr size_t kRowsPerStatement = 1000;

    explicit CHeartbeatBatch(CFacadeContext& context);
    // Stop.
    ~CHeartbeatBatch();
    CHeartbeatBatch(const CHeartbeatBatch&) = delete;
    CHeartbeatBatch& operator=(const CHeartbeatBatch&) = delete;

    // Starts the writer thread: what is pending is written every intervalMs, or sooner when
    // a statement's worth is pending. No effect when started already.
    void Start(int32_t intervalMs);
    // Ends the writer thread, then writes what is pending; a failure to do so is logged as
    // an error (those heartbeats are lost). Queue refuses from now on.
    void Stop();

    // When started and the record's only changes are the heartbeat columns: takes their
    // values for the next batch (the record's marks are cleared) and returns true.
    // Otherwise false: the caller writes the row itself.
    bool Queue(CAgentRecord& record);
    // Held while the caller writes the agent's row (see above).
    std::shared_lock<std::shared_mutex> Exclude(int32_t agentId);
    // Waits for a batch write under way and holds off the next one while held, so that a
    // row read meanwhile and Pending agree.
    std::shared_lock<std::shared_mutex> HoldWrites();
    // The agent's values not yet written, to lay over a row read from the database.
    std::optional<CHeartbeat> Pending(int32_t agentId);
    size_t PendingCount();

    // Writes everything pending now. A failed statement's rows stay pending (unless newer
    // values arrived meanwhile) for the next write, and the failure propagates.
    void Flush();

private:
    void RunWriter(int32_t intervalMs);

    CFacadeContext& m_context;
    std::shared_mutex m_writing;
    KorvaneCommon::Mutex m_lock;
    std::condition_variable m_wake;
    std::unordered_map<int32_t, CHeartbeat> m_pending GUARDED_BY(m_lock);  // by AgentId
    bool m_started GUARDED_BY(m_lock) = false;
    bool m_stopping GUARDED_BY(m_lock) = false;
    std::thread m_writer;  // started and joined by the thread calling Start and Stop
};

}  // namespace KorvaneConsole
