// CTimedExecute: the scheduler thread. Tasks (Runnable) are kept in order of their next
// run time in whole seconds of the wall clock; each pass (RunLoop) runs the due ones one
// after another on this thread, reschedules the repeating ones after their period, and
// then sleeps until the next one is due or a change wakes it.
//
// Clock-change guard: when the earliest task is 120 seconds or more away, the wall clock
// may have been set back, so the whole schedule is moved to make the earliest task run
// 5 seconds from now, and a Warning record says so. With the server's standard tasks the
// poll period keeps every wait well below that.
//
// A task failing with a CException is logged (Warning) and keeps its schedule; an
// allocation failure or an unknown exception is a Fatal Error record, which ends the
// process.
//
// Thread-safety: AddTask, RemoveTask, CurrentWait and the inspection operations may be
// called from any thread. The schedule and the current wait are guarded by m_lock, which
// is never held while a task runs, so a task may add or remove entries (its own too). The
// task being run is guarded by m_runLock, set while m_lock is held when the task leaves
// the schedule, so RemoveTask never misses a run that has begun.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/AThread.h"
#include "common/Sync.h"
#include "server/Runnable.h"
#include "common/Clock.h"

namespace KorvaneConsole {

class CTimedExecute : public AThread {
public:
    static constexpr int64_t kGuardThreshold = 120;  // seconds
    static constexpr int64_t kGuardLead = 5;         // seconds

    explicit CTimedExecute(KorvaneCommon::AClock& clock = KorvaneCommon::CSystemClock::Instance());
    // Stops the thread (2000 ms), then deletes the owned tasks still scheduled.
    ~CTimedExecute() override;

    // repeat 1: run every period seconds, first after firstDelay (0: one period); other
    // values: run once after firstDelay. runNow also runs the task at once on the calling
    // thread (and only that, with repeat 0). A period of 0 schedules nothing. An owned
    // task is deleted when it will not run again or when the scheduler goes away.
    void AddTask(Runnable* task, int32_t repeat, int32_t period, bool owned, bool runNow, int32_t firstDelay);
    // Removes the first entry (in schedule order) with this task, repeat and period. When
    // the task is running on another thread, waits until that run has ended, so the caller
    // may reschedule or delete it afterwards.
    void RemoveTask(Runnable* task, int32_t repeat, int32_t period);

    // One pass: runs what is due and computes the next wait.
    void RunLoop() EXCLUDES(m_lock);
    // Runs the task, turning its failures into records (see above). The task may add or
    // remove entries, so the schedule's lock must not be held.
    int32_t RunEntry(Runnable* task, int64_t now) EXCLUDES(m_lock);

    // Milliseconds the thread will wait before its next pass; -1: until woken.
    int32_t CurrentWait();
    // The next run time of the first entry of the task, if it is scheduled.
    std::optional<int64_t> NextRun(const Runnable* task);
    int32_t TaskCount();

protected:
    int32_t Execute() override;
    void OnStopRequested() override;

private:
    struct Entry {
        Runnable* task;
        int32_t repeat;
        int32_t period;
        bool owned;
    };

    KorvaneCommon::AClock& m_clock;
    CMutex m_lock;
    std::multimap<int64_t, Entry> m_schedule GUARDED_BY(m_lock);
    int32_t m_currentWait GUARDED_BY(m_lock) = -1;
    KorvaneCommon::Mutex m_runLock;
    std::condition_variable m_runEnded;
    Runnable* m_running GUARDED_BY(m_runLock) = nullptr;
    std::thread::id m_runningThread GUARDED_BY(m_runLock);  // the thread running it
    CEvent m_wake{false, false};
};

}  // namespace KorvaneConsole
