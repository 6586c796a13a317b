// Lock annotations that Clang's thread-safety analysis (-Wthread-safety) checks at compile
// time: which lock guards a field, which lock a function needs or must not hold, and which
// functions take or give back a lock. Under other compilers they expand to nothing, so they
// cost nothing and change no behaviour.
//
// Mutex and MutexLock wrap std::mutex and its scoped lock so that the analysis can follow
// them (the standard library's own types carry no annotations); CMutex and CScopedLock
// (common/Sync.h) are annotated the same way.
//
// Thread-safety: Mutex is a plain non-recursive mutex, usable from any thread; a MutexLock
// belongs to the thread that made it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVANE_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVANE_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KORVANE_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace KorvaneCommon {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class MutexLock;
    std::mutex m_mutex;
};

// Holds the mutex from construction to destruction. The condition waits give the mutex up
// while they sleep and hold it again when they return, as std::condition_variable does; a
// predicate that reads guarded fields says so with REQUIRES on the lambda.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Wait(std::condition_variable& changed) { changed.wait(m_lock); }
    template <typename Ready>
    void Wait(std::condition_variable& changed, Ready ready) {
        changed.wait(m_lock, ready);
    }
    // False when the time ran out before ready() held.
    template <typename Ready>
    bool WaitFor(std::condition_variable& changed, std::chrono::milliseconds limit, Ready ready) {
        return changed.wait_for(m_lock, limit, ready);
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace KorvaneCommon
