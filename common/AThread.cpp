#include "common/AThread.h"

#include <cerrno>
#include <system_error>

#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProcessGuards.h"
#include "common/SystemCalls.h"
#include "common/ThreadGroup.h"

namespace KorvaneConsole {

using KorvaneCommon::CDebug;
using KorvaneCommon::DiagnosticRecord;

namespace {

// Thrown by Exit to unwind the thread's stack to the start routine.
struct ThreadExitRequest {
    int32_t code;
};

int32_t CurrentThreadId() {
    return static_cast<int32_t>(KorvaneCommon::Sys().gettid());
}

void AddToGroup(const std::shared_ptr<ThreadGroupState>& state, int32_t id, AThread* thread) {
    CScopedLock lock(state->lock);
    if (state->members.empty()) state->empty.reset();
    state->members[id] = thread;
}

// True when the thread was a member: the group has then disposed of it.
bool RemoveFromGroup(const std::shared_ptr<ThreadGroupState>& state, int32_t id, AThread* thread) {
    CScopedLock lock(state->lock);
    const auto it = state->members.find(id);
    if (it == state->members.end() || it->second != thread) return false;
    state->members.erase(it);
    // Disposal happens before "empty" is set, so a group that waits for the event and then
    // goes away never has a member still inside OnThreadExit.
    if (state->group != nullptr)
        state->group->OnThreadExit(thread);
    else if (thread->selfDeleting())
        delete thread;
    if (state->members.empty()) state->empty.set();
    return true;
}

// An exception escaped a thread body: the process must end.
void ReportEscapedException() {
    try {
        DiagnosticRecord record(KorvaneCommon::SeverityFatalError, "software exception not properly handled",
                                "AThread::Execute");
        record.AddDetail("Resolution", KorvaneCommon::kResolutionRestart);
        record.Log();
    } catch (const CTerminationException&) {
        // The orderly stop has been requested; this thread just ends.
    } catch (...) {
        try {
            CDebug::Instance().Terminate(-1, "unlikely second software exception caught");
        } catch (...) {
        }
    }
}

}  // namespace

struct AThread::RunState {
    CEvent started{true, false};
    CEvent ended{true, false};
    std::atomic<int32_t> exitCode{-1};
    std::atomic<int32_t> threadId{0};
    std::thread::id id;  // written before started is set, constant after
};

AThread::~AThread() {
    Stop(2000);
}

void AThread::Start(ThreadGroup* group, bool selfDeleting) {
    if (IsRunning()) throw CThreadException("AThread::Start: _beginthreadex failed", EBUSY);
    m_group = group;
    m_groupState = group != nullptr ? group->m_state : nullptr;
    m_selfDeleting = selfDeleting;
    m_stopRequested.store(false);
    auto run = std::make_shared<RunState>();
    m_run = run;
    try {
        std::thread(StartRoutine, this, run).detach();
    } catch (const std::system_error& e) {
        m_run.reset();
        throw CThreadException("AThread::Start: _beginthreadex failed", e.code().value());
    }
    // Once Start returns, the thread knows its identity and is in its group. The object
    // itself may already be gone (a self-deleting thread that ended): use run only.
    run->started.Wait(-1);
}

void AThread::StartRoutine(AThread* self, std::shared_ptr<RunState> run) {
    run->id = std::this_thread::get_id();
    run->threadId.store(CurrentThreadId());
    KorvaneCommon::InstallAlternateSignalStack();
    if (self->m_groupState) AddToGroup(self->m_groupState, run->threadId.load(), self);
    run->started.set();

    int32_t code = -1;
    bool escaped = false;
    try {
        code = self->Execute();
    } catch (const ThreadExitRequest& request) {
        code = request.code;
    } catch (...) {
        escaped = true;
    }
    run->exitCode.store(escaped ? -1 : code);
    try {
        self->OnExit();  // may delete self
    } catch (...) {
        escaped = true;
    }
    if (escaped) {
        run->exitCode.store(-1);
        ReportEscapedException();
    }
    run->ended.set();
}

bool AThread::Stop(int32_t milliseconds) {
    const std::shared_ptr<RunState> run = m_run;
    if (!run) return false;
    if (run->id == std::this_thread::get_id()) return true;
    if (run->ended.isSet()) return false;
    RequestStop();
    // After the limit the thread is abandoned: it runs on detached.
    (void)run->ended.Wait(milliseconds);
    return false;
}

void AThread::RequestStop() {
    if (m_stopRequested.exchange(true)) return;
    OnStopRequested();
}

void AThread::Exit(int32_t code) {
    if (!IsCurrentThread()) throw CThreadException("AThread::Exit: not called on the thread itself", EPERM);
    throw ThreadExitRequest{code};
}

int32_t AThread::ExitCode() const {
    return m_run ? m_run->exitCode.load() : -1;
}

bool AThread::IsRunning() const {
    return m_run && !m_run->ended.isSet();
}

bool AThread::WaitForEnd(int32_t milliseconds) {
    const std::shared_ptr<RunState> run = m_run;
    return !run || run->ended.Wait(milliseconds);
}

int32_t AThread::ThreadId() const {
    return m_run ? m_run->threadId.load() : 0;
}

bool AThread::IsCurrentThread() const {
    return m_run && m_run->id == std::this_thread::get_id();
}

void AThread::OnExit() {
    if (m_groupState) {
        const std::shared_ptr<ThreadGroupState> state = m_groupState;
        const bool selfDeleting = m_selfDeleting;
        if (RemoveFromGroup(state, ThreadId(), this)) return;  // the group disposed of it
        // Dropped from the group while still running (abandoned, or it left in WaitAll).
        if (selfDeleting) delete this;
        return;
    }
    if (m_selfDeleting) delete this;
}

// ThreadGroup

ThreadGroup::ThreadGroup() : m_state(std::make_shared<ThreadGroupState>()) {
    m_state->group = this;
}

ThreadGroup::~ThreadGroup() {
    WaitAll(5000);
    CScopedLock lock(m_state->lock);
    m_state->group = nullptr;
}

int32_t ThreadGroup::RequestStopAll() {
    CScopedLock lock(m_state->lock);
    for (auto& [id, thread] : m_state->members) thread->RequestStop();
    return static_cast<int32_t>(m_state->members.size());
}

int32_t ThreadGroup::Count() {
    CScopedLock lock(m_state->lock);
    return static_cast<int32_t>(m_state->members.size());
}

bool ThreadGroup::WaitAll(int32_t milliseconds) {
    const int32_t self = CurrentThreadId();
    bool member = false;
    {
        CScopedLock lock(m_state->lock);
        member = m_state->members.count(self) != 0;
    }
    RequestStopAll();
    if (member) {
        // The caller leaves without being disposed of: it is still running this call.
        CScopedLock lock(m_state->lock);
        m_state->members.erase(self);
        if (m_state->members.empty()) m_state->empty.set();
    }
    if (m_state->empty.Wait(milliseconds)) return member;
    CScopedLock lock(m_state->lock);
    // Abandon the rest. They may still run, so they are not deleted here; a self-deleting
    // one deletes itself when it ends (it is no longer a member then).
    m_state->members.clear();
    m_state->empty.set();
    return member;
}

void ThreadGroup::OnThreadExit(AThread* thread) {
    if (thread->selfDeleting()) delete thread;
}

}  // namespace KorvaneConsole
