// CStowmereLauncher: the periodic task that starts the event archiver Stowmere.exe
// (every StowmerePeriod seconds, first six hours after the start). A failed start is
// logged; the next period tries again.
//
// Thread-safety: run by the scheduler's thread only.
#pragma once

#include "server/Runnable.h"

namespace KorvaneConsole {

class CProgramLauncher;

class CStowmereLauncher : public Runnable {
public:
    static constexpr int32_t kFirstDelay = 21600;  // seconds

    explicit CStowmereLauncher(CProgramLauncher& launcher) : m_launcher(launcher) {}
    int32_t Run(int64_t now) override;
    const char* Name() const override { return "CStowmereLauncher"; }

private:
    CProgramLauncher& m_launcher;
};

}  // namespace KorvaneConsole
