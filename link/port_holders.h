#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace kalvenor {

// Where the UUCP lock files of serial ports live; minicom, picocom, screen and cu write theirs
// there.
std::vector<std::string> defaultSerialLockDirs();

// "LCK.." followed by the base name of the device the path leads to: /dev/ttyUSB0 and a
// /dev/serial/by-id link to it both give "LCK..ttyUSB0".
std::string uucpLockName(const std::string& devicePath);

// The process a lock file names (ten ASCII digits and a newline, or the old four-byte binary
// form); 0 when the file is missing or names no process.
pid_t lockFilePid(const std::string& lockPath);

// True when a lock file in one of lockDirs names a live process other than this one. A lock
// whose process is gone is stale and ignored, never deleted here.
bool lockedByOtherProcess(const std::vector<std::string>& lockDirs, const std::string& devicePath);

// True when another process has the device devicePath leads to open, as far as procDir lets
// us see (all processes for root, one's own otherwise). This process is not counted, nor, for a
// pty, the process holding its controller side: that one is the device at the far end.
bool openInOtherProcess(const std::string& devicePath, const std::string& procDir = "/proc");

// The lock file this process writes while it holds a port, so that other serial programs see
// the port as taken. Removed when the object goes.
class UucpLock
{
public:
    enum class Outcome
    {
        Taken, // written (in every writable lock directory)
        NoPlace, // no lock directory lets us write: nothing was written
        HeldElsewhere, // a live process holds a lock for the device
    };

    UucpLock() = default;
    ~UucpLock();
    UucpLock(UucpLock&& other) noexcept;
    UucpLock& operator=(UucpLock&& other) noexcept;
    UucpLock(const UucpLock&) = delete;
    UucpLock& operator=(const UucpLock&) = delete;

    Outcome take(const std::vector<std::string>& lockDirs, const std::string& devicePath);
    void release();
    const std::vector<std::string>& paths() const { return m_paths; }

private:
    std::vector<std::string> m_paths;
};

} // namespace kalvenor
