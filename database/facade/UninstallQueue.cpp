/*
 * Keeps the uninstall queue as a mutex-guarded deque of time and agent id pairs; callers poll Due,
 * act on the agent, then call PopFront.
 */
#include "database/facade/UninstallQueue.h"

namespace KorvaneConsole {

using KorvaneCommon::MutexLock;

void CUninstallQueue::Add(int32_t agentId, int64_t time) {
    MutexLock lock(m_queueLock);
    for (const auto& queued : m_queue) {
        if (queued.second == agentId) return;
    }
    m_queue.emplace_back(time, agentId);
}

size_t CUninstallQueue::Length() {
    MutexLock lock(m_queueLock);
    return m_queue.size();
}

std::optional<int32_t> CUninstallQueue::Due(int64_t now, int64_t wait) {
    MutexLock lock(m_queueLock);
    // Only the front is checked, so a later agent with an earlier time waits behind it. For
    // example, now 100, queued at 40 and wait 60 is due.
    if (m_queue.empty() || now - m_queue.front().first < wait) return std::nullopt;
    return m_queue.front().second;
}

void CUninstallQueue::PopFront() {
    MutexLock lock(m_queueLock);
    m_queue.pop_front();
}

}  // namespace KorvaneConsole
