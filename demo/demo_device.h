#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kalvenor::demo {

// The register map, laid out so that any read shows at a glance whether it landed right:
// holding register n holds n, coils and discrete inputs follow a pattern, a few input registers
// move while the device runs and others hold constants of each data type. Every address outside
// the map answers ILLEGAL DATA ADDRESS.
inline constexpr int CoilCount = 2000; // 0..1999, writable; ON exactly at the multiples of 3
inline constexpr int DiscreteInputCount = 2000; // 0..1999, read-only; ON exactly at odd addresses
inline constexpr int HoldingRegisterCount = 10000; // 0..9999, writable, initially n = n

// Input registers 0..127. Values of more than one register are big-endian words (ABCD: the
// most significant word first, each word high byte first) unless their line says otherwise.
// 4..99 are not there (ILLEGAL DATA ADDRESS, as for a read that touches them); 116..119 read 0.
enum InputRegister : int
{
    InputUptimeSeconds = 0, // seconds since the device started (wraps at 65536)
    InputRequestCounter = 1, // requests answered on both links so far (wraps at 65536)
    InputSine = 2, // 1000 + 1000 * sin(2 pi t / 60 s): one slow wave a minute, 0..2000
    InputUnitId = 3, // the unit id the request was addressed to: 1, 2 or 3 on RTU, any on TCP
    InputUint32 = 100, // 100-101 uint32 123456789        = 0x075B 0xCD15
    InputInt32 = 102, // 102-103 int32 -123456            = 0xFFFE 0x1DC0
    InputFloat32 = 104, // 104-105 float32 3.14159274     = 0x4049 0x0FDB
    InputFloat64 = 106, // 106-109 float64 2.718281828459045 = 0x4005 0xBF0A 0x8B14 0x5769
    InputInt64 = 110, // 110-113 int64 -1234567890123    = 0xFFFF 0xFEE0 0x8E04 0xFB35
    InputFloat32Cdab = 114, // 114-115 the same float32, low word first (CDAB) = 0x0FDB 0x4049
    InputText = 120, // 120-127 ASCII "Kalvenor demo   ", two characters a register, high byte
                     // first: 0x4B61 0x6C76 0x656E 0x6F72 0x2064 0x656D 0x6F20 0x2020
    InputRegisterCount = 128,
    InputGapStart = 4, // first address of the gap
    InputGapEnd = 100, // one past its last
};

inline constexpr std::uint32_t DemoUint32 = 123456789;
inline constexpr std::int32_t DemoInt32 = -123456;
inline constexpr float DemoFloat32 = 3.14159274F; // 0x40490FDB, pi as a float
inline constexpr double DemoFloat64 = 2.718281828459045; // e
inline constexpr std::int64_t DemoInt64 = -1234567890123;
inline constexpr char DemoText[] = "Kalvenor demo   "; // 16 characters, 8 registers

// The slave ids answered on the RTU line, each with the same map (input register 3 tells them
// apart). Every other id stays silent, as the other devices on a real bus would be.
inline constexpr std::uint8_t RtuSlaveAddress = 1;
inline constexpr std::uint8_t RtuSlaveAddresses[] = {1, 2, 3};

// Read device identification (function 43, MEI type 14), on both links. Conformity level 0x83:
// basic, regular and extended objects, stream and individual access.
struct DeviceIdEntry
{
    std::uint8_t id;
    const char* value;
};
// clang-format off
inline constexpr DeviceIdEntry DeviceIdentification[] = {
    {0x00, "Kalvenor"},                       // basic: VendorName
    {0x01, "KLV-DEMO"},                       // basic: ProductCode
    {0x02, "1.0.2"},                          // basic: MajorMinorRevision
    {0x03, "https://kalvenor.example.org"},   // regular: VendorUrl
    {0x04, "Kalvenor demo device"},           // regular: ProductName
    {0x05, "KLV-DEMO-1"},                     // regular: ModelName
    {0x06, "kalvenor-demo-device"},           // regular: UserApplicationName
    {0x80, "SN 0000-0042"},                   // extended (private): serial number
    {0x81, "Built for tests and demos"},      // extended (private): a note
};
// clang-format on
inline constexpr std::uint8_t DeviceIdConformityLevel = 0x83;
// Object bytes (id, length, value of each object) in one reply at most. Small on purpose: the
// basic objects (27 bytes) fit into one reply, a regular read takes 4 requests and an extended
// one 5, so a master has to follow "more follows" and the next object id.
inline constexpr std::size_t DeviceIdReplyLimit = 40;

// A Modbus device in the background: Modbus TCP on a loopback port and Modbus RTU on a
// pseudo-terminal it creates, each served by its own thread over one shared register map.
// Destroying it stops both.
class DemoDevice
{
public:
    DemoDevice();
    ~DemoDevice();
    DemoDevice(const DemoDevice&) = delete;
    DemoDevice& operator=(const DemoDevice&) = delete;

    // Listens on address:port (IPv4 dotted; port 0 takes a free one) and serves every client
    // that connects, any unit identifier. False with the reason in error when it cannot bind.
    [[nodiscard]] bool startTcp(const std::string& address, int port, std::string& error);
    // The port actually listened on; 0 before startTcp succeeded.
    int tcpPort() const;

    // Creates a pseudo-terminal and answers RTU requests for slaves 1, 2 and 3 on it (or those
    // of setRtuUnits). False with the reason in error when no pseudo-terminal can be had.
    [[nodiscard]] bool startRtu(std::string& error);
    // The slave ids answered on the RTU line instead of 1, 2 and 3, for a bus of many devices
    // on one pty; each gets the same map. Called before startRtu.
    void setRtuUnits(const std::vector<std::uint8_t>& units);
    // The device path a master opens as its serial port (e.g. /dev/pts/3); empty before
    // startRtu succeeded.
    const std::string& rtuPath() const;

    // Stops both threads and releases socket, pty and map; also done by the destructor.
    void stop();

    // The holding register's current value, read beside the bus (for checks and the demo).
    std::uint16_t holdingRegister(int address) const;
    // The coil's current state, read beside the bus.
    bool coil(int address) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The reply PDU (function code onwards) to a read device identification request PDU (0x2B, 0x0E,
// read code, object id): the objects from DeviceIdentification, split after DeviceIdReplyLimit
// bytes, or an exception (0xAB and its code).
std::vector<std::uint8_t> deviceIdentificationReply(const std::uint8_t* pdu, std::size_t length);

// Length of a whole RTU request (address through CRC) from its first bytes: 0 while more bytes
// are needed to tell, SIZE_MAX for a function whose request length is not known.
std::size_t rtuRequestLength(const std::uint8_t* bytes, std::size_t count);

} // namespace kalvenor::demo
