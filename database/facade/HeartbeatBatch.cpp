/*
 * Gathers per-agent heartbeat values in m_pending and writes them as multi-row UPDATE statements.
 * Queue fills the map under m_lock. The writer thread started by Start wakes each interval, or
 * early when a statement's worth is pending, and calls Flush. Flush takes m_writing exclusively,
 * moves the map out and sends it in chunks of kRowsPerStatement. Exclude and HoldWrites take
 * m_writing shared, so a row write or read never overlaps a batch. Stop joins the writer and then
 * flushes once more on its own thread.
 */
#include "database/facade/HeartbeatBatch.h"

#include <chrono>
#include <string>
#include <vector>

#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "database/FormatText.h"
#include "database/facade/BoundStatement.h"

using namespace KorvaneCommon;

namespace KorvaneConsole {
namespace {

constexpr const char* kSource = "CHeartbeatBatch::Flush";

using Row = std::pair<int32_t, CHeartbeat>;

// One statement for many rows; every value is a number, so nothing needs quoting.
std::string UpdateText(std::vector<Row>::const_iterator first, std::vector<Row>::const_iterator last) {
    std::string values;
    for (auto row = first; row != last; ++row) {
        if (!values.empty()) values += ",";
        values += FormatText("(%d,%d,%d)", row->first, row->second.lastConnectionTime, row->second.upTime);
    }
    return "UPDATE Agent SET LastConnectionTime=v.LastConnectionTime, UpTime=v.UpTime FROM (VALUES " + values +
           ") AS v (AgentId, LastConnectionTime, UpTime) WHERE Agent.AgentId=v.AgentId";
}

}  // namespace

CHeartbeatBatch::CHeartbeatBatch(CFacadeContext& context) : m_context(context) {}

CHeartbeatBatch::~CHeartbeatBatch() { Stop(); }

void CHeartbeatBatch::Start(int32_t intervalMs) {
    KorvaneCommon::MutexLock lock(m_lock);
    // A second Start keeps the running writer and its original interval.
    if (m_started) return;
    m_started = true;
    // It is cleared again so that a batch stopped earlier can be started anew.
    m_stopping = false;
    m_writer = std::thread([this, intervalMs] { RunWriter(intervalMs); });
}

void CHeartbeatBatch::Stop() {
    {
        KorvaneCommon::MutexLock lock(m_lock);
        // Only the call that clears m_started joins the writer, so a second Stop, or the
        // destructor after Stop, returns here.
        if (!m_started) return;
        m_started = false;
        m_stopping = true;
    }
    // After waking, the writer sees m_stopping and returns without flushing, which leaves the
    // final Flush below to this thread.
    m_wake.notify_all();
    m_writer.join();
    try {
        Flush();
    } catch (const CException& e) {
        DiagnosticRecord record(SeverityError, e, "CHeartbeatBatch::Stop");
        record.AddDetail("Resolution",
                         "The last connection times of the agents that called in since the last write are lost.");
    }
}

bool CHeartbeatBatch::Queue(CAgentRecord& record) {
    KorvaneCommon::MutexLock lock(m_lock);
    // Refusing before TakeHeartbeat leaves the record's marks in place, so the caller's own row
    // write still carries the heartbeat.
    if (!m_started) return false;
    const std::optional<CHeartbeat> heartbeat = record.TakeHeartbeat();
    if (!heartbeat) return false;
    // A later heartbeat of the same agent replaces the pending one, so only the newest values are
    // written.
    m_pending[record.agentId()] = *heartbeat;
    if (m_pending.size() >= kRowsPerStatement) m_wake.notify_one();
    return true;
}

std::shared_lock<std::shared_mutex> CHeartbeatBatch::Exclude(int32_t agentId) {
    // m_writing is taken before m_lock, in the stated order. Waiting for it lets a batch that
    // already copied this agent's values finish, and the erase then keeps the next batch from
    // writing stale ones.
    std::shared_lock<std::shared_mutex> writing(m_writing);
    KorvaneCommon::MutexLock lock(m_lock);
    m_pending.erase(agentId);
    return writing;
}

std::shared_lock<std::shared_mutex> CHeartbeatBatch::HoldWrites() {
    return std::shared_lock<std::shared_mutex>(m_writing);
}

std::optional<CHeartbeat> CHeartbeatBatch::Pending(int32_t agentId) {
    KorvaneCommon::MutexLock lock(m_lock);
    const auto found = m_pending.find(agentId);
    if (found == m_pending.end()) return std::nullopt;
    return found->second;
}

size_t CHeartbeatBatch::PendingCount() {
    KorvaneCommon::MutexLock lock(m_lock);
    return m_pending.size();
}

void CHeartbeatBatch::Flush() {
    // It is held exclusively across every chunk, so Exclude and HoldWrites wait until all chunks
    // are sent or one fails.
    std::unique_lock<std::shared_mutex> writing(m_writing);
    std::vector<Row> rows;
    {
        KorvaneCommon::MutexLock lock(m_lock);
        rows.assign(m_pending.begin(), m_pending.end());
        m_pending.clear();
    }
    for (auto first = rows.cbegin(); first != rows.cend();) {
        // With 2500 rows, the chunks carry 1000, 1000 and 500 rows.
        const auto last = rows.cend() - first > ptrdiff_t(kRowsPerStatement) ? first + kRowsPerStatement : rows.cend();
        try {
            // Each chunk has its own auto-commit session, so chunks sent before a failing one stay
            // written.
            CFacadeSession session = m_context.OpenSession(SessionTypeAutoCommit);
            CBoundStatement(session).Run(UpdateText(first, last));
        } catch (const CException&) {
            KorvaneCommon::MutexLock lock(m_lock);
            // The failed chunk and every later one go back. insert skips an agent already present,
            // so values queued since the copy win.
            for (auto row = first; row != rows.cend(); ++row) m_pending.insert(*row);  // newer ones stay
            throw;
        }
        first = last;
    }
}

void CHeartbeatBatch::RunWriter(int32_t intervalMs) {
    bool failed = false;
    for (;;) {
        {
            KorvaneCommon::MutexLock lock(m_lock);
            // After a failure only the interval wakes the writer, so a database that is down
            // is not retried in a tight loop.
            lock.WaitFor(m_wake, std::chrono::milliseconds(intervalMs), [&]() REQUIRES(m_lock) {
                return m_stopping || (!failed && m_pending.size() >= kRowsPerStatement);
            });
            // The stop check comes before any flush, so Stop's own Flush is the last write.
            if (m_stopping) return;
            // A timeout with nothing pending loops without opening a session.
            if (m_pending.empty()) continue;
        }
        try {
            Flush();
            // Success restores the early wake-up on a full statement's worth.
            failed = false;
        } catch (const CException& e) {
            failed = true;
            DiagnosticRecord record(SeverityWarning, e, kSource);
            record.AddDetail("Resolution", "The last connection times are written again after the next interval.");
        }
    }
}

}  // namespace KorvaneConsole
