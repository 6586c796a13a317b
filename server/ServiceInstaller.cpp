#include "server/ServiceInstaller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/CConfiguration.h"
#include "common/SystemCalls.h"

extern char** environ;

namespace KorvaneConsole {

using KorvaneCommon::Sys;

namespace {

std::string UnitPath() {
    return UnitDirectory() + "/" + kServiceName + ".service";
}

// The full path of the running executable; empty with error set when it cannot be known.
std::string ExecutablePath(int& error) {
    std::vector<char> buffer(4096);
    const ssize_t n = Sys().readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) {
        error = errno;
        return std::string();
    }
    if (n == 0 || static_cast<size_t>(n) >= buffer.size()) {
        error = ENAMETOOLONG;  // cut, or nothing: no usable path
        return std::string();
    }
    return std::string(buffer.data(), static_cast<size_t>(n));
}

// An ExecStart= word: specifiers and variables escaped, quoted when needed.
std::string ExecStartWord(const std::string& path) {
    std::string word;
    bool quote = false;
    for (const char c : path) {
        if (c == '%') {
            word += "%%";
        } else if (c == '$') {
            word += "$$";
        } else if (c == '"' || c == '\\') {
            word += '\\';
            word += c;
            quote = true;
        } else {
            if (c == ' ' || c == '\t' || c == '\'') quote = true;
            word += c;
        }
    }
    return quote ? "\"" + word + "\"" : word;
}

// A path in a unit setting: specifiers escaped. A list setting (ReadWritePaths=) takes it
// quoted when it holds blanks; a single-path one (WorkingDirectory=) takes it as it is.
std::string PathSetting(const std::string& path, bool listed) {
    std::string word;
    for (const char c : path) word += c == '%' ? std::string("%%") : std::string(1, c);
    return !listed || word.find_first_of(" \t") == std::string::npos ? word : "\"" + word + "\"";
}

// The install directory as an absolute path (systemd takes no other): the configured
// InstallPath resolved now, or the executable's own directory when it does not exist.
std::string InstallDirectory(const std::string& executablePath) {
    char resolved[PATH_MAX];
    if (::realpath(CConfiguration::Instance().InstallPath().c_str(), resolved) != nullptr) return resolved;
    const auto slash = executablePath.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : executablePath.substr(0, slash);
}

// Runs systemctl with the arguments and waits for it; its result does not matter.
void RunSystemctl(const std::vector<const char*>& arguments) {
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (const char* a : arguments) argv.push_back(const_cast<char*>(a));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (Sys().posix_spawnp(&pid, "systemctl", nullptr, nullptr, argv.data(), environ) != 0) return;
    int status = 0;
    while (Sys().waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool SystemdRunning() {
    return sd_booted() > 0;
}

// The service manager is "open" when its unit directory is there.
bool OpenServiceManager() {
    struct stat st {};
    const std::string directory = UnitDirectory();
    int error = 0;
    if (Sys().stat(directory.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    if (error == 0) return true;
    std::printf("Couldn't open service manager. error: %d.\n", error);
    return false;
}

}  // namespace

std::string UnitDirectory() {
    const char* directory = std::getenv("KORVANE_SYSTEMD_DIR");
    return (directory != nullptr && *directory != '\0') ? directory : "/etc/systemd/system";
}

std::string UnitFileText(const std::string& executablePath, const std::string& installDirectory) {
    // Restarted after a failure (a fatal error ends the process with 255); the program may
    // write only below its install directory (logs, uploads), runs with a /tmp of its own
    // and can gain no privileges. A relative InstallPath counts from the install directory.
    return std::string("[Unit]\nDescription=") + kServiceDisplayName +
           "\n\n[Service]\nType=notify\nExecStart=" + ExecStartWord(executablePath) +
           "\nWorkingDirectory=" + PathSetting(installDirectory, false) +
           "\nRestart=on-failure\nRestartSec=5\nNoNewPrivileges=yes\nProtectSystem=strict\nReadWritePaths=" +
           PathSetting(installDirectory, true) + "\nPrivateTmp=yes\n";
}

bool InstallService() {
    if (!OpenServiceManager()) return false;
    const std::string path = UnitPath();
    int error = 0;
    // A unit without the program's path would be installed but could never start.
    const std::string executable = ExecutablePath(error);
    const std::string text = UnitFileText(executable, InstallDirectory(executable));
    // O_EXCL: an existing service entry is not replaced, as creating it twice fails.
    const int fd =
        executable.empty() ? -1 : Sys().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && error == 0) error = errno;
    if (fd >= 0) {
        size_t written = 0;
        while (written < text.size() && error == 0) {
            const ssize_t n = Sys().write(fd, text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                error = n < 0 ? errno : EIO;
            else
                written += static_cast<size_t>(n);
        }
        if (error == 0 && Sys().fsync(fd) != 0) error = errno;
        if (Sys().close(fd) != 0 && error == 0) error = errno;
        if (error != 0) Sys().unlink(path.c_str());  // no half-written unit
    }
    if (error != 0) {
        std::printf("Couldn't create service. error: %d.\n", error);
        return false;
    }
    if (SystemdRunning()) RunSystemctl({"daemon-reload"});
    return true;
}

bool UninstallService() {
    if (!OpenServiceManager()) return false;
    const std::string path = UnitPath();
    struct stat st {};
    if (Sys().stat(path.c_str(), &st) != 0) {
        std::printf("Couldn't open service. error: %d.\n", errno);
        return false;
    }
    const bool systemd = SystemdRunning();
    if (systemd) RunSystemctl({"stop", kServiceName});
    if (Sys().unlink(path.c_str()) != 0) {
        std::printf("Service could not be deleted.\n");
        return false;
    }
    if (systemd) RunSystemctl({"daemon-reload"});
    return true;
}

}  // namespace KorvaneConsole
