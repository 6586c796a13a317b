/*
 * Reads the wall clock through std::time in whole seconds, behind one shared SystemClock.
 */
#include "server/SchedulerClock.h"

#include <ctime>

namespace KorvaneConsole {

int64_t SystemClock::Now() {
    return static_cast<int64_t>(std::time(nullptr));
}

SchedulerClock& SystemClock::Instance() {
    static SystemClock clock;
    return clock;
}

}  // namespace KorvaneConsole
