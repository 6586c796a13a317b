/*
 * Builds the mutex, event and semaphore on one pattern: a Mutex guards the object's state, and a
 * condition variable is notified when that state changes. WaitFor turns a millisecond limit into a
 * predicate wait. CMutex tracks an owner thread and a depth for recursion, CEvent a signalled
 * flag, and CSemaphore a count bounded by its maximum.
 */
#include "common/Sync.h"

#include <cerrno>
#include <chrono>

#include "common/Exceptions.h"

namespace KorvaneConsole {

namespace {
using KorvaneCommon::MutexLock;

// Waits on cv until ready() holds or the limit passes; -1 means no limit.
template <typename Ready>
bool WaitFor(std::condition_variable& cv, MutexLock& lock, int32_t milliseconds, Ready ready) {
    // Any negative limit, not only -1, waits without end.
    if (milliseconds < 0) {
        lock.Wait(cv, ready);
        return true;
    }
    // The predicate absorbs spurious wakeups. False means the limit passed while ready() was still
    // false.
    return lock.WaitFor(cv, std::chrono::milliseconds(milliseconds), ready);
}
}  // namespace

CMutex::CMutex(bool initiallyOwned) {
    if (initiallyOwned) {
        m_owner = std::this_thread::get_id();
        m_depth = 1;
    }
}

bool CMutex::Wait(int32_t milliseconds) {
    const auto self = std::this_thread::get_id();
    MutexLock lock(m_state);
    // A re-entry by the owner only deepens the count, so each Wait needs a matching Release.
    if (m_depth > 0 && m_owner == self) {
        ++m_depth;
        return true;
    }
    if (!WaitFor(m_changed, lock, milliseconds, [this]() REQUIRES(m_state) { return m_depth == 0; })) return false;
    m_owner = self;
    m_depth = 1;
    return true;
}

void CMutex::Lock() { Wait(-1); }

void CMutex::Release() {
    MutexLock lock(m_state);
    if (m_depth == 0 || m_owner != std::this_thread::get_id())
        throw CSyncException("CMutex::Release(): failed to release a mutex.", EPERM);
    // Only the last release clears the owner and wakes a waiter, so a thread at depth 2 must
    // release twice.
    if (--m_depth == 0) {
        m_owner = std::thread::id();
        m_changed.notify_one();
    }
}

CEvent::CEvent(bool manualReset, bool initialState) : m_manualReset(manualReset), m_signalled(initialState) {}

bool CEvent::Wait(int32_t milliseconds) {
    MutexLock lock(m_state);
    if (!WaitFor(m_changed, lock, milliseconds, [this]() REQUIRES(m_state) { return m_signalled; }))
        return false;
    // On automatic reset the waiter that got through consumes the signal, so each set lets one
    // waiter pass.
    if (!m_manualReset) m_signalled = false;
    return true;
}

void CEvent::set() {
    // Notified under the lock: a waiter that wakes may destroy the object at once, and must
    // not do so while this call still uses it.
    MutexLock lock(m_state);
    m_signalled = true;
    if (m_manualReset)
        m_changed.notify_all();
    else
        m_changed.notify_one();
}

void CEvent::reset() {
    MutexLock lock(m_state);
    m_signalled = false;
}

bool CEvent::isSet() {
    MutexLock lock(m_state);
    return m_signalled;
}

CSemaphore::CSemaphore(int32_t initialCount, int32_t maximumCount)
    : m_maximum(maximumCount), m_count(initialCount) {
    // For example, (0, 1) builds a binary semaphore that starts taken, and (2, 1) throws EINVAL.
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        throw CSyncException("CSemaphore::CSemaphore(): failed to create a semaphore.", EINVAL);
}

bool CSemaphore::Wait(int32_t milliseconds) {
    MutexLock lock(m_state);
    if (!WaitFor(m_changed, lock, milliseconds, [this]() REQUIRES(m_state) { return m_count > 0; }))
        return false;
    --m_count;
    return true;
}

void CSemaphore::Release() {
    MutexLock lock(m_state);
    // Releasing a full semaphore throws EOVERFLOW instead of raising the count past the maximum.
    if (m_count >= m_maximum)
        throw CSyncException("CSemaphore::Release(): failed to release a semaphore.", EOVERFLOW);
    ++m_count;
    m_changed.notify_one();
}

}  // namespace KorvaneConsole
