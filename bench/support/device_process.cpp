/*
 * Runs the demo device in a forked child and talks to it over two pipes. The child writes one line
 * on the info pipe, either "port path\n" or "0 error\n", closes it, and then blocks reading the
 * control pipe until end of file. The parent reads the info pipe to end of file, parses the line
 * into DeviceInfo and keeps the control pipe's write end. stopDeviceProcess closes that end, which
 * ends the child's loop, and then reaps the child.
 */
#include "bench/support/device_process.h"

#include "demo/demo_device.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvenor::bench {

DeviceInfo startDeviceProcess()
{
    int info[2];
    int control[2];
    if (::pipe(info) != 0 || ::pipe(control) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(1);
    }
    if (pid == 0) {
        ::close(info[0]);
        ::close(control[1]);
        std::signal(SIGINT, SIG_IGN); // Ctrl+C stops the parent, which then closes the pipe
        demo::DemoDevice device;
        std::string error;
        std::string line;
        if (device.startTcp("127.0.0.1", 0, error) && device.startRtu(error))
            line = std::to_string(device.tcpPort()) + " " + device.rtuPath() + "\n";
        else
            line = "0 " + error + "\n";
        (void)!::write(info[1], line.data(), line.size());
        ::close(info[1]);
        // Bytes written on the control pipe are read and ignored; the loop ends only at end of
        // file or on a read error other than an interrupted call.
        for (;;) {
            char c;
            ssize_t n = ::read(control[0], &c, 1);
            if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        device.stop();
        ::_exit(0);
    }
    ::close(info[1]);
    ::close(control[0]);
    ::fcntl(control[1], F_SETFD, FD_CLOEXEC);
    char buffer[512] = {};
    std::size_t got = 0;
    for (;;) {
        // Reads until the child closes its end, so a line that arrives in pieces is still whole.
        // One byte of the buffer is always left unused.
        ssize_t n = ::read(info[0], buffer + got, sizeof buffer - 1 - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(info[0]);
    DeviceInfo device;
    device.pid = pid;
    device.controlFd = control[1];
    std::string text(buffer, got);
    std::size_t space = text.find(' ');
    device.port = std::atoi(text.c_str());
    if (device.port == 0 || space == std::string::npos) {
        std::fprintf(stderr, "demo device did not start: %s", text.c_str());
        std::exit(1);
    }
    // The path runs from after the first space to the newline; for example, "5020 /dev/pts/3\n"
    // gives port 5020 and path "/dev/pts/3".
    device.path = text.substr(space + 1, text.find('\n') - space - 1);
    return device;
}

int stopDeviceProcess(DeviceInfo& device)
{
    ::close(device.controlFd);
    // -1 marks the descriptor as already closed.
    device.controlFd = -1;
    int status = 0;
    ::waitpid(device.pid, &status, 0);
    return status;
}

} // namespace kalvenor::bench
