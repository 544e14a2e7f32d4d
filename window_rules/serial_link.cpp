#include "window_rules/serial_link.h"

#include "link/serial_io.h"
#include "window_rules/result_code.h"

#include <algorithm>

namespace kalvenor {

bool serialOpen(SerialSettings& serial)
{
    serialClose(serial);
    if (serial.ports == nullptr)
        return false;

    SerialPortConfig config;
    config.name = serial.portName;
    config.baudRate = serial.baudRate;
    config.parity = serial.parity;
    config.dataBits = serial.dataBits;
    config.stopBits = serial.stopBits;
    config.handshake = serial.handshake;
    config.inputBufferSize = 4096;
    config.outputBufferSize = 4096;

    std::unique_ptr<SerialPort> port = serial.ports->open(config);
    if (!port)
        return false;
    serial.handle = std::move(port);
    serialApplyTimeouts(serial);
    serialDrain(serial);
    return true;
}

void serialClose(SerialSettings& serial) { serial.handle.reset(); }

void serialDrain(SerialSettings& serial)
{
    if (serial.handle)
        kalvenor::serialDrain(*serial.handle);
}

void serialApplyTimeouts(SerialSettings& serial)
{
    if (!serial.handle)
        return;
    SerialTimeouts timeouts;
    timeouts.readIntervalMs = serial.readIntervalMs;
    timeouts.readTotalConstantMs = serial.rxTimeoutMs;
    timeouts.readTotalPerByteMs = serial.readPerByteMs;
    timeouts.writeTotalConstantMs = serial.writeTimeoutMs;
    timeouts.writeTotalPerByteMs = serial.writePerByteMs;
    serial.handle->setTimeouts(timeouts);
}

std::int64_t serialExchange(SerialSettings& serial, const std::uint8_t* request,
    std::size_t requestLength, std::size_t expected, std::uint8_t* response, std::size_t capacity,
    std::int64_t timeoutMs)
{
    if (!serial.handle)
        return RC_NO_PORT;
    serialDrain(serial);
    if (serial.handle->write(request, requestLength) < requestLength)
        return RC_SEND_FAILED;

    // The write returns once the request has left the port, so the reply time-out, one total
    // with no gap detection, starts with the last byte on the line. Instead
    // of polling the waiting count every millisecond, the wait for input is a poll bounded by the
    // time left, so a reply is taken the moment it lands. A read is only tried once the port
    // polled ready: right after the write, or right after taking what had arrived, it would only
    // find nothing and cost a system call per chunk of the reply.
    Clock& clock = *serial.clock;
    SerialReceiver receiver(*serial.handle, clock);
    const std::int64_t start = clock.nowMs();
    std::size_t collected = 0;
    while (collected < capacity) {
        const std::int64_t left = timeoutMs - (clock.nowMs() - start);
        const std::int64_t got = receiver.receive(response + collected, capacity - collected, left);
        if (got < 0)
            break;
        collected += static_cast<std::size_t>(got);
        if (collected >= expected)
            break;
    }
    return static_cast<std::int64_t>(collected);
}

} // namespace kalvenor
