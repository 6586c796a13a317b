// SystemCalls: the one seam through which common/ and server/ reach the operating system
// (sockets, files, directories, processes).
//
// Each method has the signature and errno behaviour of the POSIX call it is named after.
// Production code calls Sys(); a test installs a wrapper (usually derived from
// SystemCalls and forwarding to the real one) with ScopedSystemCalls to make, say, the
// Nth send fail with a chosen errno.
//
// Thread-safety: the methods may be called from any thread. A wrapper may be installed or
// removed while other threads call: each call goes to the old or the new one. A wrapper
// must be fully constructed when it installs itself (a ScopedSystemCalls member comes
// last) and outlive every call that may still be running in it.
#pragma once

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace KorvaneCommon {

class SystemCalls {
public:
    virtual ~SystemCalls() = default;

    // Sockets
    virtual int socket(int domain, int type, int protocol);
    virtual int bind(int fd, const sockaddr* addr, socklen_t len);
    virtual int listen(int fd, int backlog);
    virtual int accept(int fd, sockaddr* addr, socklen_t* len);
    virtual int connect(int fd, const sockaddr* addr, socklen_t len);
    virtual ssize_t send(int fd, const void* buf, size_t len, int flags);
    virtual ssize_t recv(int fd, void* buf, size_t len, int flags);
    virtual ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen);
    virtual ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen);
    virtual int poll(pollfd* fds, nfds_t nfds, int timeoutMs);
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t len);
    virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* len);
    virtual int getsockname(int fd, sockaddr* addr, socklen_t* len);
    virtual int getpeername(int fd, sockaddr* addr, socklen_t* len);
    virtual int shutdown(int fd, int how);
    virtual int gethostname(char* name, size_t len);
    virtual int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res);
    virtual void freeaddrinfo(addrinfo* res);
    // ioctl with an int argument, as FIONREAD (bytes waiting to be read) takes.
    virtual int ioctl(int fd, unsigned long request, int* value);

    // Descriptors and files
    virtual int close(int fd);
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buf, size_t len);
    virtual ssize_t write(int fd, const void* buf, size_t len);
    virtual int fstat(int fd, struct stat* st);
    virtual int stat(const char* path, struct stat* st);
    virtual int lstat(const char* path, struct stat* st);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, mode_t mode);
    virtual int rmdir(const char* path);
    virtual DIR* opendir(const char* path);
    virtual dirent* readdir(DIR* dir);
    virtual int closedir(DIR* dir);
    virtual ssize_t readlink(const char* path, char* buf, size_t len);
    virtual int eventfd(unsigned int initval, int flags);
    virtual int epoll_create1(int flags);
    virtual int epoll_ctl(int epfd, int op, int fd, epoll_event* event);
    virtual int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeoutMs);

    // Processes
    virtual int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
    virtual int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                             const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
    virtual pid_t waitpid(pid_t pid, int* status, int options);

    // Threads and scheduling
    virtual pid_t gettid();
    virtual int getpriority(int which, id_t who);
    virtual int setpriority(int which, id_t who, int priority);
};

// The seam in force: the real calls unless a test installed a wrapper.
SystemCalls& Sys();

// Installs a wrapper for the lifetime of this object, restoring the previous one after.
class ScopedSystemCalls {
public:
    explicit ScopedSystemCalls(SystemCalls& replacement);
    ~ScopedSystemCalls();
    ScopedSystemCalls(const ScopedSystemCalls&) = delete;
    ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

    // The calls that were in force before this wrapper, for forwarding.
    SystemCalls& previous() { return *m_previous; }

private:
    SystemCalls* m_previous;
};

}  // namespace KorvaneCommon
