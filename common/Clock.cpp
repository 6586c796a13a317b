/*
 * Now reads std::time on each call; Instance hands out one function-local static clock.
 */
#include "common/Clock.h"

#include <ctime>

namespace KorvaneCommon {

int64_t CSystemClock::Now() { return static_cast<int64_t>(std::time(nullptr)); }

AClock& CSystemClock::Instance() {
    static CSystemClock clock;
    return clock;
}

}  // namespace KorvaneCommon
