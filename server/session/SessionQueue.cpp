#include "server/session/SessionQueue.h"

#include <cerrno>

#include "common/Exceptions.h"

namespace KorvaneConsole {

SessionQueue::SessionQueue(int32_t capacity)
    : m_capacity(capacity),
      m_freePlaces(capacity, capacity),
      m_queuedItems(0, capacity),
      m_emptyEvent(true, true) {}

void SessionQueue::Put(std::unique_ptr<CConnection> item) {
    m_freePlaces.Wait(-1);
    {
        CScopedLock lock(m_lock);
        if (m_items.empty()) {
            m_emptyEvent.reset();
            m_empty = false;
        }
        m_items.push_back(std::move(item));
    }
    m_queuedItems.Release();
}

std::unique_ptr<CConnection> SessionQueue::Get() {
    m_queuedItems.Wait(-1);
    return TakeFront();
}

bool SessionQueue::TryGet(std::unique_ptr<CConnection>& item) {
    if (!m_queuedItems.Wait(0)) return false;
    item = TakeFront();
    return true;
}

std::unique_ptr<CConnection> SessionQueue::TakeFront() {
    std::unique_ptr<CConnection> item;
    {
        CScopedLock lock(m_lock);
        item = std::move(m_items.front());
        m_items.pop_front();
        if (m_items.empty()) {
            m_emptyEvent.set();
            m_empty = true;
        }
    }
    m_freePlaces.Release();
    return item;
}

void SessionQueue::DiscardAll() {
    // Take the items through the semaphore so that the counts stay consistent with the
    // sequence; a concurrent Get may win some of them, which is just as good.
    while (m_queuedItems.Wait(0)) TakeFront();
}

bool SessionQueue::empty() {
    CScopedLock lock(m_lock);
    return m_empty;
}

int32_t SessionQueue::size() {
    CScopedLock lock(m_lock);
    return int32_t(m_items.size());
}

}  // namespace KorvaneConsole
