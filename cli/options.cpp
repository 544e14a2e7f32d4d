/*
 * Builds the kalvenor-cli command line with CLI11 and turns what it parses into Options.
 * defineCommandLine adds five subcommands, each with its own options and then the shared link,
 * request and output groups, all writing into one Raw. After app.parse, Checker reads Raw together
 * with which options were typed (count on the chosen subcommand) and fills Options, throwing
 * UsageError for combinations that CLI11's per-option checks cannot catch. parseCommandLine turns
 * help, version, parse errors and usage errors into printed text and an outcome saying whether to
 * run.
 */
#include "cli/options.h"

#include "cli/version.h"
#include "protocol/modbus_pdu.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <ostream>

namespace kalvenor::cli {

namespace {

// Used in the version text, in the usage line of a subcommand's help, and as the prefix of each
// error line.
constexpr const char* Program = "kalvenor-cli";

// Shown under every help text, so the codes are never more than --help away.
constexpr const char* ExitCodeFooter
    = "Exit status: 0 ok, 1 partial success, 2 usage error, 3 link error, 4 time-out,\n"
      "5 malformed reply, 6 Modbus exception.  See kalvenor-cli(1) for more.";

// The options as typed, before they are checked against each other.
struct Raw
{
    std::string tcp, rtu, rtuTcp;
    std::int64_t baud = 9600;
    std::string parity = "none";
    int dataBits = 8;
    int stopBits = 1;
    std::string handshake = "none";
    bool rs485 = false;
    std::string units;
    std::string what; // read: table; write: target
    std::vector<std::string> values;
    // -1 stands for "not typed"; Checker::address still asks count(), so a typed -1 is rejected
    // instead of being taken as address 0.
    int address = -1;
    int quantity = -1;
    std::string type = "u16";
    std::string order = "ABCD";
    bool oneBased = false;
    int writeAddress = -1;
    bool fc16 = false;
    std::string level = "basic";
    // A negative value leaves Options' own interval in place; polling() copies only values of 0 or
    // more.
    std::int64_t intervalMs = -1;
    std::int64_t count = -1;
    std::string format = "table";
    // The --timeout range of 1..600000 makes any typed value positive, which is how common() tells
    // typed from not typed.
    std::int64_t timeoutMs = -1;
    int retries = 0;
    bool verbose = false;
    // Comma-separated lists for scan, split and checked item by item in Checker::scan.
    std::string bauds, parities;
};

// Thrown by the checks after parsing; becomes the one line a usage error prints.
struct UsageError
{
    std::string message;
};

// The values are the indexes that LinkOptions::describe turns into N, O and E. The keys are lower
// case, so every lookup goes through lower().
const std::map<std::string, int> Parities = {{"none", 0}, {"odd", 1}, {"even", 2}};
const std::map<std::string, int> Handshakes = {{"none", HandshakeNone}, {"rts", HandshakeRtsActive},
    {"rtscts", HandshakeRtsCts}, {"xonxoff", HandshakeXonXoff}, {"dtrrts", HandshakeDtrRtsActive}};

// CLI11 rejects two link options given together through excludes. The serial options are accepted
// with any link here, and checkLink rejects them afterwards for links other than RTU.
void addLinkOptions(CLI::App& app, Raw& raw)
{
    const char* group = "Link (one of --tcp, --rtu, --rtu-tcp)";
    auto* tcp = app.add_option("--tcp", raw.tcp, "Modbus TCP to HOST[:PORT] (port 502)")
                    ->option_text("HOST[:PORT]")
                    ->group(group);
    auto* rtu = app.add_option("--rtu", raw.rtu, "Modbus RTU on a serial DEVICE")
                    ->option_text("DEVICE")
                    ->group(group);
    auto* rtuTcp
        = app.add_option("--rtu-tcp", raw.rtuTcp, "RTU frames over TCP to a gateway HOST:PORT")
              ->option_text("HOST:PORT")
              ->group(group);
    tcp->excludes(rtu)->excludes(rtuTcp);
    rtu->excludes(rtuTcp);
    // The same 50..4000000 range that Checker::scan applies to each --bauds item.
    app.add_option("--baud", raw.baud, "RTU: bits per second (9600)")
        ->option_text("RATE")
        ->check(CLI::Range(std::int64_t {50}, std::int64_t {4000000}))
        ->group(group);
    app.add_option("--parity", raw.parity, "RTU: none, even or odd (none)")
        ->option_text("PARITY")
        ->check(CLI::IsMember({"none", "even", "odd"}, CLI::ignore_case))
        ->group(group);
    app.add_option("--data-bits", raw.dataBits, "RTU: 7 or 8 (8)")
        ->option_text("BITS")
        ->check(CLI::IsMember({7, 8}))
        ->group(group);
    app.add_option("--stop-bits", raw.stopBits, "RTU: 1 or 2 (1)")
        ->option_text("BITS")
        ->check(CLI::IsMember({1, 2}))
        ->group(group);
    app.add_option("--handshake", raw.handshake, "RTU: none, rts, rtscts, xonxoff, dtrrts")
        ->option_text("MODE")
        ->check(CLI::IsMember({"none", "rts", "rtscts", "xonxoff", "dtrrts"}, CLI::ignore_case))
        ->group(group);
    app.add_flag("--rs485", raw.rs485, "RTU: the kernel's RS-485 mode, RTS for direction")
        ->group(group);
}

void addRequestOptions(CLI::App& app, Raw& raw, const char* timeoutHelp)
{
    const char* group = "Request";
    // scan is given its own help text here because it derives its default time-out from the line
    // speed.
    app.add_option("--timeout", raw.timeoutMs, timeoutHelp)
        ->check(CLI::Range(std::int64_t {1}, std::int64_t {600000}))
        ->option_text("MS")
        ->group(group);
    app.add_option("--retries", raw.retries, "More attempts after a time-out or bad reply (0)")
        ->option_text("N")
        ->check(CLI::Range(0, 100))
        ->group(group);
    app.add_flag("-v,--verbose", raw.verbose, "Every frame sent and received in hex on stderr")
        ->group(group);
}

void addUnitOption(CLI::App& app, Raw& raw, const char* help)
{
    app.add_option("-u,--unit", raw.units, help)->option_text("IDS")->group("Request");
}

void addDataOptions(CLI::App& app, Raw& raw, const char* quantityHelp)
{
    const char* group = "Data";
    app.add_option("-a,--address", raw.address, "First address (0)")
        ->option_text("ADDR")
        ->group(group);
    if (quantityHelp) {
        app.add_option("-n,--quantity", raw.quantity, quantityHelp)->option_text("N")->group(group);
    }
    app.add_option("-t,--type", raw.type, "u16 s16 hex bin u32 s32 u64 s64 f32 f64 ascii")
        ->option_text("TYPE")
        ->group(group);
    app.add_option("-o,--order", raw.order, "Byte order of a value: ABCD CDAB BADC DCBA")
        ->option_text("ORDER")
        ->group(group);
    // No short form: "-1" has to stay a value for writes.
    app.add_flag("--one-based", raw.oneBased, "Addresses count from 1, as many manuals do")
        ->group(group);
}

void addOutputOptions(CLI::App& app, Raw& raw, bool withPolling)
{
    const char* group = "Output";
    app.add_option("-f,--format", raw.format, "table, csv or jsonl (table)")
        ->option_text("FORMAT")
        ->check(CLI::IsMember({"table", "csv", "jsonl"}, CLI::ignore_case))
        ->group(group);
    if (withPolling) {
        // 0 means back to back. polling() decides what an interval without --count does.
        app.add_option("-i,--interval", raw.intervalMs, "Poll every MS ms; 0 back to back")
            ->check(CLI::NonNegativeNumber)
            ->option_text("MS")
            ->group(group);
        app.add_option("-c,--count", raw.count, "Polls to make; 0 until Ctrl+C (1)")
            ->option_text("N")
            ->check(CLI::NonNegativeNumber)
            ->group(group);
    }
}

// CLI11's help with one blank line between groups and the program named in a subcommand's usage
// line, so that a subcommand's help fits a screen and can be pasted.
std::string tidyHelp(std::string text, const std::string& subcommand)
{
    // Each pass removes one newline from a run of three, so any run of blank lines ends as one;
    // for example, four newlines take two passes to become two.
    for (std::size_t at; (at = text.find("\n\n\n")) != std::string::npos;)
        text.erase(at, 1);
    if (!subcommand.empty()) {
        const std::string usage = "Usage: " + subcommand + " ";
        // Only the first occurrence is replaced, and that is the usage line at the top of the
        // help.
        if (const auto at = text.find(usage); at != std::string::npos)
            text.replace(
                at, usage.size(), "Usage: " + std::string(Program) + " " + subcommand + " ");
    }
    return text;
}

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string describeUnitRange(int lowest, int highest)
{
    return std::to_string(lowest) + ".." + std::to_string(highest);
}

// The count() terms catch a link option given an empty value. For example, --rtu "" gives chosen 0
// but a count of 1, so it reaches the "serial device is empty" error instead of "no link".
LinkOptions checkLink(const Raw& raw, const CLI::App& app, bool scan)
{
    LinkOptions link;
    const int chosen = !raw.tcp.empty() + !raw.rtu.empty() + !raw.rtuTcp.empty();
    if (chosen == 0 && app.count("--tcp") + app.count("--rtu") + app.count("--rtu-tcp") == 0)
        throw UsageError {"no link: give --tcp HOST[:PORT], --rtu DEVICE or --rtu-tcp HOST:PORT"};
    std::string error;
    // RTU returns here, before the serial-only check below, so those options pass only with --rtu.
    if (!raw.rtu.empty() || app.count("--rtu")) {
        if (raw.rtu.empty())
            throw UsageError {"--rtu: the serial device is empty"};
        link.kind = LinkKind::Rtu;
        link.serial.name = raw.rtu;
        link.serial.baudRate = raw.baud;
        // The IsMember checks limit parity and handshake to the map's keys in any letter case, so
        // after lower() these .at lookups find them.
        link.serial.parity = Parities.at(lower(raw.parity));
        link.serial.dataBits = raw.dataBits;
        link.serial.stopBits = static_cast<float>(raw.stopBits);
        link.serial.handshake = Handshakes.at(lower(raw.handshake));
        link.rs485 = raw.rs485;
        return link;
    }
    // With TCP or a gateway, each serial option that was typed is an error. The one exception is
    // --baud under scan.
    for (const char* serialOnly :
        {"--baud", "--parity", "--data-bits", "--stop-bits", "--handshake", "--rs485"}) {
        // A scan through a gateway derives its time-out from the bus speed behind it.
        if (app.count(serialOnly) && !(scan && std::string(serialOnly) == "--baud"))
            throw UsageError {std::string(serialOnly) + " applies to --rtu only"};
    }
    // With RTU ruled out and one link guaranteed above, a link that is not TCP is --rtu-tcp; an
    // empty --tcp value fails in parseHostPort as having no host.
    const bool tcp = !raw.tcp.empty() || app.count("--tcp");
    const std::string& text = tcp ? raw.tcp : raw.rtuTcp;
    const char* name = tcp ? "--tcp" : "--rtu-tcp";
    link.kind = tcp ? LinkKind::Tcp : LinkKind::RtuOverTcp;
    if (!parseHostPort(text, link.host, link.port, error))
        throw UsageError {std::string(name) + ": " + error};
    link.serial.baudRate = raw.baud; // the bus behind a gateway, for scan's time-out
    return link;
}

// A ',' is appended so the last item is pushed too. Empty items are kept: "" gives one empty item
// and "1,,3" an empty middle one, and every caller rejects an empty item as not a number or not a
// name.
std::vector<std::string> splitList(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    for (char c : text + ",") {
        if (c == ',') {
            items.push_back(item);
            item.clear();
        } else {
            item += c;
        }
    }
    return items;
}

// Case-insensitive. On an unknown word it returns false and leaves bit unchanged.
bool parseBit(const std::string& text, bool& bit)
{
    const std::string t = lower(text);
    if (t == "1" || t == "on" || t == "true") {
        bit = true;
        return true;
    }
    if (t == "0" || t == "off" || t == "false") {
        bit = false;
        return true;
    }
    return false;
}

// Checks the raw options against each other and fills o. sub is the subcommand that was parsed, so
// sub.count tells whether an option was typed, as distinct from holding its default.
struct Checker
{
    const Raw& raw;
    const CLI::App& sub;
    Options& o;

    void common()
    {
        o.link = checkLink(raw, sub, o.command == Command::Scan);
        o.verbose = raw.verbose;
        o.retries = raw.retries;
        // Without a typed time-out, o.timeoutMs keeps its default, and timeoutGiven lets later
        // code tell the two apart.
        o.timeoutGiven = raw.timeoutMs > 0;
        if (o.timeoutGiven)
            o.timeoutMs = raw.timeoutMs;
        o.format = lower(raw.format) == "csv" ? OutputFormat::Csv
            : lower(raw.format) == "jsonl"    ? OutputFormat::Jsonl
                                              : OutputFormat::Table;
    }

    // TCP accepts unit ids up to 255; RTU and RTU over TCP stop at 247.
    int highestUnit() const { return o.link.kind == LinkKind::Tcp ? 255 : 247; }

    void units(bool single)
    {
        // An empty --unit leaves o.units as Options initialised it.
        if (raw.units.empty())
            return; // unit 1
        std::string error;
        // Only a write may name unit 0, the broadcast id.
        const int lowest = o.command == Command::Write ? 0 : 1;
        if (!parseUnitList(raw.units, lowest, highestUnit(), o.units, error))
            throw UsageError {"--unit: " + error};
        if (single && o.units.size() != 1)
            throw UsageError {"--unit: a write goes to one unit (0 for a broadcast), not a list"};
    }

    void data(bool registers)
    {
        // Any typed --type or --order is refused for coils and discrete inputs, even when it is
        // the default value.
        if (sub.count("--type") || sub.count("--order")) {
            if (!registers)
                throw UsageError {"--type and --order apply to registers, not to coils or inputs"};
        }
        // The type and order are parsed even for bit tables, where their defaults are simply
        // carried along.
        const auto type = parseDataType(raw.type);
        if (!type)
            throw UsageError {"--type: '" + raw.type
                + "' is none of u16 s16 hex bin u32 s32 u64 s64 f32 f64 ascii"};
        const auto order = parseWordOrder(raw.order);
        if (!order)
            throw UsageError {"--order: '" + raw.order + "' is none of ABCD CDAB BADC DCBA"};
        o.type = *type;
        o.order = *order;
        // oneBased is set before address() runs, because address() reads it to choose the lowest
        // valid number.
        o.oneBased = raw.oneBased;
        o.address = address("--address", raw.address);
    }

    // A protocol address (0-based) from what was typed, counting from 1 with --one-based.
    int address(const char* name, int typed) const
    {
        if (typed < 0 && !sub.count(name))
            return 0;
        const int lowest = o.oneBased ? 1 : 0;
        // With --one-based, a typed 1 becomes 0 and 65536 becomes 65535, while 0 is rejected;
        // without it the valid range is 0..65535.
        if (typed < lowest || typed > 65535 + lowest) {
            throw UsageError {std::string(name) + ": " + std::to_string(typed) + " is outside "
                + std::to_string(lowest) + ".." + std::to_string(65535 + lowest)
                + (o.oneBased ? " (counting from 1)" : "")};
        }
        return typed - lowest;
    }

    void fitsAddressSpace(const char* name, int start, int count) const
    {
        // For example, start 65530 with 10 items gives 65540 > 65536 and is rejected. The message
        // shows the start as the user counts it.
        if (start + count > 65536) {
            throw UsageError {std::string(name) + ": " + std::to_string(count)
                + (count == 1 ? " item" : " items") + " from address "
                + std::to_string(start + (o.oneBased ? 1 : 0)) + " run past the last address"};
        }
    }

    void quantity(int limit, const char* function, bool registers)
    {
        // Without --quantity, o.quantity keeps its default.
        if (sub.count("--quantity")) {
            if (raw.quantity < 1)
                throw UsageError {"--quantity: " + std::to_string(raw.quantity) + " is below 1"};
            o.quantity = raw.quantity;
        }
        // Registers are counted through registerCount, so the limit applies to registers on the
        // wire and not to values.
        const int count = registers ? o.registerCount() : o.quantity;
        if (count > limit) {
            std::string message = "--quantity: " + std::to_string(o.quantity);
            // The register count is explained only when each value takes more than one register.
            if (registers && o.type != DataType::Ascii && o.type != DataType::U16
                && registersPerValue(o.type) > 1) {
                message += " " + std::string(dataTypeName(o.type)) + " values need "
                    + std::to_string(count) + " registers";
            }
            throw UsageError {message + "; " + function + " reads at most " + std::to_string(limit)
                + (registers ? " registers" : " bits")};
        }
        fitsAddressSpace("--quantity", o.address, count);
    }

    // A typed --count without an interval polls once a second unless the count is 1, and an
    // interval without --count polls until stopped (count 0). For example, "-c 5" makes 5 polls
    // 1000 ms apart, and "-i 200" polls every 200 ms until Ctrl+C.
    void polling()
    {
        if (raw.intervalMs >= 0)
            o.intervalMs = raw.intervalMs;
        if (sub.count("--count")) {
            o.count = raw.count;
            if (o.intervalMs < 0 && o.count != 1)
                o.intervalMs = 1000;
        } else if (o.intervalMs >= 0) {
            o.count = 0;
        }
    }

    // Encodes the values into registers, value by value, with the first failing one named.
    void encodeRegisters(int asciiRegisters)
    {
        if (o.type == DataType::Ascii && raw.values.size() != 1)
            throw UsageError {"an ascii write takes one string (quote it if it has blanks)"};
        for (std::size_t i = 0; i < raw.values.size(); ++i) {
            // encodeValue appends to o.writeRegisters and returns an error text when a value does
            // not fit the type; the error is numbered from 1.
            if (auto error
                = encodeValue(raw.values[i], o.type, o.order, o.writeRegisters, asciiRegisters)) {
                throw UsageError {"value " + std::to_string(i + 1) + ": " + *error};
            }
        }
    }

    void encodeBits()
    {
        for (std::size_t i = 0; i < raw.values.size(); ++i) {
            bool bit = false;
            if (!parseBit(raw.values[i], bit)) {
                throw UsageError {"value " + std::to_string(i + 1) + ": '" + raw.values[i]
                    + "' is not a coil state (0, 1, on, off, true, false)"};
            }
            o.writeBits.push_back(bit);
        }
    }

    void read()
    {
        static const std::map<std::string, Table> tables = {{"coils", Table::Coil},
            {"discrete", Table::Discrete}, {"holding", Table::Holding}, {"input", Table::Input}};
        // CLI11's IsMember check on "what" ensures that .at finds the lowered name.
        o.table = tables.at(lower(raw.what));
        const bool registers = o.table == Table::Holding || o.table == Table::Input;
        units(false);
        data(registers);
        if (registers) {
            // The function code only names the request in the error message.
            quantity(maxReadRegisters, o.table == Table::Holding ? "FC03" : "FC04", true);
        } else {
            quantity(maxReadBits, o.table == Table::Coil ? "FC01" : "FC02", false);
        }
        polling();
    }

    void write()
    {
        static const std::map<std::string, WriteTarget> targets
            = {{"coil", WriteTarget::Coil}, {"coils", WriteTarget::Coils},
                {"register", WriteTarget::Register}, {"registers", WriteTarget::Registers}};
        o.target = targets.at(lower(raw.what));
        const bool registers
            = o.target == WriteTarget::Register || o.target == WriteTarget::Registers;
        units(true);
        data(registers);
        o.fc16 = raw.fc16;
        // --fc16 is refused for every target except a single register.
        if (o.fc16 && o.target != WriteTarget::Register)
            throw UsageError {"--fc16 applies to 'write register' only"};
        // Only an ascii write takes a register count. For every other write the number of values
        // gives the count.
        if (sub.count("--quantity") && !(registers && o.type == DataType::Ascii))
            throw UsageError {"--quantity applies to ascii writes only: the values give the count"};
        switch (o.target) {
        case WriteTarget::Coil:
            if (raw.values.size() != 1)
                throw UsageError {"'write coil' takes one value; use 'write coils' for more"};
            encodeBits();
            break;
        case WriteTarget::Coils:
            encodeBits();
            // The coil count is checked against FC15's limit before the address space.
            if (o.writeBits.size() > maxWriteCoils) {
                throw UsageError {std::to_string(o.writeBits.size())
                    + " values; FC15 writes at most " + std::to_string(maxWriteCoils) + " coils"};
            }
            fitsAddressSpace("values", o.address, static_cast<int>(o.writeBits.size()));
            break;
        case WriteTarget::Register:
            // 'write register' sends one register, so types taking more are refused; 'write
            // registers' has no such rule.
            if (registersPerValue(o.type) != 1) {
                throw UsageError {"'write register' takes a one-register type (u16, s16, hex, "
                                  "bin), not "
                    + std::string(dataTypeName(o.type)) + ": use 'write registers'"};
            }
            if (raw.values.size() != 1)
                throw UsageError {
                    "'write register' takes one value; use 'write registers' for more"};
            encodeRegisters(0);
            break;
        case WriteTarget::Registers:
            // For ascii, a typed --quantity passes through as the number of registers to fill.
            encodeRegisters(sub.count("--quantity") ? raw.quantity : 0);
            if (o.writeRegisters.size() > maxWriteRegisters) {
                throw UsageError {"the values take " + std::to_string(o.writeRegisters.size())
                    + " registers; FC16 writes at most " + std::to_string(maxWriteRegisters)};
            }
            fitsAddressSpace("values", o.address, static_cast<int>(o.writeRegisters.size()));
            break;
        }
    }

    // The read part is checked like a read, and the write part like 'write registers' but with
    // FC23's own limits.
    void readWrite()
    {
        units(false);
        data(true);
        quantity(maxReadWriteReadRegisters, "FC23", true);
        // The write address must be typed, although address() would otherwise default it to 0.
        if (!sub.count("--write-address"))
            throw UsageError {"--write-address is required: where the values go"};
        o.writeAddress = address("--write-address", raw.writeAddress);
        encodeRegisters(0);
        if (o.writeRegisters.size() > maxReadWriteWriteRegisters) {
            throw UsageError {"the values take " + std::to_string(o.writeRegisters.size())
                + " registers; FC23 writes at most " + std::to_string(maxReadWriteWriteRegisters)};
        }
        fitsAddressSpace("values", o.writeAddress, static_cast<int>(o.writeRegisters.size()));
        polling();
    }

    void identify()
    {
        units(false);
        const std::string level = lower(raw.level);
        // Any level other than regular or extended gives basic, which is also the default of
        // raw.level.
        o.idLevel = level == "extended" ? deviceIdExtended
            : level == "regular"        ? deviceIdRegular
                                        : deviceIdBasic;
    }

    // The checks of the command chosen, after those that every command shares.
    void command()
    {
        // common() runs first because units(), highestUnit() and scan() all depend on the link
        // kind that it sets.
        common();
        switch (o.command) {
        case Command::Read:
            read();
            break;
        case Command::Write:
            write();
            break;
        case Command::ReadWrite:
            readWrite();
            break;
        case Command::Identify:
            identify();
            break;
        case Command::Scan:
            scan();
            break;
        }
    }

    void scan()
    {
        // By default scan tries every id from 1 to 247. A --unit list replaces that, since
        // parseUnitList assigns o.units only on success.
        o.units.clear();
        for (int id = 1; id <= 247; ++id)
            o.units.push_back(id);
        std::string error;
        if (!raw.units.empty() && !parseUnitList(raw.units, 1, 247, o.units, error))
            throw UsageError {"--unit: " + error};
        const bool serial = o.link.kind == LinkKind::Rtu;
        if (!raw.bauds.empty()) {
            if (!serial)
                throw UsageError {"--bauds applies to --rtu only"};
            for (const auto& item : splitList(raw.bauds)) {
                std::int64_t baud = 0;
                // The item must be digits only; for example, "9600x" stops before its end and is
                // rejected, just as an empty item is.
                const auto r = std::from_chars(item.data(), item.data() + item.size(), baud);
                if (r.ec != std::errc() || r.ptr != item.data() + item.size() || baud < 50
                    || baud > 4000000)
                    throw UsageError {"--bauds: '" + item + "' is not a rate of 50..4000000"};
                o.bauds.push_back(baud);
            }
        }
        if (!raw.parities.empty()) {
            if (!serial)
                throw UsageError {"--parities applies to --rtu only"};
            for (const auto& item : splitList(raw.parities)) {
                const auto it = Parities.find(lower(item));
                if (it == Parities.end())
                    throw UsageError {"--parities: '" + item + "' is none of none, even, odd"};
                o.parities.push_back(it->second);
            }
        }
    }
};

// The subcommands, as CLI11 holds them.
struct Subcommands
{
    CLI::App* read;
    CLI::App* write;
    CLI::App* rw;
    CLI::App* id;
    CLI::App* scan;

    // require_subcommand(1) ensures that one subcommand was parsed, so falling through to Scan
    // means scan was the one chosen.
    Command chosen() const
    {
        return read->parsed() ? Command::Read
            : write->parsed() ? Command::Write
            : rw->parsed()    ? Command::ReadWrite
            : id->parsed()    ? Command::Identify
                              : Command::Scan;
    }
};

CLI::App* addReadCommand(CLI::App& app, Raw& raw)
{
    auto* read
        = app.add_subcommand("read", "Read coils, discrete inputs, holding or input registers");
    read->add_option("what", raw.what, "coils, discrete, holding or input")
        ->option_text(" ")
        ->required()
        ->check(CLI::IsMember({"coils", "discrete", "holding", "input"}, CLI::ignore_case));
    addUnitOption(*read, raw, "Unit ids: 1  1,3  1-5 (1)");
    addDataOptions(*read, raw, "Values to read; ascii: registers (1)");
    addOutputOptions(*read, raw, true);
    return read;
}

CLI::App* addWriteCommand(CLI::App& app, Raw& raw)
{
    auto* write = app.add_subcommand("write", "Write one coil or register, or several");
    write->add_option("what", raw.what, "coil, coils, register or registers")
        ->option_text(" ")
        ->required()
        ->check(CLI::IsMember({"coil", "coils", "register", "registers"}, CLI::ignore_case));
    write->add_option("values", raw.values, "Values in the chosen --type; coils 0/1/on/off")
        ->option_text(" ")
        ->required();
    addUnitOption(*write, raw, "One unit id; 0 is a broadcast (1)");
    addDataOptions(*write, raw, "ascii: registers to fill with the text");
    write->add_flag("--fc16", raw.fc16, "Write one register with FC16, not FC06")->group("Data");
    addOutputOptions(*write, raw, false);
    return write;
}

CLI::App* addReadWriteCommand(CLI::App& app, Raw& raw)
{
    auto* rw = app.add_subcommand("rw", "Write registers and read registers in one request (FC23)");
    rw->add_option("values", raw.values, "Values to write, in the chosen --type")
        ->option_text(" ")
        ->required();
    addUnitOption(*rw, raw, "Unit ids: 1  1,3  1-5 (1)");
    addDataOptions(*rw, raw, "Values to read; ascii: registers (1)");
    rw->add_option("-w,--write-address", raw.writeAddress, "Where the values go")
        ->option_text("ADDR")
        ->group("Data");
    addOutputOptions(*rw, raw, true);
    return rw;
}

CLI::App* addIdentifyCommand(CLI::App& app, Raw& raw)
{
    auto* id = app.add_subcommand("id", "Read the device identification (FC43/14)");
    id->alias("info");
    id->add_option("-l,--level", raw.level, "basic, regular or extended (basic)")
        ->option_text("LEVEL")
        ->check(CLI::IsMember({"basic", "regular", "extended"}, CLI::ignore_case))
        ->group("Request");
    addUnitOption(*id, raw, "Unit ids: 1  1,3  1-5 (1)");
    addOutputOptions(*id, raw, false);
    return id;
}

CLI::App* addScanCommand(CLI::App& app, Raw& raw)
{
    auto* scan = app.add_subcommand("scan", "Find the devices on a bus or behind a gateway");
    addUnitOption(*scan, raw, "Unit ids to try (1-247)");
    scan->add_option("--bauds", raw.bauds, "RTU: rates to try, e.g. 9600,19200")
        ->option_text("LIST")
        ->group("Request");
    scan->add_option("--parities", raw.parities, "RTU: parities to try, e.g. none,even")
        ->option_text("LIST")
        ->group("Request");
    addOutputOptions(*scan, raw, false);
    return scan;
}

// The whole command line, every option writing into raw. The options all subcommands share are
// added after each one's own: CLI11 lists the groups of a help text in the order they were
// first added to.
Subcommands defineCommandLine(CLI::App& app, Raw& raw)
{
    // The version flag throws CallForVersion during parse, and parseCommandLine prints its text.
    app.set_version_flag("--version", std::string(Program) + " " + KalvenorVersion);
    app.require_subcommand(1);
    app.footer(ExitCodeFooter);
    app.get_formatter()->column_width(26);

    const Subcommands subs {addReadCommand(app, raw), addWriteCommand(app, raw),
        addReadWriteCommand(app, raw), addIdentifyCommand(app, raw), addScanCommand(app, raw)};
    // The shared groups are added after each subcommand's own options, so they are listed after
    // Data in its help.
    for (auto* sub : {subs.read, subs.write, subs.rw, subs.id, subs.scan}) {
        addLinkOptions(*sub, raw);
        addRequestOptions(*sub, raw,
            sub == subs.scan ? "Time-out an id in ms (from the line speed)"
                             : "Reply time-out in ms (1000)");
        sub->footer(ExitCodeFooter);
    }
    return subs;
}

// Help for the subcommand named, else for the program.
std::string helpAsked(const CLI::App& app)
{
    // The first parsed subcommand's help is printed with its usage line naming the program.
    const auto subs = app.get_subcommands();
    return subs.empty() ? tidyHelp(app.help(), "")
                        : tidyHelp(subs.front()->help(), subs.front()->get_name());
}

} // namespace

// For example, /dev/ttyUSB0 at 9600 baud, parity 2, 8 data bits and 1 stop bit gives "rtu
// /dev/ttyUSB0 9600 8E1"; the % 3 keeps the parity index within the table.
std::string LinkOptions::describe() const
{
    switch (kind) {
    case LinkKind::Tcp:
        return "tcp " + host + ":" + std::to_string(port);
    case LinkKind::RtuOverTcp:
        return "rtu-tcp " + host + ":" + std::to_string(port);
    case LinkKind::Rtu:
        break;
    }
    static const char parities[] = {'N', 'O', 'E'};
    return "rtu " + serial.name + " " + std::to_string(serial.baudRate) + " "
        + std::to_string(serial.dataBits) + parities[serial.parity % 3]
        + std::to_string(static_cast<int>(serial.stopBits));
}

// For ascii, quantity already counts registers. Otherwise it counts values, so 4 values of a type
// that takes 2 registers need 8.
int Options::registerCount() const
{
    if (type == DataType::Ascii)
        return quantity;
    return quantity * registersPerValue(type);
}

// Items are separated by commas, and each is an id or a first-last range, bounds included;
// duplicates are kept. For example, "1,3-5" gives 1, 3, 4, 5. units is written only when every
// item passes.
bool parseUnitList(
    const std::string& text, int lowest, int highest, std::vector<int>& units, std::string& error)
{
    std::vector<int> result;
    auto number = [&](const std::string& s, int& value) {
        const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) {
            error = "'" + s + "' is not a unit id";
            return false;
        }
        if (value < lowest || value > highest) {
            error = std::to_string(value) + " is outside " + describeUnitRange(lowest, highest);
            return false;
        }
        return true;
    };
    for (const auto& item : splitList(text)) {
        const auto dash = item.find('-');
        int first = 0;
        int last = 0;
        if (dash == std::string::npos) {
            if (!number(item, first))
                return false;
            last = first;
        } else {
            // A leading dash leaves an empty first part, so "-5" fails as "'' is not a unit id".
            if (!number(item.substr(0, dash), first) || !number(item.substr(dash + 1), last))
                return false;
            if (last < first) {
                error = "range " + item + " runs backwards";
                return false;
            }
        }
        for (int id = first; id <= last; ++id)
            result.push_back(id);
    }
    units = std::move(result);
    return true;
}

// Splits at the last colon, with port 502 when there is none; for example, "plc:1502" gives host
// "plc" and port 1502, while "plc" gives port 502.
bool parseHostPort(const std::string& text, std::string& host, int& port, std::string& error)
{
    const auto colon = text.rfind(':');
    host = text.substr(0, colon);
    port = 502;
    if (colon != std::string::npos) {
        const std::string p = text.substr(colon + 1);
        const auto r = std::from_chars(p.data(), p.data() + p.size(), port);
        if (p.empty() || r.ec != std::errc() || r.ptr != p.data() + p.size() || port < 1
            || port > 65535) {
            error = "port '" + p + "' is not a number of 1..65535";
            return false;
        }
    }
    if (host.empty()) {
        error = "no host in '" + text + "'";
        return false;
    }
    return true;
}

// Returns run true with checked options. After help or version it returns the default outcome, and
// after a parse or usage error it prints one error line and a hint to stderr and returns
// ExitUsage.
ParseOutcome parseCommandLine(
    int argc, const char* const* argv, std::ostream& out, std::ostream& err)
{
    Raw raw;
    CLI::App app("A Modbus master for scripts and people: RTU, TCP and RTU over TCP.", Program);
    const Subcommands subs = defineCommandLine(app, raw);

    ParseOutcome outcome;
    const CLI::App* selected = &app;
    try {
        app.parse(argc, argv);
        // require_subcommand(1) makes sure a parse that returns normally has a subcommand to take.
        selected = app.get_subcommands().front();
        outcome.options.command = subs.chosen();
        Checker {raw, *selected, outcome.options}.command();
        outcome.run = true;
        return outcome;
    } catch (const CLI::CallForHelp&) {
        out << helpAsked(app);
        return outcome;
    } catch (const CLI::CallForAllHelp&) {
        out << tidyHelp(app.help("", CLI::AppFormatMode::All), "");
        return outcome;
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << "\n";
        return outcome;
    } catch (const CLI::ParseError& e) {
        // A ParseError can come after a subcommand was recognised, and in that case the hint names
        // that subcommand's --help.
        const auto chosen = app.get_subcommands();
        selected = chosen.empty() ? &app : chosen.front();
        err << Program << ": " << e.what() << "\n";
    } catch (const UsageError& e) {
        err << Program << ": " << e.message << "\n";
    }
    std::string helpCommand = Program;
    if (selected != &app)
        helpCommand += " " + selected->get_name();
    err << "Try '" << helpCommand << " --help' for more information.\n";
    outcome.exitCode = ExitUsage;
    return outcome;
}

} // namespace kalvenor::cli
