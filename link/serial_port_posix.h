#pragma once

#include "link/port_holders.h"
#include "link/serial_port.h"

#include <string>
#include <termios.h>
#include <vector>

namespace kalvenor {

// The termios port layer. A port that another process holds (a live UUCP lock file in one of
// lockDirs, or the device open in another process) neither opens nor passes a probe, and while
// a port is open its lock file is kept in lockDirs. Tests give their own lock folder.
class PosixSerialPorts : public SerialPortProvider
{
public:
    explicit PosixSerialPorts(std::vector<std::string> lockDirs = defaultSerialLockDirs());

    std::unique_ptr<SerialPort> open(const SerialPortConfig& config) override;
    SerialOpenResult openExplained(const SerialPortConfig& config) override;
    bool probe(const std::string& name) override;
    std::vector<std::string> candidateNames() override;

private:
    std::vector<std::string> m_lockDirs;
};

// Fills tio with the raw-mode settings for config (rate, framing, flow control, VMIN = VTIME =
// 0); false when a setting has no termios form (an unknown rate, 1.5 stop bits, parity 3, ...).
bool serialTermiosFor(const SerialPortConfig& config, termios& tio);

// The serial devices listed under sysClassTty (normally /sys/class/tty) that have a device
// driver bound, as paths under devDir (normally /dev), in natural order (ttyUSB2 before
// ttyUSB10, grouped by prefix), at most 64. A port of the 8250 driver counts only when the
// device at devDir/<name> reports a real UART. Kept apart from posixSerialPorts() so tests can
// point it at a fake tree.
std::vector<std::string> serialCandidateNamesIn(
    const std::string& sysClassTty, const std::string& devDir);

} // namespace kalvenor
