#pragma once

#include <string>
#include <sys/types.h>

namespace kalvenor::bench {

// The demo device in a child process of its own, so that its threads' processor time is not
// counted as the client's.
struct DeviceInfo
{
    pid_t pid = -1;
    int controlFd = -1; // closing it tells the device to stop
    int port = 0; // Modbus TCP on 127.0.0.1
    std::string path; // its pty, for Modbus RTU
};

// Forks the device before this process has any thread. The child serves until its control
// pipe reaches end of file, which also happens when this process dies. Exits the benchmark
// when the device cannot start.
DeviceInfo startDeviceProcess();

// Closes the control pipe and waits for the child; its exit status (as waitpid gives it).
int stopDeviceProcess(DeviceInfo& device);

} // namespace kalvenor::bench
