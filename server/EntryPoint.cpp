#include "server/EntryPoint.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ARegistry.h"
#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/ProcessGuards.h"
#include "common/SehException.h"
#include "common/SystemCalls.h"
#include "database/CDatabaseWatchdog.h"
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

// A note for the administrator at start: a Warning to the log and a line on the console
// (the journal, under systemd).
void StartupNote(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    try {
        KorvaneCommon::CDebug::Instance().Log(KorvaneCommon::SeverityWarning, text, "main");
    } catch (const KorvaneCommon::CException&) {
    }
}

// Which configuration the server runs on: a missing or unreadable store silently means
// every default (another port, another install directory), so it is always said.
void ReportConfiguration() {
    const std::string path = ARegistry::StorePath();
    const int fd = KorvaneCommon::Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        KorvaneCommon::Sys().close(fd);
        StartupNote("Configuration read from " + path + ".");
    } else {
        StartupNote("Configuration file " + path + " could not be read (" + std::strerror(errno) +
                    "): the server runs on default settings.");
    }
}

void CheckPrivateKeyAccess(CConfiguration& configuration) {
    const std::string path = configuration.InstallPath() + "/privatekey";
    struct stat st {};
    if (KorvaneCommon::Sys().stat(path.c_str(), &st) == 0 && (st.st_mode & S_IROTH) != 0)
        StartupNote("The private key file " + path +
                    " can be read by every user: allow only the server's account (chmod 600).");
}

int GenerateKeys(CConfiguration& configuration) {
    const std::string install = configuration.InstallPath();
    try {
        InstallServerKeys(install + "/privatekey", install + "/publickey");
    } catch (const KorvaneCommon::CException& ex) {
        KorvaneCommon::DiagnosticRecord(KorvaneCommon::SeverityError, ex, "main").Log();
        // The key writer keeps no system error: find it again for the administrator.
        struct stat st {};
        int error = 0;
        std::string where = install;
        if (KorvaneCommon::Sys().stat(install.c_str(), &st) != 0)
            error = errno;
        else if (!S_ISDIR(st.st_mode))
            error = ENOTDIR;
        else if (::access(install.c_str(), W_OK) != 0)
            error = errno;
        for (const char* name : {"/privatekey", "/publickey"}) {
            if (error == 0 && KorvaneCommon::Sys().stat((install + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                error = EISDIR;
                where = install + name;
            }
        }
        std::fprintf(stderr, "The keys could not be written into %s: %s\n", where.c_str(),
                     error != 0 ? std::strerror(error) : ex.message().c_str());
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

    // The database calls of the server are bounded from the first one on.
    CDatabaseWatchdog::Instance().SetLimit(configuration.DatabaseTimeout());
    const bool serving = argc == 1 || (argc == 2 && std::strcmp(argv[1], "-exe") == 0);
    if (serving) {
        ReportConfiguration();
        CheckPrivateKeyAccess(configuration);
    }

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
