#pragma once

#include "link/serial_port.h"
#include "protocol/data_format.h"
#include "protocol/modbus_pdu.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace kalvenor::cli {

// The exit status tells a script what happened; the manual page and --help list the same table.
enum ExitCode : int
{
    ExitOk = 0, // every request succeeded (scan: at least one device found)
    ExitPartial = 1, // some units or polls succeeded, others failed
    ExitUsage = 2, // bad arguments: nothing was opened or sent
    ExitLink = 3, // the link could not be opened or was lost
    ExitTimeout = 4, // no reply within the time-out (scan: no device found)
    ExitMalformed = 5, // a reply came but was wrong (CRC, length, header, echo)
    ExitException = 6, // the device answered with a Modbus exception
};

enum class Command
{
    Read,
    Write,
    ReadWrite, // FC23
    Identify, // FC43/14
    Scan,
};

enum class LinkKind
{
    Tcp,
    Rtu,
    RtuOverTcp,
};

// What `read` reads and `write` writes.
using Table = ModbusTable;

enum class WriteTarget
{
    Coil, // FC05
    Coils, // FC15
    Register, // FC06, or FC16 with --fc16
    Registers, // FC16
};

enum class OutputFormat
{
    Table,
    Csv,
    Jsonl,
};

struct LinkOptions
{
    LinkKind kind = LinkKind::Tcp;
    std::string host; // Tcp, RtuOverTcp
    int port = 502; // Tcp, RtuOverTcp
    SerialPortConfig serial; // Rtu: name and line settings
    bool rs485 = false;

    // "tcp 192.168.1.5:502", "rtu /dev/ttyUSB0 9600 8N1", "rtu-tcp gw:4001": how outputs name it.
    std::string describe() const;
};

// Everything the command line asked for, checked: a program that gets one of these can open the
// link and send without further doubt.
struct Options
{
    Command command = Command::Read;
    LinkOptions link;
    std::vector<int> units {1}; // read, rw, id, scan: several; write: exactly one (0: broadcast)

    Table table = Table::Holding;
    WriteTarget target = WriteTarget::Register;
    int address = 0; // 0-based protocol address; the read side for rw
    bool oneBased = false; // addresses shown and taken counting from 1
    int quantity = 1; // values of `type` to read (ascii: registers); coils and inputs: bits
    DataType type = DataType::U16;
    WordOrder order = WordOrder::ABCD;

    // Writes, already encoded: registers for Register(s) and rw, bits for Coil(s).
    std::vector<std::uint16_t> writeRegisters;
    std::vector<bool> writeBits;
    int writeAddress = 0; // rw: where the values go (0-based)
    bool fc16 = false;

    std::uint8_t idLevel = 1; // 1 basic, 2 regular, 3 extended

    std::int64_t intervalMs = -1; // < 0: not polling
    std::int64_t count = 1; // polls; 0 = until interrupted
    OutputFormat format = OutputFormat::Table;

    std::int64_t timeoutMs = 1000;
    bool timeoutGiven = false; // scan derives its own time-out from the line otherwise
    int retries = 0;
    bool verbose = false;

    // scan
    std::vector<std::int64_t> bauds; // empty: the one of --baud
    std::vector<int> parities; // empty: the one of --parity

    // The registers one read asks for: quantity values of the type.
    int registerCount() const;
    // True when more than one poll is asked for.
    bool polling() const { return intervalMs >= 0 || count != 1; }
};

struct ParseOutcome
{
    bool run = false; // false: exit with exitCode (help, version or a usage error was printed)
    int exitCode = ExitOk;
    Options options;
};

// Parses and checks the whole command line. Help and --version go to out, usage errors (one
// precise line and where to find help) to err; nothing else is touched.
ParseOutcome parseCommandLine(
    int argc, const char* const* argv, std::ostream& out, std::ostream& err);

// "1", "1,3,5", "1-5", "1-3,10": ids in the order given, each between lowest and highest.
// False with the reason in error.
bool parseUnitList(
    const std::string& text, int lowest, int highest, std::vector<int>& units, std::string& error);

// "host", "host:port": port 502 when none is given. False with the reason in error.
bool parseHostPort(const std::string& text, std::string& host, int& port, std::string& error);

} // namespace kalvenor::cli
