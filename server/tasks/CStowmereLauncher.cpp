/*
 * Each run starts Stowmere.exe without arguments and logs a warning when the start fails.
 */
#include "server/tasks/CStowmereLauncher.h"

#include "common/DiagnosticRecord.h"
#include "server/tasks/CProgramLauncher.h"

namespace KorvaneConsole {

int32_t CStowmereLauncher::Run(int64_t /*now*/) {
    if (m_launcher.LaunchProgram("Stowmere.exe", "")) return 0;
    KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityWarning, "Failed to launch stowmere process",
                                    "CStowmereLauncher::Run");
    // The result is 0 on both paths.
    return 0;
}

}  // namespace KorvaneConsole
