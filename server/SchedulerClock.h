// SchedulerClock: where the scheduler reads the wall clock, in whole seconds since the
// epoch. The server uses SystemClock; tests inject a clock they move by hand, so that
// periods, first delays and the clock-change guard are checked without waiting.
//
// Thread-safety: Now may be called from any thread.
#pragma once

#include <cstdint>

namespace KorvaneConsole {

class SchedulerClock {
public:
    virtual ~SchedulerClock() = default;
    virtual int64_t Now() = 0;
};

class SystemClock : public SchedulerClock {
public:
    int64_t Now() override;
    // The process's wall clock.
    static SchedulerClock& Instance();
};

}  // namespace KorvaneConsole
