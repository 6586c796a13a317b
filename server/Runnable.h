// Runnable: one task of the scheduler (CTimedExecute). The scheduler calls Run on its
// own thread with its current time; a repeating task may change its repeat flag and
// period just before it is rescheduled (AdjustSchedule), for instance to go from a first
// delay to its regular period.
//
// Thread-safety: the scheduler calls a task from its thread only; tasks never run
// concurrently with each other.
#pragma once

#include <cstdint>

namespace KorvaneConsole {

class Runnable {
public:
    virtual ~Runnable() = default;
    // Does the work. now: the scheduler's time in seconds since the epoch. The result is
    // ignored by the scheduler.
    virtual int32_t Run(int64_t now) = 0;
    // Called before a repeating task is rescheduled; repeat 1 means "run again after
    // period seconds". The default keeps both.
    virtual void AdjustSchedule(int32_t& /*repeat*/, int32_t& /*period*/) {}
    // The task's fixed name, used in log records.
    virtual const char* Name() const = 0;
};

}  // namespace KorvaneConsole
