/*
 * Keeps the weekly instant-update task on the scheduler. Reschedule replaces the task's entry with
 * one due at the configured moment. After each run, AdjustSchedule moves the due time one
 * local-calendar week on and sets the period to that gap.
 */
#include "server/tasks/CInstantUpdateLauncher.h"

#include <algorithm>
#include <ctime>

#include "common/DiagnosticRecord.h"
#include "database/CDravenorDatabase.h"
#include "server/CTimedExecute.h"
#include "server/tasks/CProgramLauncher.h"

namespace KorvaneConsole {

namespace {

// The same local time of day seven days later.
int64_t SameTimeNextWeek(int64_t time) {
    const time_t from = static_cast<time_t>(time);
    struct tm local {};
    localtime_r(&from, &local);
    // Adding to tm_mday and letting mktime normalise handles month ends. tm_isdst -1 makes mktime
    // choose the offset in force then, so across a daylight-saving change the gap differs from
    // kWeek by the shift.
    local.tm_mday += 7;
    local.tm_isdst = -1;
    const time_t next = std::mktime(&local);
    // mktime returns -1 on failure; the fallback is a plain 604800-second week.
    return next == static_cast<time_t>(-1) ? time + CInstantUpdateLauncher::kWeek : static_cast<int64_t>(next);
}

}  // namespace

int32_t CInstantUpdateLauncher::Run(int64_t /*now*/) {
    AgentUpdateNow(false);
    return 0;
}

void CInstantUpdateLauncher::AdjustSchedule(int32_t& /*repeat*/, int32_t& period) {
    const int64_t due = m_nextUpdate.load();
    // 0: not scheduled, so the period is left as it is.
    if (due == 0) return;
    const int64_t next = SameTimeNextWeek(due);
    period = static_cast<int32_t>(next - due);
    m_nextUpdate = next;
    m_scheduledPeriod = period;
}

void CInstantUpdateLauncher::Reschedule(CTimedExecute& scheduler, int64_t now) {
    // Read before anything changes, so a failing read leaves the old entry and m_nextUpdate
    // untouched.
    const int64_t next = m_facade.GetAgentUpdateScheduleTime(now);
    // The old entry is removed under the period it holds, so the new entry replaces it rather than
    // adding a second one.
    if (const int32_t scheduled = m_scheduledPeriod.exchange(0); scheduled != 0)
        scheduler.RemoveTask(this, 1, scheduled);
    m_nextUpdate = next;
    if (next == 0) return;
    m_scheduledPeriod = kWeek;
    // The first run is next - now seconds away, and at least 1 when the moment has already passed;
    // for example, next 1000 s ahead gives a delay of 1000.
    scheduler.AddTask(this, 1, kWeek, false, false, static_cast<int32_t>(std::max<int64_t>(1, next - now)));
}

void CInstantUpdateLauncher::AgentUpdateNow(bool useStoredPath) {
    if (m_launcher.LaunchProgram("Quickel.exe", m_facade.AgentUpdateArguments(useStoredPath))) return;
    KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, "failed to launch instant updater process",
                                    "CDravenorDatabase::AgentUpdateNow");
}

}  // namespace KorvaneConsole
