// AServer: the server-process object as the log object and the threads see it: a way to
// ask the process to stop, and the flags a fatal error sets on its way out.
//
// Thread-safety: RequestStop and the flag accessors may be called from any thread (the
// flags are atomic); Stop and Terminate run only on the thread that waited for the stop.
#pragma once

#include <atomic>
#include <cstdint>

namespace KorvaneCommon {

class AServer {
public:
    explicit AServer(bool owned) : m_owned(owned) {}
    virtual ~AServer() = default;
    AServer(const AServer&) = delete;
    AServer& operator=(const AServer&) = delete;

    // Asks the process to stop. Default: Stop, then Terminate, on the calling thread.
    virtual void RequestStop() {
        Stop(m_restartRequested);
        Terminate(m_exitCode);
    }
    // Stops every server thread. Default: marks the server stopped.
    virtual void Stop(bool /*restartRequested*/) { m_stopped = true; }
    // Stops if needed, deletes an owned object and ends the process with the exit code.
    [[noreturn]] virtual void Terminate(int32_t exitCode);

    bool stopped() const { return m_stopped; }
    bool restartRequested() const { return m_restartRequested; }
    bool terminating() const { return m_terminating; }
    bool owned() const { return m_owned; }
    int32_t exitCode() const { return m_exitCode; }

    // Called by the log object on a fatal record: true for the first one, which sets the
    // exit code and the flags; false when the server is already terminating (two threads
    // failing at once cannot both take the orderly path).
    bool MarkTerminating(int32_t exitCode) {
        if (m_terminating.exchange(true)) return false;
        m_exitCode = exitCode;
        m_restartRequested = true;
        return true;
    }

protected:
    void MarkStopped() { m_stopped = true; }

private:
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_restartRequested{false};
    std::atomic<bool> m_terminating{false};
    const bool m_owned;
    std::atomic<int32_t> m_exitCode{0};
};

// Ends the process at once with the exit code, flushing standard output first.
[[noreturn]] void ExitProcessNow(int32_t exitCode);

}  // namespace KorvaneCommon
