// IdleTask: a scheduler task that does nothing. Scheduled every second beside the tasks
// under test, it plays the server's poll, whose short period keeps the scheduler's
// clock-change guard from moving tasks that are due days ahead.
//
// Thread-safety: as Runnable.
#pragma once

#include "server/Runnable.h"

namespace KorvaneTest {

class IdleTask : public KorvaneConsole::Runnable {
public:
    int32_t Run(int64_t) override { return 0; }
    const char* Name() const override { return "IdleTask"; }
};

}  // namespace KorvaneTest
