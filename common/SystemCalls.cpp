/*
 * Holds the process-wide pointer to the SystemCalls in force, plus the default methods. Each
 * default method forwards its arguments unchanged to the POSIX or Linux function of the same name
 * and returns its result. Sys() reads the pointer. ScopedSystemCalls swaps it and later puts back
 * what it replaced, so wrappers nest. The default object lives in a union whose destructor never
 * destroys it, so Sys() stays usable until the process ends.
 */
#include "common/SystemCalls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace KorvaneCommon {

namespace {
// Never destroyed: at process exit, threads and static objects that outlive this file's
// statics (the database's kept connections, its watchdog) still call through it.
union RealCalls {
    // As a union member, calls is constructed by RealCalls' constructor but left alone by its
    // empty destructor.
    SystemCalls calls;
    RealCalls() : calls() {}
    ~RealCalls() {}
} g_real;
// Release/acquire: a thread that finds a newly installed wrapper also sees it constructed.
std::atomic<SystemCalls*> g_current{&g_real.calls};
}  // namespace

SystemCalls& Sys() {
    // Acquire pairs with the releasing exchange and store below, so the object returned is seen
    // fully constructed.
    return *g_current.load(std::memory_order_acquire);
}

// exchange installs the replacement and captures its predecessor in one atomic step, so two
// installers each record what they actually replaced.
ScopedSystemCalls::ScopedSystemCalls(SystemCalls& replacement)
    : m_previous(g_current.exchange(&replacement, std::memory_order_acq_rel)) {}
// This stores back the captured pointer, not the default, which reinstates an outer wrapper.
// Wrappers must therefore be destroyed in reverse order of construction.
ScopedSystemCalls::~ScopedSystemCalls() {
    g_current.store(m_previous, std::memory_order_release);
}

int SystemCalls::socket(int d, int t, int p) {
    return ::socket(d, t, p);
}
int SystemCalls::bind(int fd, const sockaddr* a, socklen_t l) {
    return ::bind(fd, a, l);
}
int SystemCalls::listen(int fd, int b) {
    return ::listen(fd, b);
}
int SystemCalls::accept(int fd, sockaddr* a, socklen_t* l) {
    return ::accept(fd, a, l);
}
int SystemCalls::connect(int fd, const sockaddr* a, socklen_t l) {
    return ::connect(fd, a, l);
}
ssize_t SystemCalls::send(int fd, const void* b, size_t n, int f) {
    return ::send(fd, b, n, f);
}
ssize_t SystemCalls::recv(int fd, void* b, size_t n, int f) {
    return ::recv(fd, b, n, f);
}
ssize_t SystemCalls::sendto(int fd, const void* b, size_t n, int f, const sockaddr* to, socklen_t tl) {
    return ::sendto(fd, b, n, f, to, tl);
}
ssize_t SystemCalls::recvfrom(int fd, void* b, size_t n, int f, sockaddr* from, socklen_t* fl) {
    return ::recvfrom(fd, b, n, f, from, fl);
}
int SystemCalls::poll(pollfd* fds, nfds_t n, int t) {
    return ::poll(fds, n, t);
}
int SystemCalls::setsockopt(int fd, int lv, int nm, const void* v, socklen_t l) {
    return ::setsockopt(fd, lv, nm, v, l);
}
int SystemCalls::getsockopt(int fd, int lv, int nm, void* v, socklen_t* l) {
    return ::getsockopt(fd, lv, nm, v, l);
}
int SystemCalls::getsockname(int fd, sockaddr* a, socklen_t* l) {
    return ::getsockname(fd, a, l);
}
int SystemCalls::getpeername(int fd, sockaddr* a, socklen_t* l) {
    return ::getpeername(fd, a, l);
}
int SystemCalls::shutdown(int fd, int how) {
    return ::shutdown(fd, how);
}
int SystemCalls::gethostname(char* n, size_t l) {
    return ::gethostname(n, l);
}
int SystemCalls::getaddrinfo(const char* n, const char* s, const addrinfo* h, addrinfo** r) {
    // Failure comes back as an EAI_ return code, not through errno.
    return ::getaddrinfo(n, s, h, r);
}
void SystemCalls::freeaddrinfo(addrinfo* r) {
    ::freeaddrinfo(r);
}
int SystemCalls::ioctl(int fd, unsigned long request, int* value) {
    // The int* parameter narrows the variadic ioctl to requests that take an int pointer, such as
    // FIONREAD.
    return ::ioctl(fd, request, value);
}

int SystemCalls::close(int fd) {
    return ::close(fd);
}
int SystemCalls::open(const char* p, int f, mode_t m) {
    return ::open(p, f, m);
}
ssize_t SystemCalls::read(int fd, void* b, size_t n) {
    return ::read(fd, b, n);
}
ssize_t SystemCalls::write(int fd, const void* b, size_t n) {
    return ::write(fd, b, n);
}
int SystemCalls::fstat(int fd, struct stat* st) {
    return ::fstat(fd, st);
}
int SystemCalls::stat(const char* p, struct stat* st) {
    return ::stat(p, st);
}
int SystemCalls::lstat(const char* p, struct stat* st) {
    return ::lstat(p, st);
}
int SystemCalls::fsync(int fd) {
    return ::fsync(fd);
}
int SystemCalls::rename(const char* f, const char* t) {
    return ::rename(f, t);
}
int SystemCalls::unlink(const char* p) {
    return ::unlink(p);
}
int SystemCalls::mkdir(const char* p, mode_t m) {
    return ::mkdir(p, m);
}
int SystemCalls::rmdir(const char* p) {
    return ::rmdir(p);
}
DIR* SystemCalls::opendir(const char* p) {
    return ::opendir(p);
}
dirent* SystemCalls::readdir(DIR* d) {
    // A null result means either the end of the directory or an error. Only errno, cleared before
    // the call, tells the two apart.
    return ::readdir(d);
}
int SystemCalls::closedir(DIR* d) {
    return ::closedir(d);
}
ssize_t SystemCalls::readlink(const char* p, char* b, size_t n) {
    return ::readlink(p, b, n);
}
int SystemCalls::eventfd(unsigned int v, int f) {
    return ::eventfd(v, f);
}
int SystemCalls::epoll_create1(int f) {
    return ::epoll_create1(f);
}
int SystemCalls::epoll_ctl(int e, int op, int fd, epoll_event* ev) {
    return ::epoll_ctl(e, op, fd, ev);
}
int SystemCalls::epoll_wait(int e, epoll_event* evs, int n, int t) {
    return ::epoll_wait(e, evs, n, t);
}

int SystemCalls::posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* a,
                             const posix_spawnattr_t* at, char* const argv[], char* const envp[]) {
    // Both spawn calls return the error number directly instead of setting errno. posix_spawnp
    // also searches PATH for the file.
    return ::posix_spawn(pid, path, a, at, argv, envp);
}
int SystemCalls::posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* a,
                              const posix_spawnattr_t* at, char* const argv[], char* const envp[]) {
    return ::posix_spawnp(pid, file, a, at, argv, envp);
}
pid_t SystemCalls::waitpid(pid_t pid, int* status, int options) {
    // Returns the child's id, 0 under WNOHANG when no child has changed state, or -1 with errno.
    return ::waitpid(pid, status, options);
}

pid_t SystemCalls::gettid() {
    // Gives the kernel thread id, which differs from getpid in every thread but the main one.
    return ::gettid();
}
int SystemCalls::getpriority(int which, id_t who) {
    // The glibc declaration types `which` as an enum, hence the cast. Since -1 is also a valid
    // priority, callers must clear errno first to detect failure.
    return ::getpriority(__priority_which_t(which), who);
}
int SystemCalls::setpriority(int which, id_t who, int priority) {
    return ::setpriority(__priority_which_t(which), who, priority);
}

}  // namespace KorvaneCommon
