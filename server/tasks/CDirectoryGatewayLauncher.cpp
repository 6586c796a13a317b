#include "server/tasks/CDirectoryGatewayLauncher.h"

#include <limits>

#include "common/CConfiguration.h"
#include "common/DiagnosticRecord.h"
#include "server/CTimedExecute.h"
#include "server/tasks/CProgramLauncher.h"

namespace KorvaneConsole {

int32_t CDirectoryGatewayLauncher::Run(int64_t /*now*/) {
    Launch();
    return 0;
}

void CDirectoryGatewayLauncher::Launch() {
    if (m_configuration.InstallType() != "Domain") return;
    if (m_launcher.LaunchProgram("Rostrel.exe", "")) return;
    KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, "Failed to launch directory gateway process",
                                    "CDirectoryGatewayLauncher::Run");
}

void CDirectoryGatewayLauncher::AdjustSchedule(int32_t& repeat, int32_t& period) {
    const int32_t next = m_period.load();
    if (next <= 0) {
        repeat = 0;  // the rate went to 0 meanwhile: this run is the last
        m_scheduledPeriod = 0;
        return;
    }
    period = next;
    m_scheduledPeriod = next;
}

void CDirectoryGatewayLauncher::SetPeriod(int32_t days) {
    KorvaneCommon::MutexLock lock(m_setting);
    m_days = days;
    Apply();
}

void CDirectoryGatewayLauncher::Attach(CTimedExecute& scheduler) {
    KorvaneCommon::MutexLock lock(m_setting);
    m_scheduler = &scheduler;
    Apply();
}

void CDirectoryGatewayLauncher::Apply() {
    // A rate beyond what the scheduler's 32-bit period holds, or below 0, counts as none.
    const bool enabled = m_days > 0 && m_days <= std::numeric_limits<int32_t>::max() / kDay;
    m_period = enabled ? m_days * kDay : 0;
    if (!m_scheduler) return;
    const int32_t scheduled = m_scheduledPeriod.load();
    if (scheduled == 0 && enabled) {
        m_scheduledPeriod = m_period.load();
        m_scheduler->AddTask(this, 1, m_period.load(), false, false, kFirstDelay);
    } else if (scheduled != 0 && !enabled) {
        // A run adjusting the entry's period meanwhile puts it back under that period:
        // remove again with the period it holds now (the next adjustment drops it anyway).
        do {
            m_scheduler->RemoveTask(this, 1, m_scheduledPeriod.load());
        } while (m_scheduler->NextRun(this));
        m_scheduledPeriod = 0;
    }
}

}  // namespace KorvaneConsole
