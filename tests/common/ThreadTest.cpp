/*
 * Tests the AThread life cycle: starting, requesting and waiting for a stop, exiting early,
 * running again, deleting itself, and how ThreadGroup stops, waits for and abandons its members.
 * Subclasses put their work in Execute, wake on a stop request in OnStopRequested, and add
 * end-of-thread work in OnExit. The tests synchronise with CEvent objects through Wait, set, reset
 * and isSet. The last tests check that an exception escaping Execute is logged as a fatal error,
 * and that it then stops the installed server or, with no server, ends the process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "common/AThread.h"
#include "common/CDebug.h"
#include "common/Exceptions.h"
#include "common/ThreadGroup.h"
#include "tests/support/TempDir.h"

using namespace KorvaneConsole;
using KorvaneCommon::CDebug;

namespace {

// A thread that works until asked to stop, waking from its wait when the request comes.
class StoppableThread : public AThread {
public:
    // The optional counter is raised in the destructor, so a test can see when a thread that
    // deletes itself was deleted.
    explicit StoppableThread(std::atomic<int>* deletions = nullptr) : m_deletions(deletions) {}
    ~StoppableThread() override {
        // Stop ends the thread before the members it uses are destroyed.
        Stop(2000);
        if (m_deletions) ++*m_deletions;
    }
    std::atomic<int> stopRequests{0};
    CEvent running{true, false};

protected:
    // running tells the test that Execute has begun. The flag is checked again after each wake, so
    // the loop ends only on a real stop request. The return value 7 becomes ExitCode().
    int32_t Execute() override {
        running.set();
        while (!IsStopRequested()) m_wake.Wait(-1);
        return 7;
    }
    // Setting m_wake is what makes Execute's wait return after a stop request.
    void OnStopRequested() override {
        ++stopRequests;
        m_wake.set();
    }

private:
    CEvent m_wake{true, false};
    std::atomic<int>* m_deletions;
};

TEST(AThreadStop, NeverStartedThreadIsNotStopped) {
    StoppableThread thread;
    // Stop on a thread that never started returns false and never calls OnStopRequested.
    EXPECT_FALSE(thread.Stop(1000));
    EXPECT_EQ(thread.stopRequests.load(), 0);
    EXPECT_FALSE(thread.IsRunning());
}

TEST(AThreadStop, StopFromOutsideEndsTheThreadOnce) {
    StoppableThread thread;
    thread.Start();
    ASSERT_TRUE(thread.running.Wait(-1));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_NE(thread.ThreadId(), 0);
    EXPECT_FALSE(thread.Stop(-1));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.ExitCode(), 7);
    // The thread has already ended and had its request, so this second request must not reach
    // OnStopRequested.
    thread.RequestStop();
    EXPECT_EQ(thread.stopRequests.load(), 1) << "a second request must not call OnStopRequested again";

    // The object can run again after its thread ended.
    thread.running.reset();
    thread.Start();
    ASSERT_TRUE(thread.running.Wait(-1));
    EXPECT_FALSE(thread.Stop(-1));
    // The count reaches 2 because each run accepts its own stop request.
    EXPECT_EQ(thread.stopRequests.load(), 2);
}

// Calls Stop, Exit or nothing on itself, as the test says.
class SelfStoppingThread : public AThread {
public:
    enum Action { StopSelf, ExitSelf };
    explicit SelfStoppingThread(Action action) : m_action(action) {}
    ~SelfStoppingThread() override { Stop(2000); }
    std::atomic<int> stopResult{-1};
    std::atomic<bool> exitRan{false};
    std::atomic<bool> afterExit{false};

protected:
    // Stop called from the thread itself returns true without waiting for itself and without
    // requesting a stop, so Execute returns 3, not 99.
    int32_t Execute() override {
        if (m_action == StopSelf) {
            stopResult = Stop(5000) ? 1 : 0;
            return IsStopRequested() ? 99 : 3;
        }
        // The test expects exit code 42, so Exit ends the thread here without returning.
        Exit(42);
    }
    // Runs at the thread's end both after a normal return and after Exit; the base class's work is
    // kept.
    void OnExit() override {
        exitRan = true;
        AThread::OnExit();
    }

private:
    Action m_action;
};

TEST(AThreadStop, StopOnItselfNeitherWaitsNorRequests) {
    SelfStoppingThread thread(SelfStoppingThread::StopSelf);
    thread.Start();
    ASSERT_TRUE(thread.WaitForEnd(-1));
    EXPECT_EQ(thread.stopResult.load(), 1);
    EXPECT_EQ(thread.ExitCode(), 3) << "Stop on itself must not request a stop";
    EXPECT_TRUE(thread.exitRan.load());
}

TEST(AThreadStop, ExitEndsTheThreadWithItsCode) {
    SelfStoppingThread thread(SelfStoppingThread::ExitSelf);
    thread.Start();
    ASSERT_TRUE(thread.WaitForEnd(-1));
    EXPECT_EQ(thread.ExitCode(), 42);
    EXPECT_TRUE(thread.exitRan.load());
    try {
        thread.Exit(1);
        FAIL() << "Exit from another thread returned";
    } catch (const CThreadException& ex) {
        EXPECT_STREQ(ex.category(), "Threading");
    }
}

TEST(AThreadStop, StartWhileRunningFails) {
    StoppableThread thread;
    thread.Start();
    try {
        thread.Start();
        FAIL() << "second start";
    } catch (const CThreadException& ex) {
        EXPECT_EQ(ex.message(), "AThread::Start: _beginthreadex failed");
    }
    thread.Stop(-1);
}

// Ignores stop requests until the test lets it go.
class StubbornThread : public AThread {
public:
    // The events belong to the test, so the test can release the thread and learn of its deletion
    // without touching an object that may already be gone.
    StubbornThread(CEvent& release, CEvent& deleted) : m_release(release), m_deleted(deleted) {}
    ~StubbornThread() override { m_deleted.set(); }

protected:
    int32_t Execute() override {
        m_release.Wait(-1);
        return 0;
    }

private:
    CEvent& m_release;
    CEvent& m_deleted;
};

TEST(AThreadLifetime, SelfDeletingThreadsAreDeletedWithOrWithoutGroup) {
    {
        // Nothing may touch a lone self-deleting thread once it could end: it is let go
        // through an event the test owns.
        CEvent release(true, false), deleted(true, false);
        (new StubbornThread(release, deleted))->Start(nullptr, true);
        release.set();
        EXPECT_TRUE(deleted.Wait(-1));
    }
    std::atomic<int> deletions{0};
    ThreadGroup group;
    auto* member = new StoppableThread(&deletions);
    member->Start(&group, true);
    EXPECT_EQ(group.Count(), 1);
    EXPECT_FALSE(group.EmptyEvent().isSet());
    // WaitAll stops the members and waits for them. It returns whether the caller was a member,
    // and the test's own thread is not one.
    EXPECT_FALSE(group.WaitAll(-1));
    EXPECT_TRUE(group.EmptyEvent().isSet());
    EXPECT_EQ(group.Count(), 0);
    EXPECT_EQ(deletions.load(), 1);  // the group deletes its member before it signals "empty"
}

TEST(ThreadGroupWait, ThreadThatNeverEndsIsAbandonedAfterTheLimit) {
    CEvent release(true, false), deleted(true, false);
    std::atomic<int> deletions{0};
    {
        ThreadGroup group;
        auto* stubborn = new StubbornThread(release, deleted);
        auto* polite = new StoppableThread(&deletions);
        stubborn->Start(&group, true);
        polite->Start(&group, true);
        // The group asks both members to stop and reports 2; only the StoppableThread reacts.
        EXPECT_EQ(group.RequestStopAll(), 2);
        // After 50 ms the StubbornThread is still running, so it is dropped from the group instead
        // of being waited for.
        EXPECT_FALSE(group.WaitAll(50));
        EXPECT_TRUE(group.EmptyEvent().isSet());
        EXPECT_EQ(group.Count(), 0);
        EXPECT_FALSE(deleted.isSet()) << "an abandoned thread that still runs must not be deleted";
    }
    // Once it finally ends, the abandoned self-deleting thread disposes of itself.
    release.set();
    EXPECT_TRUE(deleted.Wait(-1));
    // On a loaded machine the polite thread may have missed the limit as well and been
    // abandoned; it then deletes itself when it ends, which may be later still.
    while (deletions.load() < 1) std::this_thread::yield();
    EXPECT_EQ(deletions.load(), 1);
}

// Runs WaitAll on its own group from inside it.
class GroupStopper : public AThread {
public:
    explicit GroupStopper(ThreadGroup& group) : m_group(group) {}
    std::atomic<int> wasMember{-1};

protected:
    int32_t Execute() override {
        // A member calling WaitAll leaves the group first, so it does not wait for itself; WaitAll
        // still stops the other member.
        wasMember = m_group.WaitAll(-1) ? 1 : 0;
        return 0;
    }

private:
    ThreadGroup& m_group;
};

TEST(ThreadGroupWait, MemberCallingWaitAllLeavesTheGroup) {
    ThreadGroup group;
    StoppableThread other;
    other.Start(&group);
    GroupStopper stopper(group);
    stopper.Start(&group);
    ASSERT_TRUE(stopper.WaitForEnd(-1));
    EXPECT_EQ(stopper.wasMember.load(), 1);
    EXPECT_TRUE(other.WaitForEnd(-1));
    EXPECT_EQ(group.Count(), 0);
}

class ThrowingThread : public AThread {
public:
    ~ThrowingThread() override { Stop(2000); }

protected:
    int32_t Execute() override { throw std::runtime_error("escaped"); }
};

class RecordingServer : public KorvaneCommon::AServer {
public:
    // RequestStop only records the request in an event, so the test can see that the server was
    // asked to stop.
    RecordingServer() : AServer(false) {}
    void RequestStop() override { stopRequested.set(); }
    CEvent stopRequested{true, false};
};

TEST(AThreadFailure, EscapingExceptionIsAFatalErrorThatStopsTheServer) {
    KorvaneTest::TempDir dir;
    CDebug debug(0x00050505, dir / "KorvaneServer.log");
    // Errors are logged through the installed instance, which also knows the server to stop.
    CDebug::SetInstance(&debug);
    RecordingServer server;
    debug.SetServer(&server);
    ThrowingThread thread;
    thread.Start();
    ASSERT_TRUE(thread.WaitForEnd(-1));
    // The thread whose exception escaped ends with exit code -1, and the server takes the same
    // code.
    EXPECT_EQ(thread.ExitCode(), -1);
    EXPECT_TRUE(server.stopRequested.isSet());
    EXPECT_TRUE(server.terminating());
    EXPECT_EQ(server.exitCode(), -1);
    const std::string log = KorvaneTest::ReadFile(dir / "KorvaneServer.log");
    EXPECT_NE(
        log.find("Severity: Fatal Error\nSource: Agent Server\nsoftware exception not properly handled\n"
                 "Resolution: Process will terminate and be restarted\nLocation: AThread::Execute\n"),
        std::string::npos)
        << log;
    // debug is a local, so the instance is cleared before it goes out of scope.
    CDebug::SetInstance(nullptr);
}

// _exit(0) would give status 0 if the thread ended quietly. Status 255 is the low byte of the -1
// exit that the escaping exception causes.
TEST(AThreadFailureDeathTest, EscapingExceptionWithoutServerEndsTheProcess) {
    KorvaneTest::TempDir dir;
    const std::string path = dir / "KorvaneServer.log";
    EXPECT_EXIT(
        {
            CDebug debug(0x00050505, path);
            CDebug::SetInstance(&debug);
            ThrowingThread thread;
            thread.Start();
            thread.WaitForEnd(-1);
            _exit(0);
        },
        ::testing::ExitedWithCode(255), "");
    // The child wrote the log before it ended, so the parent can read it here.
    EXPECT_NE(KorvaneTest::ReadFile(path).find("software exception not properly handled"), std::string::npos);
}

}  // namespace
