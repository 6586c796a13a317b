// CStopEvent: the process-wide stop event. Signalling it asks the whole server to stop;
// the console loop and the service entry wait for it. It is a manual-reset event that is
// never reset, built on an eventfd so that the console can wait for it together with its
// input (poll), and so that SIGINT and SIGTERM can signal it from a signal handler.
//
// StopEvent() is the process's instance: created by StartServer (CreateStopEvent) and
// kept until the process ends (ExitServerProcess leaves it, as an abandoned thread may
// still signal it). InstallStopSignals makes SIGINT and SIGTERM signal it (or, before it
// exists, signal it as soon as it is created).
//
// Thread-safety: set, isSet and Wait may be called from any thread; set also from a
// signal handler.
#pragma once

#include <cstdint>

#include "common/Sync.h"

namespace KorvaneConsole {

class CStopEvent : public Waitable {
public:
    // Failure: CSyncException "CEvent::CEvent(): failed to create an event." (errno).
    CStopEvent();
    ~CStopEvent() override;
    CStopEvent(const CStopEvent&) = delete;
    CStopEvent& operator=(const CStopEvent&) = delete;

    bool Wait(int32_t milliseconds) override;
    void ReleaseObject() override { set(); }
    void set();
    bool isSet();
    // Readable once the event is signalled.
    int fd() const { return m_fd; }

private:
    const int m_fd;
};

// The process's stop event, or nullptr before StartServer created it.
CStopEvent* StopEvent();
// Creates the process's stop event if it does not exist yet.
CStopEvent& CreateStopEvent();
// Deletes the process's stop event.
void DeleteStopEvent();
// SIGINT and SIGTERM signal the stop event from now on.
void InstallStopSignals();

}  // namespace KorvaneConsole
