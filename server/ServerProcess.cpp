/*
 * Builds and starts the server object, turns any startup exception into a status and a
 * service-specific error, and ends the process. Main sets the service flag, the log object and
 * optionally a components factory before other threads start, and StartServer reads that factory
 * when it has to create the server. A failed start prints a short reason to stderr, logs an Error
 * record, maps the exception and deletes the server. ExitServerProcess reports the stop to systemd
 * only when the flag is set, then ends the process while the stop event and the log object stay
 * allocated.
 */
#include "server/ServerProcess.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/CConfiguration.h"
#include "common/CDebug.h"
#include "common/DiagnosticRecord.h"
#include "common/Exceptions.h"
#include "common/SehException.h"
#include "common/SocketExceptions.h"
#include "common/SystemCalls.h"
#include "database/DatabaseExceptions.h"
#include "server/CServer.h"
#include "server/CStopEvent.h"
#include "server/ServiceFrontEnd.h"

namespace KorvaneConsole {

using KorvaneCommon::CDebug;
using KorvaneCommon::CException;
using KorvaneCommon::DiagnosticRecord;

namespace {
// Atomic because ReportServiceStatus paths may read it from threads other than the one that set
// it.
std::atomic<bool> g_serviceFlag{false};
// Keeps the log object alive; CDebug::Instance only holds a raw pointer to it.
std::unique_ptr<CDebug> g_logObject;
// Empty means CreateServerComponents is used.
std::function<std::unique_ptr<ServerComponents>()> g_componentsFactory;
}  // namespace

void SetServiceFlag(bool service) {
    g_serviceFlag.store(service);
}
bool ServiceFlag() {
    return g_serviceFlag.load();
}

void SetLogObject(std::unique_ptr<CDebug> log) {
    // The instance pointer moves to the new object before the assignment frees the previous one,
    // so a logger never sees a destroyed object.
    CDebug::SetInstance(log.get());
    g_logObject = std::move(log);
}

void SetServerComponentsFactory(std::function<std::unique_ptr<ServerComponents>()> factory) {
    g_componentsFactory = std::move(factory);
}

int32_t StartupFailureStatus(std::exception_ptr failure, int32_t& specificError) {
    // First matching row wins.
    try {
        std::rethrow_exception(failure);
    } catch (const CDatabaseConnectException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        return 1065;
    } catch (const CDatabaseQueryExecuteException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        specificError = 10;
        return kServiceSpecificError;
    } catch (const CDatabaseException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        specificError = 11;
        return kServiceSpecificError;
    } catch (const CRegistryException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        return ex.errorCode();
    } catch (const CSyncException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        return ex.errorCode();
    } catch (const KorvaneCommon::CSeccomException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        // A seccomp error code of 5 gives specific error 20 and any other gives 21, both with
        // status 1066.
        specificError = ex.errorCode() == 5 ? 20 : 21;
        return kServiceSpecificError;
    } catch (const KorvaneCommon::CSocketInitException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        specificError = 2136;
        return kServiceSpecificError;
    } catch (const std::bad_alloc&) {
        DiagnosticRecord(KorvaneCommon::SeverityError, "Out of memory", "StartServer").Log();
        // Status 8 with no specific error set.
        return 8;
    } catch (const SehException& ex) {
        DiagnosticRecord record(KorvaneCommon::SeverityError, "Unknown software exception", "StartServer");
        record.AddSehDetails(ex);
        record.Log();
        // The structured exception's code becomes the specific error.
        specificError = static_cast<int32_t>(ex.code);
        return kServiceSpecificError;
    } catch (const KorvaneCommon::CFileOpenException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        specificError = 30;
        // Unlike the other rows, this returns status 2 but still sets specific error 30.
        return 2;
    } catch (const CException& ex) {
        DiagnosticRecord(KorvaneCommon::SeverityError, ex, "StartServer").Log();
        specificError = 2;
        return kServiceSpecificError;
    } catch (...) {
        DiagnosticRecord(KorvaneCommon::SeverityError, "Unknown exception caught", "StartServer").Log();
        specificError = 1;
        return kServiceSpecificError;
    }
}

namespace {
// What went wrong, for the console (the status numbers alone say little): the exception's
// category and message, and for a key file that cannot be opened the file and the system's
// reason.
void PrintStartupFailure(std::exception_ptr failure) {
    std::string text;
    try {
        std::rethrow_exception(failure);
    } catch (const KorvaneCommon::CFileOpenException& ex) {
        // The privatekey file is opened again only to learn the system's reason; if it now opens,
        // no reason line is added.
        const std::string path = CConfiguration::Instance().InstallPath() + "/privatekey";
        const int fd = KorvaneCommon::Sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
        const int error = fd < 0 ? errno : 0;
        if (fd >= 0) KorvaneCommon::Sys().close(fd);
        text = std::string(ex.category()) + ": " + ex.message() +
               (error != 0 ? "\n" + path + ": " + std::strerror(error) : "");
    } catch (const CException& ex) {
        text = std::string(ex.category()) + ": " + ex.message();
    } catch (const std::exception& ex) {
        text = ex.what();
    } catch (...) {
        text = "unknown exception";
    }
    std::fprintf(stderr, "The server could not start. %s\n", text.c_str());
}
}  // namespace

int32_t StartServer(int32_t& specificError) {
    // Stays 1066 when the mapping itself throws, with specificError left as the caller passed it.
    int32_t status = kServiceSpecificError;
    CServer* server = nullptr;
    try {
        CreateStopEvent();
        server = CServer::Instance();
        // An existing instance is reused; otherwise a test factory, if set, supplies the
        // components.
        if (server == nullptr)
            server = new CServer(g_componentsFactory ? g_componentsFactory() : CreateServerComponents());
        status = server->Start();
        // The log object learns of the server only once it has started.
        if (status == 0) CDebug::Instance().SetServer(server);
    } catch (...) {
        // Printed before mapping, so the console still gets a reason if logging the record fails.
        PrintStartupFailure(std::current_exception());
        try {
            status = StartupFailureStatus(std::current_exception(), specificError);
        } catch (...) {
            // Logging the failure failed too; the status stays the generic one.
        }
    }
    // Deletes whatever instance CServer reports, created here or before, so a failed start leaves
    // none behind.
    if (status != 0 && CServer::Instance() != nullptr) delete CServer::Instance();
    return status;
}

void ExitServerProcess(int32_t exitCode) {
    // The stop event and the log object stay until the process is gone: a thread that
    // was abandoned at its stop limit may still log or ask for a stop in these last
    // moments, and must not find them freed (or find a reused descriptor).
    std::fflush(stdout);
    // RunService clears the flag after reporting a failed start itself, so the stopped state is
    // not sent twice.
    if (ServiceFlag()) ReportServiceStatus(ServiceStopped, exitCode, 0, 0);
    KorvaneCommon::ExitProcessNow(exitCode);
}

}  // namespace KorvaneConsole
