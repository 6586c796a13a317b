// CInstantUpdateLauncher: the weekly instant update of agents. Reschedule reads the
// configured weekday and time (InstantUpdateParameters) and puts the task on the
// scheduler for the next such moment, replacing its previous entry; the task then starts
// the instant updater Quickel.exe with "/Download" once a week. The week is counted in
// local wall-clock time: a week across a daylight-saving change is an hour shorter or
// longer, so the update stays at the configured time of day.
//
// AgentUpdateNow also serves the console's requests (notifications 10 and 11).
//
// Thread-safety: Reschedule and the scheduler's calls (Run, AdjustSchedule) run on the
// scheduler's thread, or on the starting thread before the scheduler starts; the times
// they share are atomics, and no lock of this object is held while the scheduler's lock
// is taken. AgentUpdateNow may be called from any thread.
#pragma once

#include <atomic>

#include "server/Runnable.h"

namespace KorvaneConsole {

class CDravenorDatabase;
class CProgramLauncher;
class CTimedExecute;

class CInstantUpdateLauncher : public Runnable {
public:
    static constexpr int32_t kWeek = 604800;  // seconds

    CInstantUpdateLauncher(CDravenorDatabase& facade, CProgramLauncher& launcher)
        : m_facade(facade), m_launcher(launcher) {}

    int32_t Run(int64_t now) override;
    void AdjustSchedule(int32_t& repeat, int32_t& period) override;
    const char* Name() const override { return "CInstantUpdateLauncher"; }

    // Reads the schedule and reschedules the task for it (none when instant updates are
    // off). An invalid schedule raises before anything changes: the previous entry stays.
    void Reschedule(CTimedExecute& scheduler, int64_t now);
    // Starts Quickel.exe with the stored Path (useStoredPath) or "/Download"; a failed
    // start is logged.
    void AgentUpdateNow(bool useStoredPath);

    // The time the task is due next; 0 when it is not scheduled.
    int64_t NextUpdate() const { return m_nextUpdate.load(); }

private:
    CDravenorDatabase& m_facade;
    CProgramLauncher& m_launcher;
    std::atomic<int64_t> m_nextUpdate{0};
    std::atomic<int32_t> m_scheduledPeriod{0};  // the period of the task's entry; 0: none
};

}  // namespace KorvaneConsole
