// ThreadGroup: the set of running threads an owner stops together (the session
// manager's workers). A thread joins when its body starts and leaves when it ends; the
// "empty" event is signalled exactly while no thread is in the group.
//
// WaitAll asks every member to stop and waits for the group to empty; members still
// running after the limit are abandoned (see AThread) and dropped from the group. An
// abandoned member is not deleted while it may still run: a self-deleting one deletes
// itself when it finally ends.
//
// Thread-safety: every operation may be called from any thread. The member map and the
// event live in a state block shared with the members (so a late member never touches a
// destroyed group); the map is guarded by the state's lock. OnThreadExit runs under that
// lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/Sync.h"

namespace KorvaneConsole {

class AThread;
class ThreadGroup;

struct ThreadGroupState {
    CMutex lock;
    std::map<int32_t, AThread*> members GUARDED_BY(lock);
    ThreadGroup* group GUARDED_BY(lock) = nullptr;  // null once the group is gone
    CEvent empty{true, true};
};

class ThreadGroup {
public:
    ThreadGroup();
    // WaitAll(5000).
    virtual ~ThreadGroup();
    ThreadGroup(const ThreadGroup&) = delete;
    ThreadGroup& operator=(const ThreadGroup&) = delete;

    // Requests a stop of every member; returns how many there are.
    int32_t RequestStopAll();
    // Stops the members and waits up to the limit for them to end, abandoning the rest.
    // Returns whether the caller was itself a member (it leaves the group then).
    bool WaitAll(int32_t milliseconds);
    int32_t Count();
    // Signalled exactly while the group is empty.
    CEvent& EmptyEvent() { return m_state->empty; }

    // Disposes of a member that ended: deletes a self-deleting one.
    virtual void OnThreadExit(AThread* thread);

private:
    friend class AThread;
    const std::shared_ptr<ThreadGroupState> m_state;
};

}  // namespace KorvaneConsole
