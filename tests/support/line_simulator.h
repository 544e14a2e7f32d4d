#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kalvenor::test {

// The framing of a simulated line: what one character costs on the wire.
struct LineFraming
{
    std::int64_t baudRate = 19200;
    int dataBits = 8; // 7 or 8
    char parity = 'E'; // 'N', 'E' or 'O'
    int stopBits = 1; // 1 or 2

    // Start bit, data bits, parity bit (if any), stop bits.
    int bitsPerCharacter() const { return 1 + dataBits + (parity == 'N' ? 0 : 1) + stopBits; }
    std::chrono::nanoseconds characterTime() const
    {
        return std::chrono::nanoseconds(bitsPerCharacter() * 1'000'000'000LL / baudRate);
    }
};

// "8E1", "8N2", "7O1": data bits, parity, stop bits. False when the text is none of these.
bool parseFraming(std::string_view text, LineFraming& framing);

// One RS-485 line with its timing, for tests and benchmarks: a pty has none, so a master on a
// pty reads a whole reply the moment the device writes it. The simulator sits between the
// master's pty (masterPath(), which the master opens as its serial port) and the devices' ptys
// (the paths a device program prints, opened here as a master would), and passes each byte on
// only once it has spent its character time on the wire.
//
// How the line behaves:
// - It is a bus: what the master sends reaches every device, what a device sends reaches the
//   master. Devices do not hear one another; a device program on a pty has no line timing to
//   tell a reply on the bus from a request, where a real slave would skip it by its silences.
// - Each transmitter's bytes go out back to back from the moment they are written, one
//   character time each, as from a UART's FIFO; a receiver gets each byte at the end of its
//   character.
// - It is half-duplex. A character that shares any of its time on the wire with a character of
//   another transmitter (the master answered into, two devices answering at once) is garbled.
//   A real receiver then samples the levels of two fighting drivers, gets wrong bits and
//   framing errors, and in raw mode hands the bytes on all the same; so the bytes are still
//   delivered, but with their bits ANDed with those of the characters they overlapped (a space
//   wins, a repeatable stand-in for levels no receiver can trust), and the frame's CRC fails.
//   The master's receiver hears all devices on one wire: it locks on to the first start bit, so
//   of two devices' characters that overlap it gets one garbled byte, not two. Only drivers
//   sending the very same byte in step read clean, as they would on copper.
// - A dead device is switched off: its bytes never reach the line and it hears nothing. A
//   dead unit id is one of a device's slaves gone quiet: frames from the master addressed to
//   it (first byte of a frame; a frame starts after 1.5 characters of silence) still take
//   their time on the wire but reach no device, so nothing answers.
//
// One thread relays on a steady-clock timeline (each transmitter busy until a point in time,
// each byte due at its own), waking for the next byte due instead of sleeping per byte.
class LineSimulator
{
public:
    // Sender of a frame: the master, or a device by its index from addDevice().
    static constexpr int Master = -1;

    struct Frame
    {
        int source = Master;
        std::uint8_t address = 0; // its first byte
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point start; // first bit on the wire
        std::chrono::steady_clock::time_point end; // last stop bit
        bool garbled = false; // any of its characters overlapped another transmitter's
        bool delivered = true; // false: a dead unit's request, which no device received
    };

    struct Stats
    {
        std::uint64_t masterBytes = 0; // bytes the master put on the line
        std::uint64_t deviceBytes = 0; // bytes live devices put on the line
        std::uint64_t masterFrames = 0;
        std::uint64_t deviceFrames = 0;
        std::uint64_t garbledBytes = 0; // bytes delivered garbled (each transmitter's counted)
        std::uint64_t undeliveredFrames = 0; // requests to dead units
        std::uint64_t discardedBytes = 0; // bytes dead devices wrote
        std::chrono::nanoseconds busy {0}; // time at least one transmitter was on the wire
    };

    explicit LineSimulator(const LineFraming& framing);
    ~LineSimulator();
    LineSimulator(const LineSimulator&) = delete;
    LineSimulator& operator=(const LineSimulator&) = delete;

    // Hangs the device whose pty is at path on the line (before start()). Its index, or -1
    // with the reason in error.
    int addDevice(const std::string& path, std::string& error);
    // Called on the relay thread for each frame once its last byte is delivered; keep it
    // short. Set before start().
    void setFrameObserver(std::function<void(const Frame&)> observer);

    // Creates the master's pty and starts relaying. False with the reason in error.
    [[nodiscard]] bool start(std::string& error);
    void stop();

    // The pty path the master opens as its serial port; empty before start().
    const std::string& masterPath() const { return m_masterPath; }
    const LineFraming& framing() const { return m_framing; }

    // Switch at any time, from any thread.
    void setDeviceAlive(int device, bool alive);
    void setUnitAlive(std::uint8_t unit, bool alive);
    bool deviceAlive(int device) const;
    bool unitAlive(std::uint8_t unit) const;
    int deviceCount() const { return static_cast<int>(m_devices.size()); }

    Stats stats() const;

private:
    struct Character
    {
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::time_point end;
        std::uint8_t value = 0;
        std::uint8_t seen = 0; // what receivers get: value, ANDed with whatever overlapped it
        bool garbled = false;
        bool absorbed = false; // a device's character the master's receiver took as part of one
                               // that started earlier, so it never reaches the master
        bool toDevices = true; // master only: false for a dead unit's frame
    };
    struct Transmitter
    {
        int fd = -1; // the pty this transmitter writes into the simulator and receives on
        std::vector<Character> queue; // on the wire or waiting for it, by start
        std::size_t head = 0; // queue[head] is the next to be delivered
        std::chrono::steady_clock::time_point freeAt; // its UART's last stop bit
        Frame frame; // the frame being sent
        bool inFrame = false;
        std::vector<std::uint8_t> outbox; // delivered bytes its pty has not taken yet
    };

    void run();
    void place(int source, const std::uint8_t* bytes, std::size_t n,
        std::chrono::steady_clock::time_point now);
    void deliverDue(std::chrono::steady_clock::time_point now);
    void flush(Transmitter& to);
    Transmitter& transmitter(int source)
    {
        return source == Master ? m_master : m_devices[static_cast<std::size_t>(source)];
    }

    LineFraming m_framing;
    std::chrono::nanoseconds m_character;
    std::string m_masterPath;
    int m_masterDeviceSide = -1; // held open so the relay never reads a hang-up between masters
    int m_wake = -1;
    Transmitter m_master;
    std::vector<Transmitter> m_devices;
    std::deque<std::atomic<bool>> m_deviceAlive; // a deque: growing it moves no element
    std::array<std::atomic<bool>, 256> m_unitAlive;
    std::function<void(const Frame&)> m_observer;
    std::chrono::steady_clock::time_point m_lineFreeAt; // every transmitter's last stop bit
    mutable std::mutex m_statsMutex;
    Stats m_stats;
    std::thread m_thread;
};

} // namespace kalvenor::test
