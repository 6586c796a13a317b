#include "server/ServiceFrontEnd.h"

#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/CDebug.h"
#include "server/CServer.h"
#include "server/CStopEvent.h"
#include "server/ServerProcess.h"

namespace KorvaneConsole {

using KorvaneCommon::CDebug;

bool ReportServiceStatus(int32_t state, int32_t exitCode, int32_t specificError, int32_t waitHintMs) {
    std::string message;
    const std::string extend =
        waitHintMs > 0 ? "\nEXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<int64_t>(waitHintMs) * 1000)
                       : "";
    switch (state) {
        case ServiceStartPending:
            message = "STATUS=Starting" + extend;
            break;
        case ServiceRunning:
            message = "READY=1\nSTATUS=Running";
            break;
        case ServiceStopPending:
            message = "STOPPING=1\nSTATUS=Stopping" + extend;
            break;
        case ServiceStopped:
            // The exit code is passed whole here; the shell sees it modulo 256.
            message = "STATUS=Stopped. exit code=" + std::to_string(exitCode) +
                      " specificError=" + std::to_string(specificError) +
                      "\nEXIT_STATUS=" + std::to_string(exitCode & 0xFF);
            break;
        default:
            return false;
    }
    return sd_notify(0, message.c_str()) > 0;
}

int32_t RunService() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') {
        CDebug::Instance().Log(KorvaneCommon::SeverityError, "main: StartServiceCtrlDispatcher failed", "");
        return kDispatcherUnavailable;
    }
    SetServiceFlag(true);
    // The control handler: SIGTERM and SIGINT signal the stop event (main installed it).
    if (!ReportServiceStatus(ServiceStartPending, 0, 0, kServiceWaitHint)) return 0;

    int32_t specificError = 0;
    const int32_t status = StartServer(specificError);
    if (status != 0) {
        char text[128];
        std::snprintf(text, sizeof text, "ServiceMain: the server did not start. status=%d specificError=%d",
                      status, specificError);
        CDebug::Instance().Log(KorvaneCommon::SeverityError, text, "");
        ReportServiceStatus(ServiceStopped, status, specificError, 0);
        SetServiceFlag(false);  // reported already
        ExitServerProcess(status);
    }
    CServer* server = CServer::Instance();
    if (ReportServiceStatus(ServiceRunning, 0, 0, 0)) {
        StopEvent()->Wait(-1);
    } else {
        // The server runs, but the service manager cannot be told so. Returning from here
        // would end the process under the running threads: stop in order instead.
        CDebug::Instance().Log(KorvaneCommon::SeverityError,
                               "ServiceMain: the running state could not be reported; the server stops.", "");
    }
    ReportServiceStatus(ServiceStopPending, 0, 0, kServiceWaitHint);
    server->Stop(server->restartRequested());
    server->Terminate(server->exitCode());
    KorvaneCommon::ExitProcessNow(-1);  // not reached: Terminate ends the process
}

}  // namespace KorvaneConsole
