// AClock: where every layer reads the wall clock, in whole seconds since 1970. Code that
// decides by the time (schedules, session lifetimes, heartbeats, deadlines) takes a clock
// so that a test can put its own in and move it by hand instead of waiting.
// CSystemClock is the process's real clock.
//
// Thread-safety: Now may be called from any thread; implementations must allow that.
#pragma once

#include <cstdint>

namespace KorvaneCommon {

class AClock {
public:
    virtual ~AClock() = default;
    virtual int64_t Now() = 0;
};

class CSystemClock : public AClock {
public:
    int64_t Now() override;
    // The process's wall clock (one object, never destroyed before process end).
    static AClock& Instance();
};

}  // namespace KorvaneCommon
