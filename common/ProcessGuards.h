// Process-wide guards that main installs first: the allocation-failure handler and the
// fatal-signal report.
//
// Allocation failure: operator new throws OutOfMemory (a std::bad_alloc whose what() is
// "Out of memory"), which the catch sites turn into a Fatal Error record.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL) cannot be turned into exceptions
// safely, so the handler reports where the fault happened: it builds an SehException,
// writes a Fatal Error record "Unknown software exception" with its "SEH Info" and
// "Stack Trace" details in the log file's entry format, using only async-signal-safe
// calls on pre-built data, and ends the process with exit code 255 (-1). A fault inside
// the handler ends the process at once. Each thread needs an alternate signal stack so
// that a stack overflow is reported too: InstallAlternateSignalStack (AThread calls it
// for its threads).
//
// Thread-safety: install the handlers on the main thread before other threads start;
// the handler itself may run on any thread.
#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace KorvaneCommon {

class OutOfMemory : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "Out of memory"; }
};

void InstallAllocationFailureHandler();

// logFilePath and policy are the log object's; the record is written only when the
// Fatal Error byte of the policy has the file flag.
void InstallFatalSignalHandlers(const std::string& logFilePath, uint32_t policy);
// Gives the calling thread an alternate signal stack (freed when the thread ends).
void InstallAlternateSignalStack();

}  // namespace KorvaneCommon
