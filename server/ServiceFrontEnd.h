// The service front end: the server run by systemd with the notify protocol (no
// command-line argument). Start pending, running, stop pending and stopped are reported
// as STATUS= texts with READY=1, STOPPING=1 and EXTEND_TIMEOUT_USEC= for the wait hints;
// the stop and shutdown controls arrive as SIGTERM (or SIGINT) and signal the stop event.
//
// Thread-safety: RunService runs on the main thread; ReportServiceStatus may be called
// from any thread.
#pragma once

#include <cstdint>

namespace KorvaneConsole {

enum ServiceState : int32_t {
    ServiceStopped = 1,
    ServiceStartPending = 2,
    ServiceStopPending = 3,
    ServiceRunning = 4
};

// The error code when the service manager's protocol is not available (no NOTIFY_SOCKET).
constexpr int32_t kDispatcherUnavailable = 1063;
constexpr int32_t kServiceWaitHint = 20000;  // milliseconds

// Sends one status report; false when it could not be delivered.
bool ReportServiceStatus(int32_t state, int32_t exitCode, int32_t specificError, int32_t waitHintMs);
// Runs the service; returns the process exit code when it does not end the process.
int32_t RunService();

}  // namespace KorvaneConsole
