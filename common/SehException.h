// SehException: a processor fault (a fatal signal) captured for the log: the signal
// number as code, one fault record (signal, fault address, signal code as flags, and for
// a segmentation fault the access kind and address as its two parameters), the
// registers of the faulting thread that the report uses, and up to 20 return addresses
// of its stack. It is not a CException.
//
// A fault cannot be thrown from a signal handler on Linux, so a fault is reported where
// it happens (FatalSignalHandler) and the process ends; the class and its formatting are
// also what a catch site uses (DiagnosticRecord::AddSehDetails) for a captured fault.
//
// The formatting functions write into caller buffers and never allocate, so the signal
// handler can use them.
//
// Thread-safety: a value type; the symbol-handler flag is atomic.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorvaneConsole {

struct SehRecord {
    uint32_t code = 0;
    uint64_t address = 0;
    uint32_t flags = 0;
    uint32_t parameterCount = 0;  // at most 2
    uint64_t parameters[2] = {0, 0};
};

class SehException {
public:
    static constexpr uint32_t kMaxRecords = 4;
    static constexpr int kMaxFrames = 20;
    // The code whose record reads as an access violation: the segmentation fault.
    static constexpr uint32_t kAccessViolation = SIGSEGV;

    SehException() = default;

    // Fills out from a fatal signal and the handler's context. Async-signal-safe.
    static void FromSignal(SehException& out, int signalNumber, const siginfo_t* info, const void* context);

    uint32_t code = 0;
    SehRecord records[kMaxRecords];
    uint32_t recordCount = 0;
    // The processor context kept from the fault.
    bool hasContext = false;
    uint64_t programCounter = 0;
    uint64_t stackPointer = 0;
    uint16_t codeSegment = 0;
    // Return addresses, the faulting instruction first.
    void* frames[kMaxFrames] = {};
    int frameCount = 0;
};

// Marks the stack-trace symbol lookup as available (main calls it once with the install
// directory, where the program's symbols would be looked for) and prepares the unwinder
// so that the signal handler does not load it. searchPath is kept for the record only.
void InitializeSymbolHandler(const std::string& searchPath);
bool SymbolsLoaded();

// "SEH Code: 0x%x SEH Records: %d", then per record "\nCode=0x%x Address=0x%x Flags=0x%x"
// and, for an access violation with two parameters, " Access Violation writing to|reading
// from address 0x%x". Cut at 512 characters. Returns the length.
size_t FormatSehInfo(const SehException& exception, char* buffer, size_t size);
// "CS=0x%04X Symbols loaded|No symbols\n", then one line per frame: the address and,
// when symbols are loaded and one is found, "name+0x%x bytes". No final line end.
size_t FormatStackTrace(const SehException& exception, char* buffer, size_t size);

}  // namespace KorvaneConsole
