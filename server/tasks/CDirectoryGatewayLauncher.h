// CDirectoryGatewayLauncher: starts the directory gateway Rostrel.exe, which
// synchronises the directory's groups, on installations of InstallType "Domain": on the
// console's request (notification 17) and as a periodic task whose period follows the
// preference OSGroupRefreshRate (days). When the preference is read (SetPeriod) the task
// is added (first run after 7200 s) if it was not scheduled and the rate is not 0, removed
// if the rate became 0, and otherwise takes the new period at its next run.
//
// Thread-safety: SetPeriod and Attach may be called from any thread (the preferences are
// read by session threads too) and are serialised by m_setting, which is never taken on
// the scheduler's thread while the scheduler holds its lock. The periods that
// AdjustSchedule reads and writes under the scheduler's lock are atomics.
#pragma once

#include <atomic>

#include "common/ThreadAnnotations.h"
#include "server/Runnable.h"

namespace KorvaneConsole {

class CConfiguration;
class CProgramLauncher;
class CTimedExecute;

class CDirectoryGatewayLauncher : public Runnable {
public:
    static constexpr int32_t kFirstDelay = 7200;  // seconds
    static constexpr int32_t kDay = 86400;        // seconds

    CDirectoryGatewayLauncher(CProgramLauncher& launcher, CConfiguration& configuration)
        : m_launcher(launcher), m_configuration(configuration) {}

    int32_t Run(int64_t now) override;
    void AdjustSchedule(int32_t& repeat, int32_t& period) override;
    const char* Name() const override { return "CDirectoryGatewayLauncher"; }

    // Starts Rostrel.exe when the InstallType setting is exactly "Domain"; a failed start
    // is logged.
    void Launch();
    // OSGroupRefreshRate was read (days; 0: no synchronisation).
    void SetPeriod(int32_t days);
    // The scheduler the task goes on; a rate read before is applied now.
    void Attach(CTimedExecute& scheduler);

private:
    // Puts the task on the scheduler, or takes it off, for the current rate.
    void Apply() REQUIRES(m_setting);

    CProgramLauncher& m_launcher;
    CConfiguration& m_configuration;

    KorvaneCommon::Mutex m_setting;
    CTimedExecute* m_scheduler GUARDED_BY(m_setting) = nullptr;
    int32_t m_days GUARDED_BY(m_setting) = 0;
    // The period the task continues with after its next run; 0 ends it.
    std::atomic<int32_t> m_period{0};
    // The period of the task's entry on the scheduler; 0 when it has none.
    std::atomic<int32_t> m_scheduledPeriod{0};
};

}  // namespace KorvaneConsole
