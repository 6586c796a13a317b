// The console front end ("-exe"): starts the server, then reads commands from standard
// input ("help", "exit", compared without regard to case) until "exit" or until the stop
// event is signalled, and stops the server in order.
//
// ConsoleReader waits for input and the stop event together. A line ends at a line feed
// or a carriage return (a CR LF pair ends one line) and is cut at size - 1 characters;
// the rest of a long line becomes the next line. The end of input is not a command: from
// then on only the stop event is waited for, so a server started with its input closed
// keeps serving until it is stopped.
//
// Thread-safety: one reader per input, used by the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorvaneConsole {

class CStopEvent;

enum ConsoleReadResult { ConsoleLineRead, ConsoleStopRequested };

class ConsoleReader {
public:
    ConsoleReader(int inputFd, CStopEvent& stop) : m_fd(inputFd), m_stop(stop) {}

    // Reads one line into buffer (at most size - 1 characters and a terminating zero).
    ConsoleReadResult ReadConsoleLine(char* buffer, size_t size);

private:
    const int m_fd;
    CStopEvent& m_stop;
    bool m_inputEnded = false;
    bool m_skipLineFeed = false;  // the previous line ended with a carriage return
    std::string m_pending;        // read but not yet consumed
};

// Runs the console mode; ends the process.
[[noreturn]] void RunConsole();

}  // namespace KorvaneConsole
