// The synchronisation primitives: a waitable base with the recursive mutex CMutex, the
// event CEvent (manual or automatic reset), the counting semaphore CSemaphore, and the
// scoped lock CScopedLock that every piece of mutual exclusion in the server uses.
//
// Failures raise CSyncException with the primitive's failure text and an errno code.
// Thread-safety: every operation may be called from any thread; that is their purpose.
// CMutex is recursive for its owning thread; events and semaphores have no owner. CMutex
// and the scoped lock carry the lock annotations of common/ThreadAnnotations.h, so fields a
// CMutex guards are declared GUARDED_BY it and Clang checks every access.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/ThreadAnnotations.h"

namespace KorvaneConsole {

class Waitable {
public:
    virtual ~Waitable() = default;
    // Waits until the object is signalled (acquired) or the time is over; -1 waits
    // without limit. True only when it was acquired within the time.
    virtual bool Wait(int32_t milliseconds) = 0;
    // Releases the object: CMutex::Release, CEvent::set, CSemaphore::Release.
    virtual void ReleaseObject() = 0;
};

class CAPABILITY("mutex") CMutex : public Waitable {
public:
    explicit CMutex(bool initiallyOwned = false);
    bool Wait(int32_t milliseconds) override TRY_ACQUIRE(true);
    void ReleaseObject() override RELEASE() { Release(); }
    // Fails unless the calling thread owns the mutex.
    void Release() RELEASE();
    // Wait without limit, which always acquires.
    void Lock() ACQUIRE();

private:
    KorvaneCommon::Mutex m_state;
    std::condition_variable m_changed;
    std::thread::id m_owner GUARDED_BY(m_state);
    int32_t m_depth GUARDED_BY(m_state) = 0;
};

class CEvent : public Waitable {
public:
    CEvent(bool manualReset, bool initialState);
    bool Wait(int32_t milliseconds) override;
    void ReleaseObject() override { set(); }
    void set();
    void reset();
    // True while signalled, without consuming an automatic-reset signal.
    bool isSet();

private:
    const bool m_manualReset;
    KorvaneCommon::Mutex m_state;
    std::condition_variable m_changed;
    bool m_signalled GUARDED_BY(m_state);
};

class CSemaphore : public Waitable {
public:
    CSemaphore(int32_t initialCount, int32_t maximumCount);
    bool Wait(int32_t milliseconds) override;
    void ReleaseObject() override { Release(); }
    // Fails when the count would pass the maximum.
    void Release();

private:
    const int32_t m_maximum;
    KorvaneCommon::Mutex m_state;
    std::condition_variable m_changed;
    int32_t m_count GUARDED_BY(m_state);
};

// Waits on the object without limit on construction; releases it on destruction if the
// wait succeeded. Over a CMutex the analysis knows the mutex is held for the lock's scope.
class SCOPED_CAPABILITY CScopedLock {
public:
    explicit CScopedLock(Waitable& object) : m_object(object), m_acquired(object.Wait(-1)) {}
    explicit CScopedLock(CMutex& mutex) ACQUIRE(mutex) : m_object(mutex), m_acquired(true) { mutex.Lock(); }
    ~CScopedLock() RELEASE() {
        if (m_acquired) m_object.ReleaseObject();
    }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    Waitable& m_object;
    bool m_acquired;
};

}  // namespace KorvaneConsole
