#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kalvenor {

// Handshake modes of the port layer.
enum SerialHandshake : int
{
    HandshakeNone = 0, // no flow control
    HandshakeRtsActive = 1, // RTS held active, no flow control
    HandshakeRtsCts = 2, // RTS/CTS hardware flow control
    HandshakeXonXoff = 3, // XON/XOFF software flow control, XON 0x11, XOFF 0x13
    HandshakeDtrRtsActive
    = 4, // DTR and RTS held active, no flow control (Linux has no DSR/DTR flow control)
};

struct SerialPortConfig
{
    std::string name; // used as given: /dev/ttyUSB0, a pty's path, ...
    std::int64_t baudRate = 9600;
    int parity = 0; // 0 none, 1 odd, 2 even
    int dataBits = 8; // 7 or 8
    float stopBits = 1.0f; // 1.0 or 2.0
    int handshake = HandshakeNone;
    int inputBufferSize = 4096;
    int outputBufferSize = 4096;
};

// Bits one character takes on the line: start bit, data bits, parity bit (if any), stop bits.
inline int serialCharacterBits(const SerialPortConfig& config)
{
    return 1 + config.dataBits + (config.parity != 0 ? 1 : 0) + (config.stopBits >= 2.0f ? 2 : 1);
}

// Microseconds one character takes at the port's rate; 0 without a rate.
inline std::int64_t serialCharacterUs(const SerialPortConfig& config)
{
    return config.baudRate > 0 ? serialCharacterBits(config) * 1'000'000 / config.baudRate : 0;
}

// The five time-outs of the port in milliseconds. Reads are only issued for bytes already
// waiting, so only the write pair bounds anything: a write gives up after
// writeTotalPerByteMs * n + writeTotalConstantMs.
struct SerialTimeouts
{
    int readIntervalMs = 30;
    int readTotalConstantMs = 800;
    int readTotalPerByteMs = 10;
    int writeTotalConstantMs = 200;
    int writeTotalPerByteMs = 10;
};

// One open serial port. Destroying it restores the device's previous settings and closes it.
class SerialPort
{
public:
    virtual ~SerialPort() = default;

    virtual void setTimeouts(const SerialTimeouts& timeouts) = 0;
    // Number of received bytes waiting to be read; 0 when none or on error.
    virtual std::size_t waitingCount() = 0;
    // Copies up to n waiting bytes into buffer and returns how many; never blocks.
    virtual std::size_t read(std::uint8_t* buffer, std::size_t n) = 0;
    // Writes n bytes, giving up after the write time-outs; returns how many went out.
    virtual std::size_t write(const std::uint8_t* bytes, std::size_t n) = 0;
    // Waits at most timeoutMs for input (or a hang-up); returns false when the time ran out.
    // A true result does not promise that a read yields bytes.
    virtual bool waitReadable(std::int64_t timeoutMs) = 0;
    // Switches the driver's RS-485 mode on, RTS driving the transceiver while sending; false
    // with the reason in why where the port or its driver has no such mode.
    virtual bool enableRs485(std::string& why)
    {
        why = "not supported by this port";
        return false;
    }
};

// The settings a port scan opens a port with: enough to prove it can be opened.
inline SerialPortConfig serialProbeConfig(const std::string& name)
{
    SerialPortConfig config;
    config.name = name;
    config.baudRate = 9600;
    config.parity = 0;
    config.dataBits = 8;
    config.stopBits = 1.0f;
    config.handshake = HandshakeNone;
    config.inputBufferSize = 64;
    config.outputBufferSize = 64;
    return config;
}

// What opening a port gave: the port, or why there is none.
struct SerialOpenResult
{
    std::unique_ptr<SerialPort> port;
    // "No such file or directory", "in use by another program", "not a serial device",
    // "settings not supported (12345 baud, ...)"; empty when the port opened.
    std::string why;
};

// Where ports come from: the real devices, or a test's own.
class SerialPortProvider
{
public:
    virtual ~SerialPortProvider() = default;

    // Opens and configures the port exclusively; nullptr when it does not exist, is held by
    // another program, or cannot take the settings.
    virtual std::unique_ptr<SerialPort> open(const SerialPortConfig& config) = 0;
    // Opens as open() does and, when it cannot, says why, found out where it happened. A
    // provider that cannot tell says only that it failed.
    virtual SerialOpenResult openExplained(const SerialPortConfig& config)
    {
        SerialOpenResult result;
        result.port = open(config);
        if (!result.port)
            result.why = "cannot be opened";
        return result;
    }
    // True when the port exists, can be opened and nobody holds it. A real port layer answers
    // without touching the port's settings; this default opens it with the probe settings
    // and closes it again.
    virtual bool probe(const std::string& name) { return open(serialProbeConfig(name)) != nullptr; }
    // Names the port scan tries, in the order it lists them.
    virtual std::vector<std::string> candidateNames() = 0;
};

// The termios implementation over /dev.
SerialPortProvider& posixSerialPorts();

} // namespace kalvenor
