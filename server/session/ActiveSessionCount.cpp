/*
 * Keeps one process-wide count, each call locking a mutex for one update or read.
 */
#include "server/session/ActiveSessionCount.h"

#include "common/Sync.h"

namespace KorvaneConsole {
namespace {
// A function-local static is built on its first call, before any caller locks it.
CMutex& CountLock() {
    static CMutex lock;
    return lock;
}
int32_t g_activeSessions GUARDED_BY(CountLock()) = 0;
}  // namespace

void ActiveSessionCount::Increment() {
    CScopedLock lock(CountLock());
    ++g_activeSessions;
}

void ActiveSessionCount::Decrement() {
    CScopedLock lock(CountLock());
    --g_activeSessions;
}

int32_t ActiveSessionCount::Get() {
    CScopedLock lock(CountLock());
    return g_activeSessions;
}

}  // namespace KorvaneConsole
