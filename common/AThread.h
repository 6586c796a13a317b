// AThread: the base of every long-lived activity (listener, workers, scheduler, trigger
// manager). It gives each thread the same start, stop request, bounded stop and exit
// behaviour, gives the thread an alternate signal stack for the fatal-signal report, and
// turns an exception escaping the body into a Fatal Error record.
//
// Stopping from outside is: RequestStop, a bounded wait, and after the limit the thread
// is abandoned (it keeps running detached; there is no safe forced termination). An
// abandoned thread still uses its object, so an owner must not expect to reclaim what it
// holds. Derived classes whose OnStopRequested touches their own members must stop the
// thread in their own destructor: the base destructor runs after they are gone.
//
// Exit(code) ends the thread by unwinding its stack to the start routine; a body must
// not swallow that with catch (...).
//
// Thread-safety: RequestStop, IsStopRequested, Stop, ExitCode and the accessors may be
// called from any thread; Start from the owner while the thread is not running. The run
// state shared with the running thread is in m_run (its fields are atomics or events).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/Sync.h"

namespace KorvaneConsole {

class ThreadGroup;
struct ThreadGroupState;

class AThread {
public:
    AThread() = default;
    // Stops the thread with a 2000 ms limit.
    virtual ~AThread();
    AThread(const AThread&) = delete;
    AThread& operator=(const AThread&) = delete;

    // Starts the thread. With a group the thread joins it while it runs; a self-deleting
    // object is deleted when its thread ends (by the group when it has one).
    // Failure: CThreadException "AThread::Start: _beginthreadex failed".
    void Start(ThreadGroup* group = nullptr, bool selfDeleting = false);
    // False if never started; true (doing nothing) when called on the thread itself;
    // otherwise requests a stop, waits up to the limit, abandons the thread if it is still
    // running, and returns false.
    bool Stop(int32_t milliseconds);
    // Sets the stop request and calls OnStopRequested, both only the first time.
    virtual void RequestStop();
    virtual bool IsStopRequested() const { return m_stopRequested.load(); }
    // Only on the thread itself: ends it with the code (OnExit runs as usual).
    [[noreturn]] void Exit(int32_t code);

    // The exit code of the last run: Execute's result, Exit's code, or -1 (still running,
    // abandoned, or ended by an exception).
    int32_t ExitCode() const;
    // True while a started thread has not ended.
    bool IsRunning() const;
    // Waits up to the limit (-1: none) for the current run to end; true when it ended.
    bool WaitForEnd(int32_t milliseconds);
    // The kernel thread identifier of the current or last run, 0 before the first start.
    int32_t ThreadId() const;
    bool IsCurrentThread() const;
    bool selfDeleting() const { return m_selfDeleting; }
    ThreadGroup* group() const { return m_group; }

protected:
    // The thread body; its result is the exit code.
    virtual int32_t Execute() = 0;
    // Runs on the requesting thread, once: wake the body up here.
    virtual void OnStopRequested() {}
    // Runs on the thread after the body: leaves the group (which disposes of the object)
    // or deletes a self-deleting object.
    virtual void OnExit();

private:
    struct RunState;
    static void StartRoutine(AThread* self, std::shared_ptr<RunState> run);

    ThreadGroup* m_group = nullptr;
    std::shared_ptr<ThreadGroupState> m_groupState;
    bool m_selfDeleting = false;
    std::shared_ptr<RunState> m_run;
    std::atomic<bool> m_stopRequested{false};
};

}  // namespace KorvaneConsole
