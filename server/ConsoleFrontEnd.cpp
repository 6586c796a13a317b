/*
 * ConsoleReader builds lines from bytes read into m_pending, polling the input together with the
 * stop event's descriptor so that a stop also ends a wait for input. RunConsole starts the server,
 * prompts, answers help, and on exit or a stop stops and terminates the server.
 */
#include "server/ConsoleFrontEnd.h"

#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/SystemCalls.h"
#include "server/CServer.h"
#include "server/CStopEvent.h"
#include "server/ServerProcess.h"

namespace KorvaneConsole {

namespace {
constexpr const char* kPrompt = "Enter 'exit' to stop the server, 'help' to get command list.\n";
constexpr const char* kHelp = "exit     - Terminates the server gracefully.\nhelp     - Command list.\n";
constexpr size_t kLineSize = 80;
}  // namespace

ConsoleReadResult ConsoleReader::ReadConsoleLine(char* buffer, size_t size) {
    // stored counts the characters written to buffer; consumed is how far m_pending has been
    // scanned this round.
    size_t stored = 0;
    size_t consumed = 0;
    for (;;) {
        // Take what was read already.
        bool ended = false;
        while (consumed < m_pending.size() && !ended) {
            const char c = m_pending[consumed++];
            // The flag survives between reads and calls, so a CR ending one chunk and an LF
            // starting the next still end only one line.
            if (c == '\n' && m_skipLineFeed) {
                m_skipLineFeed = false;
                continue;
            }
            m_skipLineFeed = false;
            if (c == '\r' || c == '\n') {
                m_skipLineFeed = c == '\r';
                ended = true;
            } else if (stored + 1 < size) {
                buffer[stored++] = c;
                // After the 79th character the line is returned; the rest stays in m_pending for
                // the next call.
                if (stored + 1 >= size) {
                    // Cut: the terminal shows no line end for it, so give one.
                    std::fputs("\n", stdout);
                    ended = true;
                }
            }
        }
        // Only the scanned bytes go; the rest waits for the next line.
        m_pending.erase(0, consumed);
        consumed = 0;
        // After the input ended, an unterminated tail is still returned as a line; an empty one is
        // not, and the reader then waits only for the stop.
        if (ended || (m_inputEnded && stored > 0)) {
            buffer[stored] = '\0';
            return ConsoleLineRead;
        }

        // Shows the prompt before blocking.
        std::fflush(stdout);
        pollfd fds[2] = {{m_stop.fd(), POLLIN, 0}, {m_fd, POLLIN, 0}};
        // Once the input ended, only the stop descriptor is polled, with no timeout.
        const int n = KorvaneCommon::Sys().poll(fds, m_inputEnded ? 1 : 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            m_inputEnded = true;  // input that cannot be polled is input that ended
            continue;
        }
        // Checked before input, so a stop wins when both are ready.
        if (fds[0].revents != 0) return ConsoleStopRequested;
        if (m_inputEnded || fds[1].revents == 0) continue;
        char chunk[256];
        const ssize_t got = KorvaneCommon::Sys().read(m_fd, chunk, sizeof chunk);
        if (got > 0)
            m_pending.append(chunk, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            m_inputEnded = true;
    }
}

void RunConsole() {
    std::printf("Starting...\n");
    SetServiceFlag(false);
    int32_t specificError = 0;
    const int32_t status = StartServer(specificError);
    if (status != 0) {
        std::printf("Error while starting the server. status=%d specificError=%d\nServer is terminating.",
                    status, specificError);
        ExitServerProcess(status);
    }
    CServer* server = CServer::Instance();
    ConsoleReader reader(STDIN_FILENO, *StopEvent());
    char line[kLineSize];
    std::fputs(kPrompt, stdout);
    for (;;) {
        if (reader.ReadConsoleLine(line, sizeof line) == ConsoleStopRequested) {
            std::printf("Stop has been requested by a thread.\n");
            break;
        }
        // Compared without case; any other line, the empty one included, only gets the prompt
        // again.
        if (strcasecmp(line, "help") == 0)
            std::printf("%s\n", kHelp);
        else if (strcasecmp(line, "exit") == 0)
            break;
        std::fputs(kPrompt, stdout);
    }
    std::printf("Stopping...\n");
    std::fflush(stdout);
    server->Stop(false);
    server->Terminate(server->exitCode());
    KorvaneCommon::ExitProcessNow(-1);  // not reached: Terminate ends the process
}

}  // namespace KorvaneConsole
