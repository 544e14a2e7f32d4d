/*
 * Handles the register commands of the operator window: reads (FC03/FC04), single writes (FC06)
 * and multiple writes (FC16), each over an RTU serial port and over TCP. Each handler checks that
 * the link is open, takes settings and input fields from the OperatorView, runs the transaction on
 * the shared ModbusState, logs TX and RX frame dumps and a success line, and shows a failure both
 * in the log and in a message box. The RTU handlers build and dump the request before the
 * transaction; the TCP handlers dump afterwards from the state's frame buffers. TCP commands
 * reconnect and retry once after a resync code; the RTU multiple write drains the input and
 * retries once after an impossible exception code.
 */
#include "commands/register_commands.h"

#include "commands/number_parsing.h"
#include "commands/serial_commands.h"
#include "commands/tcp_commands.h"
#include "link/clock.h"
#include "protocol/modbus_pdu.h"
#include "window_rules/result_code.h"
#include "window_rules/serial_link.h"
#include "window_rules/rtu_transaction.h"
#include "window_rules/tcp_transaction.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace kalvenor {

namespace {

// Six "address = value" items share each log line of the multiple-write listing.
constexpr std::size_t listingItemsPerLine = 6;

// Four upper-case hex digits, zero-padded.
std::string hex4(std::uint16_t value)
{
    char text[8];
    // 0x10 gives "0010"; at most four digits and the terminator fit in the buffer.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

// "0x0010 (16)": an address as the log lines show it.
std::string addressText(std::uint16_t address)
{
    return "0x" + hex4(address) + " (" + std::to_string(address) + ")";
}

// "$00FF (255)": a register value as the log lines show it.
std::string valueText(std::uint16_t value)
{
    return "$" + hex4(value) + " (" + std::to_string(value) + ")";
}

std::string_view trimBlanks(std::string_view text)
{
    // Only spaces are trimmed, not tabs; an all-blank text gives an empty view.
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string_view::npos)
        return {};
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

void reportFailure(OperatorView& view, ResultCode r)
{
    // The same message goes to the log, marked "! ", and to a dialog titled "Fehler".
    const std::string message = resultMessage(r);
    view.appendLog("! " + message);
    view.messageBox("Fehler", message);
}

bool requireSerialPort(ModbusState& state, OperatorView& view)
{
    // A set handle means the port is open.
    if (state.serial.handle)
        return true;
    view.messageBox("Hinweis", "Bitte zuerst den Port öffnen.");
    return false;
}

bool requireTcpConnection(ModbusState& state, OperatorView& view)
{
    if (state.tcp.connection)
        return true;
    view.messageBox("Hinweis", "Bitte zuerst TCP verbinden.");
    return false;
}

// Runs a TCP transaction; after a code that means the stream is lost or out of step it
// reconnects and runs it once more. The second result stands, whatever it is.
template <typename Transaction>
ResultCode runTcpWithResync(
    ModbusState& state, OperatorView& view, const std::string& retryLine, Transaction transaction)
{
    // The lambda captures by reference, so a second run writes into the same output variables as
    // the first.
    ResultCode r = transaction();
    // The retry happens only when the code calls for a resync and the reconnect succeeded; the
    // retry line is logged between the two runs.
    if (isTcpResyncCode(r) && tcpResync(state, view)) {
        view.appendLog(retryLine);
        r = transaction();
    }
    return r;
}

void dumpTcpRequest(ModbusState& state, OperatorView& view)
{
    // Dumps whatever the state's TCP TX buffer holds after the transaction, so after a retry it
    // shows the frame of that later attempt.
    view.logDump("TX-TCP", state.tcpTxFrame.data(), state.tcpTxLength);
}

void dumpTcpResponse(ModbusState& state, OperatorView& view)
{
    view.logDump("RX-TCP", state.tcpRxFrame.data(), state.tcpRxLength);
}

std::uint8_t readFunctionCode(OperatorView& view, WidgetId typeCombo)
{
    // Combo index 0 selects FC03, any other index FC04.
    return view.currentIndex(typeCombo) == 0 ? 3 : 4;
}

// Over RTU and TCP alike: "OK: FC03 – 2 Register ab 0x0010 (16)".
std::string readSuccessLine(std::uint8_t functionCode, std::uint16_t quantity, std::uint16_t start)
{
    // Any function code other than 3 is labelled FC04.
    return std::string(functionCode == 3 ? "OK: FC03" : "OK: FC04") + " – "
        + std::to_string(quantity) + " Register ab " + addressText(start);
}

std::string writeSingleSuccessLine(
    std::uint16_t address, std::uint16_t value, std::string_view transport)
{
    return "OK: FC06" + std::string(transport) + " – Reg " + addressText(address)
        + " := " + valueText(value);
}

std::string writeMultipleSuccessLine(
    std::size_t count, std::uint16_t start, std::string_view transport)
{
    return "OK: FC16" + std::string(transport) + " – " + std::to_string(count) + " Register ab "
        + addressText(start);
}

// Reads the start address and the value list of a multiple write; false (after the
// "Hinweis" box) when the list is empty or holds too many values.
bool readValueList(OperatorView& view, WidgetId startField, WidgetId valuesField,
    std::uint16_t& start, std::vector<std::uint16_t>& values, std::size_t& count)
{
    // The start address is taken as parsed, with no range check.
    start = parseWord(view.text(startField));
    const std::string text = view.text(valuesField);
    if (trimBlanks(text).empty()) {
        view.messageBox("Hinweis", "Bitte Werte angeben (z. B. 10,20,30).");
        return false;
    }
    // The count comes from parseValueList, not from the text; anything outside
    // 1..maxWriteRegisters stops the command.
    count = parseValueList(text, values);
    if (count < 1 || count > maxWriteRegisters) {
        view.messageBox("Hinweis", "Anzahl Werte muss 1..123 sein.");
        return false;
    }
    return true;
}

} // namespace

std::vector<RegisterRow> registerRows(std::uint16_t start, const std::vector<std::uint16_t>& values)
{
    // Start 0xFFFF with values 255 and 1 gives rows ("0xFFFF", "65535", "$00FF", "255") and then
    // ("0x0000", "0", "$0001", "1").
    std::vector<RegisterRow> rows;
    rows.reserve(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) {
        const auto address = static_cast<std::uint16_t>(start + k); // wraps at 65536
        rows.push_back({"0x" + hex4(address), std::to_string(address), "$" + hex4(values[k]),
            std::to_string(values[k])});
    }
    return rows;
}

void rtuReadCommand(ModbusState& state, OperatorView& view)
{
    if (!requireSerialPort(state, view))
        return;
    // Current port settings are read from the window before each transaction.
    serialReadSettings(state, view);
    const std::uint8_t functionCode = readFunctionCode(view, WidgetId::RtuReadTypeCombo);
    const std::uint16_t start = parseWord(view.text(WidgetId::RtuReadStartField));
    const std::uint16_t quantity = parseWord(view.text(WidgetId::RtuReadCountField));
    // A quantity of 0, or one above maxReadRegisters, stops the command before anything is sent.
    if (quantity == 0 || quantity > maxReadRegisters) {
        view.messageBox("Hinweis", "Anzahl muss 1..125 sein.");
        return;
    }

    // Builds the request into the state's TX buffer so it can be dumped before the transaction
    // runs.
    const std::size_t requestLength = rtuBuildReadRequest(state, functionCode, start, quantity);
    view.logDump("TX", state.rtuTxFrame.data(), requestLength);

    std::vector<std::uint16_t> values;
    const ResultCode r = rtuReadRegisters(state, functionCode, start, quantity, values);
    // A negative ResultCode is a failure; the RX dump and the table update happen only on success.
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    // The RX dump length is computed from the quantity, not measured from the reply.
    view.logDump(
        "RX", state.responseBuffer.data(), static_cast<std::size_t>(rtuReadReplyLength(quantity)));
    view.appendLog(readSuccessLine(functionCode, quantity, start));
    view.setRegisterRows(WidgetId::RtuRegisterList, registerRows(start, values));
}

void tcpReadCommand(ModbusState& state, OperatorView& view)
{
    if (!requireTcpConnection(state, view))
        return;
    tcpReadSettings(state, view);
    const std::uint8_t functionCode = readFunctionCode(view, WidgetId::TcpReadTypeCombo);
    const std::uint16_t start = parseWord(view.text(WidgetId::TcpReadStartField));
    const std::uint16_t quantity = parseWord(view.text(WidgetId::TcpReadCountField));
    if (quantity == 0 || quantity > maxReadRegisters) {
        view.messageBox("Hinweis", "Anzahl muss 1..125 sein.");
        return;
    }

    std::vector<std::uint16_t> values;
    const ResultCode r
        = runTcpWithResync(state, view, "TCP erneut verbunden. Erneuter Leseversuch...",
            [&] { return tcpReadRegisters(state, functionCode, start, quantity, values); });
    // The request is dumped even on failure; the response only on success.
    dumpTcpRequest(state, view);
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    dumpTcpResponse(state, view);
    view.appendLog(readSuccessLine(functionCode, quantity, start));
    view.setRegisterRows(WidgetId::TcpRegisterList, registerRows(start, values));
}

void rtuWriteSingleCommand(ModbusState& state, OperatorView& view)
{
    if (!requireSerialPort(state, view))
        return;
    serialReadSettings(state, view);
    const std::uint16_t address = parseWord(view.text(WidgetId::RtuWriteAddressField));
    const std::uint16_t value = parseWord(view.text(WidgetId::RtuWriteValueField));

    const std::size_t requestLength = rtuBuildWriteSingleRequest(state, address, value);
    view.logDump("TX", state.rtuTxFrame.data(), requestLength);

    const ResultCode r = rtuWriteSingleRegister(state, address, value);
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    // An RTU FC06 reply echoes the request: address, function, register, value and CRC, 8 bytes.
    view.logDump("RX", state.responseBuffer.data(), 8);
    view.appendLog(writeSingleSuccessLine(address, value, ""));
}

void tcpWriteSingleCommand(ModbusState& state, OperatorView& view)
{
    if (!requireTcpConnection(state, view))
        return;
    tcpReadSettings(state, view);
    const std::uint16_t address = parseWord(view.text(WidgetId::TcpWriteAddressField));
    const std::uint16_t value = parseWord(view.text(WidgetId::TcpWriteValueField));

    const ResultCode r
        = runTcpWithResync(state, view, "TCP erneut verbunden. Erneuter Schreibversuch (FC06)...",
            [&] { return tcpWriteSingleRegister(state, address, value); });
    dumpTcpRequest(state, view);
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    dumpTcpResponse(state, view);
    view.appendLog(writeSingleSuccessLine(address, value, " (TCP)"));
}

void rtuWriteMultipleCommand(ModbusState& state, OperatorView& view)
{
    if (!requireSerialPort(state, view))
        return;
    serialReadSettings(state, view);
    std::uint16_t start = 0;
    std::vector<std::uint16_t> values;
    std::size_t count = 0;
    if (!readValueList(view, WidgetId::RtuWriteStartField, WidgetId::RtuWriteValuesField, start,
            values, count))
        return;

    const std::size_t requestLength = rtuBuildWriteMultipleRequest(state, start, values, count);
    view.logDump("TX", state.rtuTxFrame.data(), requestLength);

    ResultCode r = rtuWriteMultipleRegisters(state, start, values, count);
    // After a drain and a 5 ms pause the write is sent once more, and the second result stands. No
    // other failure code is retried here.
    if (r == RC_RTU_BAD_EXCEPTION) {
        // An exception code no device sends means we read into the middle of something else:
        // throw the input away and ask once more.
        view.appendLog(
            "Hinweis: RTU-Stream neu synchronisieren – RX spülen & einmal erneut senden...");
        serialDrain(state.serial);
        state.serial.clock->sleepMs(5);
        r = rtuWriteMultipleRegisters(state, start, values, count);
    }
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    view.logDump("RX", state.responseBuffer.data(), 8);
    view.appendLog(writeMultipleSuccessLine(count, start, ""));

    std::string line;
    // Count 8 gives two log lines: items 0 to 5 after a four-space indent, joined by ", ", then
    // items 6 and 7. The listing shows only on the RTU path.
    for (std::size_t i = 0; i < count; ++i) {
        line += (i % listingItemsPerLine == 0) ? "    " : ", ";
        line += addressText(static_cast<std::uint16_t>(start + i)) + " = " + valueText(values[i]);
        if (i % listingItemsPerLine == listingItemsPerLine - 1 || i == count - 1) {
            view.appendLog(line);
            line.clear();
        }
    }
}

void tcpWriteMultipleCommand(ModbusState& state, OperatorView& view)
{
    if (!requireTcpConnection(state, view))
        return;
    tcpReadSettings(state, view);
    std::uint16_t start = 0;
    std::vector<std::uint16_t> values;
    std::size_t count = 0;
    if (!readValueList(view, WidgetId::TcpWriteStartField, WidgetId::TcpWriteValuesField, start,
            values, count))
        return;

    const ResultCode r
        = runTcpWithResync(state, view, "TCP erneut verbunden. Erneuter Schreibversuch (FC16)...",
            [&] { return tcpWriteMultipleRegisters(state, start, values, count); });
    // As with reads, the request dump follows the transaction, after any retry.
    dumpTcpRequest(state, view);
    if (r < 0) {
        reportFailure(view, r);
        return;
    }
    dumpTcpResponse(state, view);
    view.appendLog(writeMultipleSuccessLine(count, start, " (TCP)"));
}

} // namespace kalvenor
