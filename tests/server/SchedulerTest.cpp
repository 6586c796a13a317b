/*
 * Tests CTimedExecute with a ManualClock, so time moves only when a test advances or sets it, and
 * each RunLoop call is a single pass over the schedule. A pass runs the due tasks with the pass's
 * time, reschedules them, and leaves the wait to the next due task in CurrentWait, in
 * milliseconds; NextRun and TaskCount expose the schedule. The fixture points CDebug at a log in a
 * temporary directory, so the scheduler's warnings can be matched by their text. The helper tasks
 * record their run times, fail on request, use up clock time, remove themselves or block, to cover
 * ownership, lateness, failures, clock jumps and removal during a run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "common/CDebug.h"
#include "common/Exceptions.h"
#include "server/CTimedExecute.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
using KorvaneCommon::CDebug;

namespace {

// Records the times it ran at; fails when told to; reports its deletion.
class RecordingTask : public Runnable {
public:
    // When deleted is given, the destructor sets it, so a test can see when the scheduler deleted
    // an owned task.
    explicit RecordingTask(bool* deleted = nullptr, bool fail = false) : m_deleted(deleted), m_fail(fail) {}
    ~RecordingTask() override {
        if (m_deleted) *m_deleted = true;
    }
    // Records the time the scheduler passes in, not the clock's time; ran is set before the throw,
    // so a failing run still signals.
    int32_t Run(int64_t now) override {
        runs.push_back(now);
        ran.set();
        if (m_fail) throw KorvaneCommon::CException("RecordingTask::Run: failed on purpose", 17);
        return 0;
    }
    const char* Name() const override { return "RecordingTask"; }
    std::vector<int64_t> runs;
    CEvent ran{true, false};

private:
    bool* m_deleted;
    bool m_fail;
};

class SchedulerFixture : public ::testing::Test {
protected:
    // Installing the instance routes the scheduler's log records to the temporary log; TearDown
    // removes it before m_debug is destroyed.
    void SetUp() override { CDebug::SetInstance(&m_debug); }
    void TearDown() override { CDebug::SetInstance(nullptr); }
    std::string LogText() const { return KorvaneTest::ReadFile(m_dir / "KorvaneServer.log"); }

    KorvaneTest::TempDir m_dir;
    // Declared after m_dir, whose path it writes to; m_start is likewise read only after m_clock
    // exists.
    CDebug m_debug{0x00050505, m_dir / "KorvaneServer.log"};
    KorvaneTest::ManualClock m_clock;
    const int64_t m_start = m_clock.Now();
};

TEST_F(SchedulerFixture, FirstRunFollowsPeriodOrFirstDelay) {
    // A repeating task first runs one period after it is added, or after firstDelay when one is
    // set (86400 with 21600 runs at 21600), and run-now also runs it once at once. A non-repeating
    // task with a delay waits that delay, and one run at once is not scheduled again. Period 0 is
    // never scheduled, and with run-now it does not even run.
    const struct {
        int32_t repeat, period, firstDelay;
        bool runNow;
        bool scheduled;
        int64_t firstRun;  // after start
        size_t immediateRuns;
    } cases[] = {
        {1, 300, 0, false, true, 300, 0},  {1, 86400, 21600, false, true, 21600, 0},
        {1, 3600, 0, true, true, 3600, 1}, {0, 60, 10, false, true, 10, 0},
        {0, 60, 0, true, false, 0, 1},     {1, 0, 0, false, false, 0, 0},
        {1, 0, 30, true, false, 0, 0},
    };
    for (const auto& c : cases) {
        CTimedExecute scheduler(m_clock);
        RecordingTask task;
        // Here the fourth argument is false and the task lives on the stack, so the scheduler must
        // not delete it.
        scheduler.AddTask(&task, c.repeat, c.period, false, c.runNow, c.firstDelay);
        const auto next = scheduler.NextRun(&task);
        EXPECT_EQ(next.has_value(), c.scheduled) << c.period << "/" << c.firstDelay;
        if (next) {
            EXPECT_EQ(*next - m_start, c.firstRun) << c.period << "/" << c.firstDelay;
        }
        EXPECT_EQ(task.runs.size(), c.immediateRuns) << c.period << "/" << c.firstDelay;
        scheduler.RemoveTask(&task, c.repeat, c.period);
    }
}

TEST_F(SchedulerFixture, OwnedTasksAreDeletedWhenTheyWillNotRunAgain) {
    CTimedExecute scheduler(m_clock);
    bool runNowDeleted = false, periodZeroDeleted = false, onceDeleted = false, repeatingDeleted = false;
    // The run-now task that does not repeat and the period-0 task are deleted inside AddTask; the
    // once-task with delay 5 lives until the pass that runs it.
    scheduler.AddTask(new RecordingTask(&runNowDeleted), 0, 5, true, true, 0);
    scheduler.AddTask(new RecordingTask(&periodZeroDeleted), 1, 0, true, false, 0);
    scheduler.AddTask(new RecordingTask(&onceDeleted), 0, 5, true, false, 5);
    {
        CTimedExecute other(m_clock);
        other.AddTask(new RecordingTask(&repeatingDeleted), 1, 5, true, false, 0);
        EXPECT_FALSE(repeatingDeleted);
    }
    EXPECT_TRUE(repeatingDeleted) << "the scheduler deletes what it still owns";
    EXPECT_TRUE(runNowDeleted);
    EXPECT_TRUE(periodZeroDeleted);
    EXPECT_FALSE(onceDeleted);
    m_clock.Advance(5);
    scheduler.RunLoop();
    EXPECT_TRUE(onceDeleted);
    EXPECT_EQ(scheduler.TaskCount(), 0);
    // With nothing scheduled, the wait is -1.
    EXPECT_EQ(scheduler.CurrentWait(), -1);
}

TEST_F(SchedulerFixture, PassesRunDueTasksInOrderAndReschedule) {
    CTimedExecute scheduler(m_clock);
    RecordingTask fast, slow;
    // fast is due at +5 and slow at +30, so a pass at the start runs neither and waits 5000 ms for
    // fast.
    scheduler.AddTask(&fast, 1, 5, false, false, 0);
    scheduler.AddTask(&slow, 1, 30, false, false, 0);
    scheduler.RunLoop();
    EXPECT_TRUE(fast.runs.empty());
    EXPECT_EQ(scheduler.CurrentWait(), 5000);

    m_clock.Advance(7);  // late: the task runs once with the pass's time
    scheduler.RunLoop();
    EXPECT_EQ(fast.runs, std::vector<int64_t>{m_start + 7});
    // The next run counts from the pass's time, 7 + 5 = 12, not from the missed time 5.
    EXPECT_EQ(*scheduler.NextRun(&fast), m_start + 12);
    EXPECT_EQ(scheduler.CurrentWait(), 5000);

    m_clock.Set(m_start + 30);
    // At +30 both are due: fast (due at 12) runs a second time and slow runs its first. Their next
    // runs are 35 and 60, so the wait is again 5000.
    scheduler.RunLoop();
    EXPECT_EQ(fast.runs.size(), 2u);
    EXPECT_EQ(slow.runs, std::vector<int64_t>{m_start + 30});
    EXPECT_EQ(scheduler.CurrentWait(), 5000);
}

// Takes the given number of seconds of the injected clock when it runs.
class SlowTask : public RecordingTask {
public:
    // Advances the shared clock inside its run, as a run that took that long would.
    SlowTask(KorvaneTest::ManualClock& clock, int64_t seconds) : m_clock(clock), m_seconds(seconds) {}
    int32_t Run(int64_t now) override {
        m_clock.Advance(m_seconds);
        return RecordingTask::Run(now);
    }

private:
    KorvaneTest::ManualClock& m_clock;
    int64_t m_seconds;
};

TEST_F(SchedulerFixture, WaitAfterASlowTaskCountsFromTheEndOfThePass) {
    const struct {
        int64_t taskSeconds;
        bool nextRunsInThisPass;
        int32_t wait;
    } cases[] = {{0, false, 5000}, {3, false, 2000}, {5, true, 5000}, {8, true, 2000}};
    for (const auto& c : cases) {
        m_clock.Set(m_start);
        CTimedExecute scheduler(m_clock);
        SlowTask slow(m_clock, c.taskSeconds);
        RecordingTask next;
        scheduler.AddTask(&slow, 1, 10, false, false, 0);
        scheduler.AddTask(&next, 1, 10, false, false, 15);
        m_clock.Set(m_start + 10);
        scheduler.RunLoop();
        EXPECT_EQ(slow.runs.size(), 1u) << c.taskSeconds;
        EXPECT_EQ(next.runs.size(), c.nextRunsInThisPass ? 1u : 0u) << c.taskSeconds;
        EXPECT_EQ(scheduler.CurrentWait(), c.wait) << c.taskSeconds;
    }
}

TEST_F(SchedulerFixture, FailingTaskIsLoggedAndKeepsItsSchedule) {
    CTimedExecute scheduler(m_clock);
    RecordingTask failing(nullptr, true);
    scheduler.AddTask(&failing, 1, 60, false, false, 0);
    m_clock.Advance(60);
    scheduler.RunLoop();
    EXPECT_EQ(failing.runs.size(), 1u);
    // The failure does not stop rescheduling: 60 + 60 = 120.
    EXPECT_EQ(*scheduler.NextRun(&failing), m_start + 120);
    EXPECT_NE(LogText().find("Severity: Warning\nSource: Agent Server\nGeneral\n"
                             "Details: RecordingTask::Run: failed on purpose\nError code: 17\n"
                             "Runnable: RecordingTask\nResolution: Operation was terminated\n"
                             "Location: CTimedExecute::RunEntry\n"),
              std::string::npos)
        << LogText();
    m_clock.Advance(60);
    scheduler.RunLoop();
    EXPECT_EQ(failing.runs.size(), 2u);
}

TEST_F(SchedulerFixture, RemoveTaskNeedsTheSamePeriod) {
    CTimedExecute scheduler(m_clock);
    RecordingTask task;
    scheduler.AddTask(&task, 1, 300, false, false, 0);
    // Neither a different period nor a different repeat matches the entry added with 1 and 300.
    scheduler.RemoveTask(&task, 1, 301);
    scheduler.RemoveTask(&task, 0, 300);
    EXPECT_EQ(scheduler.TaskCount(), 1);
    scheduler.RemoveTask(&task, 1, 300);
    EXPECT_EQ(scheduler.TaskCount(), 0);
}

TEST_F(SchedulerFixture, ClockSetBackOneHourMovesTheScheduleAhead) {
    CTimedExecute scheduler(m_clock);
    RecordingTask poll, archive;
    scheduler.AddTask(&poll, 1, 5, false, false, 0);
    scheduler.AddTask(&archive, 1, 86400, false, false, 21600);
    // Setting the clock back leaves poll, due at start + 5, 3605 seconds away; the logged 60
    // minutes is the 3600-second shift.
    m_clock.Advance(-3600);
    scheduler.RunLoop();
    EXPECT_TRUE(poll.runs.empty());
    EXPECT_EQ(scheduler.CurrentWait(), 5000);
    // 3605 seconds away: everything moves ahead by 3600, keeping the distances.
    EXPECT_EQ(*scheduler.NextRun(&poll), m_clock.Now() + 5);
    EXPECT_EQ(*scheduler.NextRun(&archive), m_start + 21600 - 3600);
    EXPECT_NE(
        LogText().find("Severity: Warning\nSource: Agent Server\n"
                       "Time to next scheduled server's task is too long. Server's system clock may have "
                       "been changed.\nComputed Wait: 60 minutes\n"
                       "Resolution: All scheduled server's tasks will be moved ahead 60 minutes.\n"
                       "Location: CTimedExecute::RunLoop\n"),
        std::string::npos)
        << LogText();
    // After the shift, poll runs every 5 seconds as before.
    m_clock.Advance(5);
    scheduler.RunLoop();
    EXPECT_EQ(poll.runs.size(), 1u);
    EXPECT_EQ(scheduler.CurrentWait(), 5000);
}

TEST_F(SchedulerFixture, GuardThreshold) {
    const struct {
        int32_t period;
        bool moved;
        int32_t wait;
    } cases[] = {{119, false, 119000}, {120, true, 5000}, {300, true, 5000}};
    for (const auto& c : cases) {
        CTimedExecute scheduler(m_clock);
        RecordingTask task;
        scheduler.AddTask(&task, 1, c.period, false, false, 0);
        scheduler.RunLoop();
        EXPECT_EQ(scheduler.CurrentWait(), c.wait) << c.period;
        EXPECT_EQ(*scheduler.NextRun(&task) - m_clock.Now(), c.moved ? 5 : c.period) << c.period;
    }
}

// Removes itself from the schedule when it runs: the schedule lock is not held.
class SelfRemovingTask : public RecordingTask {
public:
    explicit SelfRemovingTask(CTimedExecute& scheduler) : m_scheduler(scheduler) {}
    int32_t Run(int64_t now) override {
        // Removing itself inside its own run must return here, since the run is on this call
        // stack; afterwards no entry is left.
        m_scheduler.RemoveTask(this, 1, 10);
        return RecordingTask::Run(now);
    }

private:
    CTimedExecute& m_scheduler;
};

TEST_F(SchedulerFixture, TaskMayRemoveItself) {
    CTimedExecute scheduler(m_clock);
    SelfRemovingTask task(scheduler);
    scheduler.AddTask(&task, 1, 10, false, false, 0);
    m_clock.Advance(10);
    scheduler.RunLoop();
    EXPECT_EQ(task.runs.size(), 1u);
    EXPECT_EQ(scheduler.TaskCount(), 0);
}

TEST_F(SchedulerFixture, ThreadRunsDueTasksAndStopsOnRequest) {
    CTimedExecute scheduler(m_clock);
    RecordingTask task, nudge;
    scheduler.AddTask(&task, 1, 10, false, false, 0);
    scheduler.Start();
    m_clock.Advance(10);
    scheduler.AddTask(&nudge, 1, 100, false, false, 0);  // wakes the thread for a new pass
    EXPECT_TRUE(task.ran.Wait(-1));
    EXPECT_FALSE(scheduler.Stop(-1));
    EXPECT_FALSE(scheduler.IsRunning());
    EXPECT_EQ(scheduler.ExitCode(), 0);
}

}  // namespace

namespace {

// Blocks in its run until released; says when the run has begun and ended.
class BlockingTask : public Runnable {
public:
    int32_t Run(int64_t) override {
        started.set();
        release.Wait(-1);
        // order is shared with the remover thread, so comparing ended with the remover's number
        // shows which finished first.
        ended = ++order;
        return 0;
    }
    const char* Name() const override { return "BlockingTask"; }
    CEvent started{true, false};
    CEvent release{true, false};
    std::atomic<int> order{0};
    int ended = 0;
};

TEST_F(SchedulerFixture, RemoveTaskReturnsOnlyAfterTheRemovedTasksRunEnded) {
    CTimedExecute scheduler(m_clock);
    BlockingTask task;
    scheduler.AddTask(&task, 1, 60, false, false, 0);
    m_clock.Advance(60);
    // The pass runs on its own thread and blocks inside the task's run until release is set.
    std::thread pass([&] { scheduler.RunLoop(); });
    ASSERT_TRUE(task.started.Wait(20000));

    std::atomic<int> removed{0};
    std::thread remover([&] {
        scheduler.RemoveTask(&task, 1, 60);
        removed = ++task.order;
    });
    // The entry the run put back is gone at once; the remover then waits for the run.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (scheduler.TaskCount() != 0 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    EXPECT_EQ(scheduler.TaskCount(), 0);
    // The task is released only once the entry is gone, so RemoveTask has begun and must now wait
    // for this run to end.
    task.release.set();
    remover.join();
    pass.join();
    EXPECT_LT(task.ended, removed.load()) << "RemoveTask returned while its task was still running";
    EXPECT_FALSE(scheduler.NextRun(&task));
}

}  // namespace
