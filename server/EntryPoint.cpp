#include "server/EntryPoint.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProcessGuards.h"
#include "common/SehException.h"
#include "common/SystemCalls.h"
#include "server/CStopEvent.h"
#include "server/ConsoleFrontEnd.h"
#include "server/ServerKeys.h"
#include "server/ServerProcess.h"
#include "server/ServiceFrontEnd.h"
#include "server/ServiceInstaller.h"

namespace KorvaneConsole {

namespace {

constexpr const char* kUsage =
    "usage: Dravenor [options]\n\t-exe         run the server as executable.\n\t-keys        generate new "
    "private "
    "and public keys.\n\t-install     install the server service.\n\t-uninstall   uninstall the server "
    "service.";

constexpr const char* kInstalled =
    "Service install completed successfully.\nWarning: this may not be a complete install!\nYou may want to, "
    "prior to "
    "running the service:\n* change service properties\n* make sure registry entries exist\n* create ODBC "
    "DSN\n* "
    "create keys\nPlease consult the documentation or run the install program.\n";

// The log object: InstallPath/logs/KorvaneServer.log with the configured policy. The logs
// directory is created when missing, so that a fresh install does not lose its log.
void CreateLog(CConfiguration& configuration) {
    uint32_t policy = KorvaneCommon::CDebug::kDefaultPolicy;
    try {
        policy = configuration.ErrorPolicy();
    } catch (const CRegistryException&) {
    }
    const std::string logs = configuration.InstallPath() + "/logs";
    if (KorvaneCommon::Sys().mkdir(logs.c_str(), 0755) != 0 && errno != EEXIST) {
        // Logging stays best effort: entries that cannot be written are dropped.
    }
    const std::string path = logs + "/KorvaneServer.log";
    SetLogObject(CreateLogObject(policy, path));
    KorvaneCommon::InstallFatalSignalHandlers(path, policy);
}

int GenerateKeys(CConfiguration& configuration) {
    const std::string install = configuration.InstallPath();
    try {
        InstallServerKeys(install + "/privatekey", install + "/publickey");
    } catch (const KorvaneCommon::CException& ex) {
        KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityError, ex, "main").Log();
        return -1;
    }
    return 0;
}

}  // namespace

int DravenorMain(int argc, char** argv) {
    KorvaneCommon::InstallAllocationFailureHandler();
    // A peer that went away must never end the process.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, nullptr);

    CConfiguration& configuration = CConfiguration::Instance();
    CreateLog(configuration);
    InitializeSymbolHandler(configuration.InstallPath());
    InstallStopSignals();

    if (argc == 1) return RunService();
    if (argc == 2) {
        const char* option = argv[1];
        if (std::strcmp(option, "-exe") == 0) RunConsole();
        if (std::strcmp(option, "-keys") == 0) return GenerateKeys(configuration);
        if (std::strcmp(option, "-install") == 0) {
            if (InstallService()) std::fputs(kInstalled, stdout);
            return 0;
        }
        if (std::strcmp(option, "-uninstall") == 0) {
            if (UninstallService()) std::fputs("Service uninstall completed successfully.\n", stdout);
            return 0;
        }
    }
    std::printf("%s\n", kUsage);
    return 0;
}

}  // namespace KorvaneConsole
