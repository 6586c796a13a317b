/*
 * Runs Runnable tasks from a multimap keyed by their due time in seconds. Execute sleeps on m_wake
 * for CurrentWait milliseconds, then RunLoop runs the due entries in key order, re-inserting
 * repeat-1 entries one period later and deleting owned one-shots after their run. AddTask and
 * RemoveTask change the map under m_lock and set m_wake so the sleeping thread recomputes its
 * wait. While a task runs, m_running names it under m_runLock and m_runEnded is notified when the
 * run ends; RemoveTask waits on that.
 */
#include "server/CTimedExecute.h"

#include <limits>
#include <new>
#include <vector>

#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"

namespace KorvaneConsole {

using KorvaneCommon::DiagnosticRecord;

namespace {
constexpr const char* kRunEntry = "CTimedExecute::RunEntry";
}  // namespace

CTimedExecute::CTimedExecute(KorvaneCommon::AClock& clock) : m_clock(clock) {}

CTimedExecute::~CTimedExecute() {
    // Stop first: a task still running on the thread must not be deleted under it.
    Stop(2000);
    CScopedLock lock(m_lock);
    for (auto& [when, entry] : m_schedule)
        if (entry.owned) delete entry.task;
    m_schedule.clear();
}

void CTimedExecute::AddTask(Runnable* task, int32_t repeat, int32_t period, bool owned, bool runNow,
                            int32_t firstDelay) {
    // Repeat 0 with runNow runs synchronously and is never scheduled; an owned task is deleted
    // right after.
    if (repeat == 0 && runNow) {
        RunEntry(task, m_clock.Now());
        if (owned) delete task;
        return;
    }
    // For example, period 60 with firstDelay 0 gives a first run at now + 60.
    if (firstDelay == 0) firstDelay = period;
    // Here the task does not run at all, since the runNow-only case has already returned.
    if (period == 0) {
        if (owned) delete task;
        return;
    }
    const int64_t now = m_clock.Now();
    {
        CScopedLock lock(m_lock);
        m_schedule.emplace(now + firstDelay, Entry{task, repeat, period, owned});
    }
    // The new entry may be due before the time the thread is sleeping toward.
    m_wake.set();
    // Runs outside the lock; the scheduled first run still comes at now + firstDelay.
    if (runNow) RunEntry(task, now);
}

void CTimedExecute::RemoveTask(Runnable* task, int32_t repeat, int32_t period) {
    {
        CScopedLock lock(m_lock);
        auto it = m_schedule.begin();
        // The scan goes in key order, so the earliest matching entry is the one removed.
        while (it != m_schedule.end() &&
               !(it->second.task == task && it->second.repeat == repeat && it->second.period == period))
            ++it;
        if (it == m_schedule.end()) return;
        m_schedule.erase(it);
    }
    m_wake.set();
    // A task removing itself (or a task run by this same thread) has nothing to wait for.
    KorvaneCommon::MutexLock running(m_runLock);
    // Waits until no run of this task is in progress, unless that run is on this thread, where
    // waiting would never end.
    running.Wait(m_runEnded, [&]() REQUIRES(m_runLock) {
        return m_running != task || m_runningThread == std::this_thread::get_id();
    });
}

void CTimedExecute::RunLoop() {
    // Every due check in the pass uses this one time; an entry whose key equals it is due.
    int64_t now = m_clock.Now();
    for (;;) {
        Entry entry{};
        {
            CScopedLock lock(m_lock);
            if (m_schedule.empty() || m_schedule.begin()->first > now) break;
            entry = m_schedule.begin()->second;
            m_schedule.erase(m_schedule.begin());
            // The task may change repeat and period before they are used to reschedule it.
            entry.task->AdjustSchedule(entry.repeat, entry.period);
            // A repeating entry without a positive period would be due again at once and
            // never let the pass end: it runs this once only.
            if (entry.repeat == 1 && entry.period <= 0) entry.repeat = 0;
            // The next run counts from the pass time, not the old due time: due 100, period 30,
            // pass at 105 gives 135.
            if (entry.repeat == 1) m_schedule.emplace(now + entry.period, entry);
            // Set before m_lock is released, so a RemoveTask that then finds the re-inserted entry
            // also sees this run and waits for it.
            KorvaneCommon::MutexLock running(m_runLock);
            m_running = entry.task;
            m_runningThread = std::this_thread::get_id();
        }
        {
            // Also when the run raises (a fatal record): no remover may wait for ever.
            struct RunEnd {
                CTimedExecute& scheduler;
                ~RunEnd() {
                    {
                        KorvaneCommon::MutexLock running(scheduler.m_runLock);
                        scheduler.m_running = nullptr;
                    }
                    scheduler.m_runEnded.notify_all();
                }
            } runEnd{*this};
            RunEntry(entry.task, now);
            // A repeating entry stays in the schedule, which keeps its ownership until the
            // destructor.
            if (entry.repeat != 1 && entry.owned) delete entry.task;
        }

        CScopedLock lock(m_lock);
        if (m_schedule.empty()) break;
        // An entry already due at the pass time runs without reading the clock again.
        if (m_schedule.begin()->first <= now) continue;
        // The tasks took time: the next check, and the wait after the pass, count from
        // the clock as it is now, not from when the pass began.
        now = m_clock.Now();
        if (m_schedule.begin()->first > now) break;
    }

    int64_t wait = 0;
    int64_t shift = 0;
    {
        CScopedLock lock(m_lock);
        if (m_schedule.empty()) {
            // Execute then waits until AddTask, RemoveTask or a stop sets m_wake.
            m_currentWait = -1;
            return;
        }
        wait = m_schedule.begin()->first - now;
        if (wait < kGuardThreshold) {
            // For example, next entry due 7 seconds ahead gives 7000 ms.
            m_currentWait = static_cast<int32_t>(wait * 1000);
            return;
        }
        // The clock-change guard: move every entry so that the earliest runs soon.
        shift = wait - kGuardLead;
        std::multimap<int64_t, Entry> moved;
        for (auto& [when, entry] : m_schedule) moved.emplace(when - shift, entry);
        m_schedule.swap(moved);
        m_currentWait = static_cast<int32_t>(kGuardLead * 1000);
    }
    DiagnosticRecord record(
        KorvaneCommon::SeverityWarning,
        "Time to next scheduled server's task is too long. Server's system clock may have "
        "been changed.",
        "CTimedExecute::RunLoop");
    const auto minutes = [](int64_t seconds) {
        // Clamps the minute count into int32 for the %d detail.
        return static_cast<int32_t>(std::min<int64_t>(seconds / 60, std::numeric_limits<int32_t>::max()));
    };
    record.AddDetail("Computed Wait", "%d minutes", minutes(wait), 80);
    record.AddDetail("Resolution", "All scheduled server's tasks will be moved ahead %d minutes.",
                     minutes(shift), 80);
}

int32_t CTimedExecute::RunEntry(Runnable* task, int64_t now) {
    try {
        return task->Run(now);
    } catch (const CTerminationException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, kRunEntry).Log();
        // Rethrown after logging, so the termination leaves RunLoop and the thread.
        throw;
    } catch (const KorvaneCommon::CException& ex) {
        DiagnosticRecord record(KorvaneCommon::SeverityWarning, ex, kRunEntry);
        record.AddDetail("Runnable", task->Name());
        record.AddDetail("Resolution", "Operation was terminated");
        // The entry was already rescheduled before the run, so the task keeps its schedule.
        return 0;
    } catch (const std::bad_alloc&) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Out of memory", kRunEntry);
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (const SehException& ex) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Unknown software exception", kRunEntry);
        record.AddSehDetails(ex);
        record.AddDetail("Runnable", task->Name());
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    } catch (...) {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "Unknown exception caught", kRunEntry);
        record.AddDetail("Runnable", task->Name());
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
    }
    // Reached only after one of the fatal handlers.
    return 0;
}

int32_t CTimedExecute::CurrentWait() {
    CScopedLock lock(m_lock);
    return m_currentWait;
}

std::optional<int64_t> CTimedExecute::NextRun(const Runnable* task) {
    CScopedLock lock(m_lock);
    for (const auto& [when, entry] : m_schedule)
        if (entry.task == task) return when;
    return std::nullopt;
}

int32_t CTimedExecute::TaskCount() {
    CScopedLock lock(m_lock);
    return static_cast<int32_t>(m_schedule.size());
}

int32_t CTimedExecute::Execute() {
    for (;;) {
        m_wake.Wait(CurrentWait());
        // Checked after every wake; OnStopRequested sets m_wake, so a stop ends even an unbounded
        // wait.
        if (IsStopRequested()) return 0;
        RunLoop();
    }
}

void CTimedExecute::OnStopRequested() {
    m_wake.set();
}

}  // namespace KorvaneConsole
