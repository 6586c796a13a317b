// SessionQueue: the bounded first-in first-out hand-over of connections whose next message
// has arrived without a worker seeing it (the front end found it at a deadline), and of
// the workers' stop markers. Put blocks while the queue is full (the front end sizes it so
// that it never fills), Get while it is empty; TryGet never waits. A null item is a marker
// that only wakes a worker so that it re-checks its stop request.
//
// Thread-safety: Put, Get and TryGet may be called from any number of threads. The item sequence
// is guarded by m_lock, which is held only while the sequence changes; the two
// semaphores are waited on outside it. The "empty" event is signalled exactly while the
// sequence holds nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "server/session/CConnection.h"
#include "common/Sync.h"

namespace KorvaneConsole {

class SessionQueue {
public:
    explicit SessionQueue(int32_t capacity);
    SessionQueue(const SessionQueue&) = delete;
    SessionQueue& operator=(const SessionQueue&) = delete;

    // Waits without limit for a free place, then appends the item (null: a marker).
    void Put(std::unique_ptr<CConnection> item);
    // Waits without limit for an item and takes the first one.
    std::unique_ptr<CConnection> Get();
    // Takes the first item if there is one; false when the queue is empty.
    bool TryGet(std::unique_ptr<CConnection>& item);

    // Waits for the queue to hold nothing; -1 waits without limit.
    bool WaitEmpty(int32_t milliseconds) { return m_emptyEvent.Wait(milliseconds); }
    // Closes and discards every queued connection (markers included).
    void DiscardAll();

    int32_t capacity() const { return m_capacity; }
    bool empty();
    int32_t size();

private:
    // Removes the first item after its unit of m_queuedItems was taken; frees a place.
    std::unique_ptr<CConnection> TakeFront() EXCLUDES(m_lock);

    const int32_t m_capacity;
    CMutex m_lock;
    std::deque<std::unique_ptr<CConnection>> m_items GUARDED_BY(m_lock);
    bool m_empty GUARDED_BY(m_lock) = true;
    CSemaphore m_freePlaces;
    CSemaphore m_queuedItems;
    CEvent m_emptyEvent;
};

}  // namespace KorvaneConsole
