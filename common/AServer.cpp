/*
 * Terminate stops the server if needed, deletes an owned object, then ExitProcessNow flushes
 * output and exits immediately.
 */
#include "common/AServer.h"

#include <unistd.h>

#include <cstdio>

namespace KorvaneCommon {

void AServer::Terminate(int32_t exitCode) {
    if (!m_stopped) Stop(true);
    // The flag is copied first because the members are gone once the object is deleted.
    const bool owned = m_owned;
    if (owned) delete this;
    ExitProcessNow(exitCode);
}

void ExitProcessNow(int32_t exitCode) {
    std::fflush(stdout);
    std::fflush(stderr);
    // Only the low byte is passed on, so an exit code of -1 ends the process with status 255.
    _exit(exitCode & 0xFF);
}

}  // namespace KorvaneCommon
