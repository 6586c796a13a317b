// FailingSystemCalls: a SystemCalls wrapper that forwards to the calls in force and makes
// chosen calls fail with a chosen errno: the Nth call of one kind, or every one from the
// Nth on. Installed for its own lifetime.
//
// Thread-safety: counters are atomic, so the wrapper may serve several threads; arm it
// before starting them.
#pragma once

#include <atomic>
#include <string>

#include "common/SystemCalls.h"

namespace KorvaneTest {

class FailingSystemCalls : public KorvaneCommon::SystemCalls {
public:
    enum class Call {
        Send,
        Recv,
        Accept,
        Connect,
        Bind,
        Open,
        Write,
        Rename,
        Mkdir,
        Socket,
        Readlink,
        Unlink
    };

    FailingSystemCalls() : m_scope(*this) {}

    // The nth call (1-based) of the kind, and every later one when sticky, fails with error.
    void FailOn(Call call, int nth, int error, bool sticky = false) {
        m_call = call;
        m_nth = nth;
        m_error = error;
        m_sticky = sticky;
        m_count = 0;
    }
    int count() const { return m_count; }

    int socket(int d, int t, int p) override { return Fail(Call::Socket) ? -1 : real().socket(d, t, p); }
    int bind(int fd, const sockaddr* a, socklen_t l) override {
        return Fail(Call::Bind) ? -1 : real().bind(fd, a, l);
    }
    int accept(int fd, sockaddr* a, socklen_t* l) override {
        return Fail(Call::Accept) ? -1 : real().accept(fd, a, l);
    }
    int connect(int fd, const sockaddr* a, socklen_t l) override {
        return Fail(Call::Connect) ? -1 : real().connect(fd, a, l);
    }
    ssize_t send(int fd, const void* b, size_t n, int f) override {
        return Fail(Call::Send) ? -1 : real().send(fd, b, n, f);
    }
    ssize_t recv(int fd, void* b, size_t n, int f) override {
        return Fail(Call::Recv) ? -1 : real().recv(fd, b, n, f);
    }
    int open(const char* p, int f, mode_t m) override { return Fail(Call::Open) ? -1 : real().open(p, f, m); }
    ssize_t write(int fd, const void* b, size_t n) override {
        return Fail(Call::Write) ? -1 : real().write(fd, b, n);
    }
    int rename(const char* f, const char* t) override {
        return Fail(Call::Rename) ? -1 : real().rename(f, t);
    }
    int mkdir(const char* p, mode_t m) override { return Fail(Call::Mkdir) ? -1 : real().mkdir(p, m); }
    int unlink(const char* p) override { return Fail(Call::Unlink) ? -1 : real().unlink(p); }
    ssize_t readlink(const char* p, char* b, size_t n) override {
        return Fail(Call::Readlink) ? -1 : real().readlink(p, b, n);
    }

private:
    KorvaneCommon::SystemCalls& real() { return m_scope.previous(); }
    bool Fail(Call call) {
        if (call != m_call) return false;
        const int n = ++m_count;
        if (n == m_nth || (m_sticky && n > m_nth)) {
            errno = m_error;
            return true;
        }
        return false;
    }

    std::atomic<Call> m_call{Call::Socket};
    std::atomic<int> m_nth{0};
    std::atomic<int> m_error{0};
    std::atomic<bool> m_sticky{false};
    std::atomic<int> m_count{0};
    KorvaneCommon::ScopedSystemCalls m_scope;  // last: installs the wrapper fully constructed
};

}  // namespace KorvaneTest
