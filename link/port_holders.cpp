// Who else holds a serial port. Linux serial programs do not take TIOCEXCL or an flock; they
// either write a UUCP lock file or simply keep the device open. Both are looked for here, and
// this process writes the same kind of lock while it holds a port.

#include "link/port_holders.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kalvenor {

namespace {

bool processAlive(pid_t pid)
{
    // EPERM: the process exists but belongs to someone else.
    return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::string resolvedPath(const std::string& path)
{
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        return path;
    return resolved;
}

bool isNumber(const char* text)
{
    if (*text == '\0')
        return false;
    for (; *text != '\0'; ++text) {
        if (!std::isdigit(static_cast<unsigned char>(*text)))
            return false;
    }
    return true;
}

bool writeAll(int fd, const char* text, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd, text + done, n - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

enum class Placed
{
    Yes,
    NotWritable,
    HeldElsewhere
};

// The UUCP way of taking a lock: the complete file is written under a private name and then
// linked to the lock name, so nobody ever reads a half-written lock, and of two programs racing
// for the same port only one link succeeds. A stale lock (its process is gone) is replaced.
Placed placeLock(const std::string& dir, const std::string& lockPath)
{
    static std::atomic<unsigned> serial {0};
    const pid_t self = ::getpid();
    const std::string temp
        = dir + "/LTMP." + std::to_string(self) + "." + std::to_string(serial.fetch_add(1));
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(self));

    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return Placed::NotWritable;
    // Other users' programs must be able to read who holds the port, whatever our umask says.
    const bool written
        = writeAll(fd, text, static_cast<std::size_t>(length)) && ::fchmod(fd, 0644) == 0;
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return Placed::NotWritable;
    }

    Placed result = Placed::NotWritable;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::link(temp.c_str(), lockPath.c_str()) == 0) {
            result = Placed::Yes;
            break;
        }
        if (errno != EEXIST)
            break; // a file system without hard links: no lock rather than a racy one
        const pid_t holder = lockFilePid(lockPath);
        if (holder != self && processAlive(holder)) {
            result = Placed::HeldElsewhere;
            break;
        }
        // Stale: its process is gone, or it names this process from an earlier life of
        // the same PID (a port this process holds is turned away before it gets here).
        ::unlink(lockPath.c_str());
    }
    ::unlink(temp.c_str());
    return result;
}

} // namespace

std::vector<std::string> defaultSerialLockDirs() { return {"/var/lock", "/run/lock"}; }

std::string uucpLockName(const std::string& devicePath)
{
    const std::string path = resolvedPath(devicePath);
    const std::size_t slash = path.find_last_of('/');
    return "LCK.." + (slash == std::string::npos ? path : path.substr(slash + 1));
}

pid_t lockFilePid(const std::string& lockPath)
{
    int fd = ::open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    char text[64];
    ssize_t got;
    do {
        got = ::read(fd, text, sizeof text - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';

    bool ascii = true;
    for (ssize_t i = 0; i < got; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isprint(c) && !std::isspace(c))
            ascii = false;
    }
    if (!ascii && got == 4) { // the original binary form: a native four-byte int
        std::int32_t pid = 0;
        std::memcpy(&pid, text, sizeof pid);
        return pid > 0 ? static_cast<pid_t>(pid) : 0;
    }
    // HDB form, perhaps followed by a second line naming the program.
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || errno != 0 || pid <= 0 || pid > INT_MAX)
        return 0;
    return static_cast<pid_t>(pid);
}

bool lockedByOtherProcess(const std::vector<std::string>& lockDirs, const std::string& devicePath)
{
    const std::string name = uucpLockName(devicePath);
    const pid_t self = ::getpid();
    for (const std::string& dir : lockDirs) {
        const pid_t holder = lockFilePid(dir + "/" + name);
        if (holder != self && processAlive(holder))
            return true;
    }
    return false;
}

namespace {

// The number N of a pty's device side /dev/pts/N, or -1 for any other device.
long ptyIndex(const std::string& devicePath)
{
    const std::string prefix = "/dev/pts/";
    if (devicePath.compare(0, prefix.size(), prefix) != 0
        || !isNumber(devicePath.c_str() + prefix.size()))
        return -1;
    return std::strtol(devicePath.c_str() + prefix.size(), nullptr, 10);
}

// True when descriptor `fd` of the process is the controller side of pty number `index`.
bool isPtyController(const std::string& processDir, const char* fd, long index)
{
    const std::string info = processDir + "/fdinfo/" + fd;
    int infoFd = ::open(info.c_str(), O_RDONLY | O_CLOEXEC);
    if (infoFd < 0)
        return false;
    char text[512];
    ssize_t got = ::read(infoFd, text, sizeof text - 1);
    ::close(infoFd);
    if (got <= 0)
        return false;
    text[got] = '\0';
    const char* field = std::strstr(text, "tty-index:");
    return field != nullptr && std::strtol(field + std::strlen("tty-index:"), nullptr, 10) == index;
}

} // namespace

bool openInOtherProcess(const std::string& devicePath, const std::string& procDir)
{
    // The descriptors' links are compared as text: following them (stat) would touch every
    // file other processes have open, and one on a dead network mount would hang the scan.
    const std::string device = resolvedPath(devicePath);
    const long pty = ptyIndex(device);
    DIR* proc = ::opendir(procDir.c_str());
    if (proc == nullptr)
        return false;
    const std::string self = std::to_string(::getpid());
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(proc);
        if (entry == nullptr)
            break;
        if (!isNumber(entry->d_name) || self == entry->d_name)
            continue;
        // Other users' descriptor lists stay closed to an ordinary user; those holders are
        // caught by their lock file or the device's exclusive mode, if at all.
        const std::string processDir = procDir + "/" + entry->d_name;
        int dirFd = ::open((processDir + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            continue;
        DIR* fds = ::fdopendir(dirFd);
        if (fds == nullptr) {
            ::close(dirFd);
            continue;
        }
        bool holdsDevice = false;
        bool holdsController = false;
        while (const dirent* fdEntry = ::readdir(fds)) {
            if (fdEntry->d_name[0] == '.')
                continue;
            char target[PATH_MAX];
            const ssize_t length = ::readlinkat(dirFd, fdEntry->d_name, target, sizeof target - 1);
            if (length <= 0)
                continue;
            target[length] = '\0';
            if (device == target)
                holdsDevice = true;
            else if (pty >= 0
                && (std::strcmp(target, "/dev/ptmx") == 0
                    || std::strcmp(target, "/dev/pts/ptmx") == 0)
                && isPtyController(processDir, fdEntry->d_name, pty))
                holdsController = true;
        }
        ::closedir(fds);
        // The process that holds a pty's controller side is the far end of that line (a
        // simulated device, socat), not another user of the port, even when it keeps the
        // device side open as well so that the line never hangs up.
        found = holdsDevice && !holdsController;
    }
    ::closedir(proc);
    return found;
}

UucpLock::~UucpLock() { release(); }

UucpLock::UucpLock(UucpLock&& other) noexcept
    : m_paths(std::move(other.m_paths))
{
    other.m_paths.clear();
}

UucpLock& UucpLock::operator=(UucpLock&& other) noexcept
{
    if (this != &other) {
        release();
        m_paths = std::move(other.m_paths);
        other.m_paths.clear();
    }
    return *this;
}

UucpLock::Outcome UucpLock::take(
    const std::vector<std::string>& lockDirs, const std::string& devicePath)
{
    release();
    const std::string name = uucpLockName(devicePath);
    std::set<std::string> seen; // /var/lock is normally a link to /run/lock
    for (const std::string& dir : lockDirs) {
        char resolved[PATH_MAX];
        if (::realpath(dir.c_str(), resolved) == nullptr || !seen.insert(resolved).second)
            continue;
        const std::string path = std::string(resolved) + "/" + name;
        switch (placeLock(resolved, path)) {
        case Placed::Yes:
            m_paths.push_back(path);
            break;
        case Placed::HeldElsewhere:
            release();
            return Outcome::HeldElsewhere;
        case Placed::NotWritable:
            break;
        }
    }
    return m_paths.empty() ? Outcome::NoPlace : Outcome::Taken;
}

void UucpLock::release()
{
    const pid_t self = ::getpid();
    for (const std::string& path : m_paths) {
        // Only a lock that still names us is ours to remove.
        if (lockFilePid(path) == self)
            ::unlink(path.c_str());
    }
    m_paths.clear();
}

} // namespace kalvenor
