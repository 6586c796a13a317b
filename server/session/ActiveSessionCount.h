// ActiveSessionCount: the process-wide number of connections being served by workers.
// A worker increments it when it starts serving a connection and decrements it when it
// has finished; the agent query handler compares it with the server's busy threshold.
// ActiveSessionGuard does both around one connection.
//
// Thread-safety: every operation may be called from any thread; the count is guarded
// by its own mutex.
#pragma once

#include <cstdint>

namespace KorvaneConsole {

class ActiveSessionCount {
public:
    static void Increment();
    static void Decrement();
    static int32_t Get();
};

// Counts one connection for the guard's lifetime, unless Release() ended it earlier.
class ActiveSessionGuard {
public:
    ActiveSessionGuard() { ActiveSessionCount::Increment(); }
    ~ActiveSessionGuard() { Release(); }
    ActiveSessionGuard(const ActiveSessionGuard&) = delete;
    ActiveSessionGuard& operator=(const ActiveSessionGuard&) = delete;
    void Release() {
        if (m_counted) ActiveSessionCount::Decrement();
        m_counted = false;
    }

private:
    bool m_counted = true;
};

}  // namespace KorvaneConsole
