// The process level of the server: StartServer builds and starts the server object,
// ExitServerProcess ends the process, and the mapping of startup failures to a status
// and a service-specific error lives in one place (StartupFailureStatus).
//
// Thread-safety: StartServer and ExitServerProcess run on the main thread (or the
// thread that waited for the stop); the service flag and the log object are set by main
// before other threads start.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "server/ServerComponents.h"

namespace KorvaneCommon {
class CDebug;
}

namespace KorvaneConsole {

// The status that means "see the service-specific error".
constexpr int32_t kServiceSpecificError = 1066;

// Creates the stop event and the server, and starts it. 0 on success, else a status;
// specificError receives the service-specific error where the failure has one.
int32_t StartServer(int32_t& specificError);
// Maps a failure of the start to its status and specific error (after logging it as an
// Error record with source "StartServer").
int32_t StartupFailureStatus(std::exception_ptr failure, int32_t& specificError);

// Reports a service stopped and ends the process with the exit code. The stop event and
// the log object are left to the process end (abandoned threads may still use them).
[[noreturn]] void ExitServerProcess(int32_t exitCode);

// True while running under the service manager.
void SetServiceFlag(bool service);
bool ServiceFlag();

// Installs the process's log object (owned from now on).
void SetLogObject(std::unique_ptr<KorvaneCommon::CDebug> log);

// Replaces the source of the server's components (tests); nullptr restores the default.
void SetServerComponentsFactory(std::function<std::unique_ptr<ServerComponents>()> factory);

}  // namespace KorvaneConsole
