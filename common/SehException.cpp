/*
 * Turns a fatal signal's siginfo and machine context into an SehException, then writes its record
 * and stack as text into caller buffers through SignalSafeText, resolving names with dladdr.
 * InitializeSymbolHandler has to run before any fault: it makes the first backtrace call outside a
 * handler and switches on the symbol lookup that FormatStackTrace checks through SymbolsLoaded.
 */
#include "common/SehException.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <ucontext.h>

#include <atomic>

#include "common/SignalSafeText.h"

namespace KorvaneConsole {

using KorvaneCommon::SignalSafeText;

namespace {
// Set once by InitializeSymbolHandler and never cleared; it only decides whether FormatStackTrace
// tries dladdr.
std::atomic<bool> g_symbolsLoaded{false};
}

void InitializeSymbolHandler(const std::string& /*searchPath*/) {
    // The first backtrace() loads the unwinder library; do it here, not in a signal handler.
    void* probe[2];
    (void)backtrace(probe, 2);
    g_symbolsLoaded.store(true);
}

bool SymbolsLoaded() {
    return g_symbolsLoaded.load();
}

void SehException::FromSignal(SehException& out, int signalNumber, const siginfo_t* info,
                              const void* context) {
    // Resetting first leaves unused records and frames zero and frameCount at 0, whatever out held
    // before.
    out = SehException();
    out.code = static_cast<uint32_t>(signalNumber);
    SehRecord& record = out.records[0];
    record.code = out.code;
    // A null info yields address 0 and flags 0.
    record.address = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    record.flags = info ? static_cast<uint32_t>(info->si_code) : 0;
    out.recordCount = 1;

#if defined(__x86_64__)
    if (context != nullptr) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        out.hasContext = true;
        out.programCounter = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        out.stackPointer = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        // This register slot packs cs, gs and fs; the low 16 bits are cs.
        out.codeSegment = static_cast<uint16_t>(uc->uc_mcontext.gregs[REG_CSGSFS] & 0xFFFF);
        if (signalNumber == SIGSEGV) {
            // Page-fault error code: bit 1 set for a write access.
            record.parameterCount = 2;
            // For example an error code of 6 (binary 110) has bit 1 set, so parameters[0] is 1 and
            // FormatSehInfo prints writing to.
            record.parameters[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0 ? 1 : 0;
            record.parameters[1] = record.address;
        }
    }
#else
    (void)context;
#endif

    // Eight spare slots leave room for the handler frames skipped below, so up to kMaxFrames
    // frames from the fault can remain.
    void* raw[kMaxFrames + 8];
    const int count = backtrace(raw, kMaxFrames + 8);
    // Skip the handler's own frames: the walk passes the signal frame to the faulting
    // instruction, which is where the trace starts.
    int first = 0;
    // Without a context, or when the program counter is not in the trace, copying starts at frame
    // 0 and so includes the handler's frames.
    if (out.hasContext) {
        for (int i = 0; i < count; ++i)
            if (reinterpret_cast<uint64_t>(raw[i]) == out.programCounter) {
                first = i;
                break;
            }
    }
    for (int i = first; i < count && out.frameCount < kMaxFrames; ++i) {
        if (raw[i] == nullptr) break;
        out.frames[out.frameCount++] = raw[i];
    }
}

size_t FormatSehInfo(const SehException& exception, char* buffer, size_t size) {
    SignalSafeText text(buffer, size);
    text.Append("SEH Code: 0x").Hex(exception.code).Append(" SEH Records: ").Decimal(exception.recordCount);
    // The header line shows recordCount as given, but only the first kMaxRecords records are read,
    // so a larger count cannot index past the array.
    const uint32_t count =
        exception.recordCount > SehException::kMaxRecords ? SehException::kMaxRecords : exception.recordCount;
    for (uint32_t i = 0; i < count; ++i) {
        const SehRecord& r = exception.records[i];
        text.Append("\nCode=0x")
            .Hex(r.code)
            .Append(" Address=0x")
            .Hex(r.address)
            .Append(" Flags=0x")
            .Hex(r.flags);
        if (r.code == SehException::kAccessViolation && r.parameterCount == 2) {
            text.Append(" Access Violation ")
                .Append(r.parameters[0] != 0 ? "writing to" : "reading from")
                .Append(" address 0x")
                .Hex(r.parameters[1]);
        }
    }
    text.Cut(512);
    return text.length();
}

size_t FormatStackTrace(const SehException& exception, char* buffer, size_t size) {
    SignalSafeText text(buffer, size);
    const bool symbols = SymbolsLoaded();
    text.Append("CS=0x")
        .Hex(exception.codeSegment, 4, true)
        .Append(symbols ? " Symbols loaded\n" : " No symbols\n");
    for (int i = 0; i < exception.frameCount; ++i) {
        const uint64_t pc = reinterpret_cast<uint64_t>(exception.frames[i]);
        // A zero address ends the listing early.
        if (pc == 0) break;
        text.Hex(pc, 16, true).Append(" ");
        Dl_info info{};
        // When dladdr finds no containing object the line carries only the address; e.g. pc
        // 0x401234 inside a symbol starting at 0x401200 prints +0x34 bytes.
        if (symbols && dladdr(exception.frames[i], &info) != 0) {
            if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
                text.Append(info.dli_sname)
                    .Append("+0x")
                    .Hex(pc - reinterpret_cast<uint64_t>(info.dli_saddr))
                    .Append(" bytes ");
            } else if (info.dli_fname != nullptr && info.dli_fbase != nullptr) {
                // No exported symbol: the module and offset still locate it (addr2line).
                text.Append("[")
                    .Append(info.dli_fname)
                    .Append("+0x")
                    .Hex(pc - reinterpret_cast<uint64_t>(info.dli_fbase))
                    .Append("] ");
            }
        }
        text.DropLast(' ');
        text.Append("\n");
    }
    text.DropLast('\n');
    return text.length();
}

}  // namespace KorvaneConsole
