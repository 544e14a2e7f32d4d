/*
 * Turns each Record of a run into text in one of three formats: an aligned table, CSV, or one JSON
 * object per line, chosen by makeOutput from Options.format. Each format is an Output whose
 * record() is called once per result. It reads the shared Options for command, table, type and
 * addressing, and writes to the given stream; the table format sends failures to the error stream
 * instead. Timestamps come from isoLocalTime and timeOfDay, which share a per-thread cache of the
 * current local second. FlushPolicy separately decides when buffered output is flushed: after
 * every record, or once the oldest unflushed record would wait past a limit.
 */
#include "cli/output.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <ctime>
#include <ostream>

namespace kalvenor::cli {

namespace {

using nlohmann::json;

// A single-digit value gets a leading zero ("07"); anything wider comes back as is.
std::string twoDigits(int v)
{
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// Millisecond within the second as three digits, e.g. 1234567 ms since the epoch gives "567".
std::string millis(std::chrono::system_clock::time_point time)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count()
        % 1000;
    // Before the epoch the remainder is negative: -1234 % 1000 is -234, and adding 1000 gives 766,
    // the milliseconds past the earlier whole second.
    if (ms < 0)
        ms += 1000;
    const char digits[3] = {static_cast<char>('0' + ms / 100),
        static_cast<char>('0' + ms / 10 % 10), static_cast<char>('0' + ms % 10)};
    return std::string(digits, 3);
}

// Local time of one second, formatted. A local offset changes only on a whole second, so one
// conversion serves every stamp within it: back-to-back polls stamp thousands a second.
struct LocalSecond
{
    // The time_t key of the cached conversion; valid stays false until the first conversion, so a
    // real time_t of 0 is never taken for a cache hit.
    std::time_t second = 0;
    bool valid = false;
    std::tm parts {};
    std::string date; // 2026-12-12T15:04:05
    std::string offset; // +01:00
};

// The cache is thread_local, so threads never share it; the returned reference stays current only
// until the same thread asks for a different second.
const LocalSecond& localSecond(std::chrono::system_clock::time_point time)
{
    thread_local LocalSecond cached;
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    if (cached.valid && cached.second == seconds)
        return cached;
    cached.second = seconds;
    cached.valid = true;
    // Cleared first so that a failed localtime_r leaves zeros rather than the fields of the
    // previous second.
    cached.parts = {};
    localtime_r(&seconds, &cached.parts);
    char date[32];
    // strftime returns the number of characters written, or 0 if they did not fit; the 19
    // characters of this format fit in 32.
    cached.date.assign(date, std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &cached.parts));
    // tm_gmtoff counts seconds east of UTC; e.g. -16200 gives -270 minutes, magnitude 270, and the
    // text "-04:30".
    const long offset = cached.parts.tm_gmtoff / 60;
    const long magnitude = offset < 0 ? -offset : offset;
    cached.offset = (offset < 0 ? "-" : "+") + twoDigits(static_cast<int>(magnitude / 60)) + ":"
        + twoDigits(static_cast<int>(magnitude % 60));
    return cached;
}

const char* statusName(const Failure& f) { return failureKindName(f.kind); }

// The detail as outputs show it: an exception names its code as well.
std::string failureDetail(const Failure& f)
{
    // A detail "X" with exception code 2 becomes "X (code 2)"; other kinds keep the detail
    // unchanged.
    if (f.kind == FailureKind::Exception)
        return f.detail + " (code " + std::to_string(f.exceptionCode) + ")";
    return f.detail;
}

json failureJson(const Failure& f)
{
    // The "code" key is present only for exceptions, so a reader can tell them apart by its
    // presence.
    json error = {{"kind", failureKindName(f.kind)}, {"detail", f.detail}};
    if (f.kind == FailureKind::Exception)
        error["code"] = f.exceptionCode;
    return error;
}

// Numbers stay numbers; NaN and the infinities, which JSON has no numbers for, become the
// strings "nan", "inf" and "-inf", as the other outputs write them.
json valueJson(const DataValue& value)
{
    // Integers keep their signedness in the JSON, and a string value is the remaining case.
    if (const auto* u = std::get_if<std::uint64_t>(&value))
        return *u;
    if (const auto* s = std::get_if<std::int64_t>(&value))
        return *s;
    if (const auto* d = std::get_if<double>(&value)) {
        if (!std::isfinite(*d))
            return formatValue(value);
        return *d;
    }
    return std::get<std::string>(value);
}

std::string csvField(const std::string& text)
{
    // Quoting happens only when needed; inside quotes each '"' is doubled, so a"b,c becomes
    // "a""b,c".
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

bool readsRegisters(const Options& o)
{
    // rw always reads registers; read of coils or discrete inputs yields bits instead, one per
    // address.
    return o.command == Command::ReadWrite
        || (o.command == Command::Read && (o.table == Table::Holding || o.table == Table::Input));
}

// Addresses as the user counts them, one per value read.
std::vector<int> valueAddresses(const Options& o)
{
    // E.g. address 99 with oneBased, quantity 3 and a type of two registers per value gives 100,
    // 102, 104.
    const int base = o.address + (o.oneBased ? 1 : 0);
    std::vector<int> addresses;
    if (readsRegisters(o)) {
        // An ascii read is one string over all its registers, so it gets one address.
        if (o.type == DataType::Ascii)
            return {base};
        for (int i = 0; i < o.quantity; ++i)
            addresses.push_back(base + i * registersPerValue(o.type));
    } else {
        for (int i = 0; i < o.quantity; ++i)
            addresses.push_back(base + i);
    }
    return addresses;
}

std::string identificationSummary(const Record& r)
{
    std::string text;
    for (const auto& object : r.objects) {
        // Only objects 0 to 2 (VendorName, ProductCode, MajorMinorRevision) go into the summary,
        // joined by " / ".
        if (object.id > 2)
            continue;
        if (!text.empty())
            text += " / ";
        text += escapedText(object.value);
    }
    return text;
}

// Human-readable output: a header line per record, then one right-aligned address and value per
// row. Failures go to the error stream with a short time of day, so the data stream holds only
// results.
class TableOutput final : public Output
{
public:
    TableOutput(const Options& o, std::ostream& out, std::ostream& err)
        : m_o(o)
        , m_out(out)
        , m_err(err)
    {
    }

    void record(const Record& r) override
    {
        // The first address as the user counts it; bit rows count on from here.
        const int shown = r.address + (m_o.oneBased ? 1 : 0);
        if (m_o.command == Command::Scan) {
            // Scan prints one line per unit found, with the identification or the reason it
            // failed.
            m_out << "unit " << pad(std::to_string(r.unit), 4) << r.line << "  " << r.answer;
            if (!r.objects.empty())
                m_out << "  id: " << identificationSummary(r);
            else if (r.idFailure)
                m_out << "  id: " << statusName(r.idFailure) << " " << failureDetail(r.idFailure);
            m_out << "\n";
            return;
        }
        if (r.failure) {
            m_err << "kalvenor-cli: " << timeOfDay(r.time) << " unit " << r.unit << ": "
                  << functionName(r.functionCode) << " at " << shown << ": "
                  << statusName(r.failure) << ": " << failureDetail(r.failure) << "\n";
            return;
        }
        m_out << "# " << isoLocalTime(r.time) << "  unit " << r.unit << "  "
              << functionName(r.functionCode);
        switch (m_o.command) {
        case Command::Read:
        case Command::ReadWrite:
            if (readsRegisters(m_o)) {
                m_out << "  " << dataTypeName(m_o.type) << " " << wordOrderName(m_o.order) << "\n";
                const auto addresses = valueAddresses(m_o);
                // Bounded by both sizes, so a record with fewer values than the options imply
                // prints only what it has.
                for (std::size_t i = 0; i < r.values.size() && i < addresses.size(); ++i)
                    row(addresses[i], formatValue(r.values[i]));
            } else {
                m_out << "\n";
                for (std::size_t i = 0; i < r.bits.size(); ++i)
                    row(shown + static_cast<int>(i), r.bits[i] ? "1" : "0");
            }
            break;
        case Command::Write:
            if (r.broadcast)
                m_out << "  " << shown << ": sent as a broadcast, no reply awaited\n";
            else
                m_out << "  " << shown << ": " << r.written << " written\n";
            break;
        case Command::Identify:
            m_out << "  conformity 0x" << hex(r.conformityLevel) << "\n";
            for (const auto& object : r.objects)
                m_out << "  " << pad(deviceIdObjectName(object.id), 20) << escapedText(object.value)
                      << "\n";
            break;
        case Command::Scan:
            break;
        }
    }

private:
    // Right-aligns the address in six columns; longer addresses push the value right.
    void row(int address, const std::string& value)
    {
        const std::string a = std::to_string(address);
        m_out << std::string(a.size() < 6 ? 6 - a.size() : 0, ' ') << a << "  " << value << "\n";
    }
    // Always leaves at least one trailing space, so a name as long as the width still has a gap
    // after it: pad("12", 4) gives "12  ".
    static std::string pad(std::string s, std::size_t width)
    {
        s.resize(std::max(width, s.size() + 1), ' ');
        return s;
    }
    static std::string hex(unsigned v)
    {
        // Two uppercase hex digits of the low byte only.
        static const char digits[] = "0123456789ABCDEF";
        return std::string {digits[(v >> 4) & 0xF], digits[v & 0xF]};
    }

    const Options& m_o;
    std::ostream& m_out;
    std::ostream& m_err;
};

// One CSV row per record (identify: one per object), each starting with time, unit, status and
// detail.
class CsvOutput final : public Output
{
public:
    // The header comes at once, so that a run that finds or reads nothing still leaves a file
    // a CSV reader takes.
    CsvOutput(const Options& o, std::ostream& out)
        : m_o(o)
        , m_out(out)
    {
        header();
    }

    void record(const Record& r) override
    {
        const std::string lead = csvField(isoLocalTime(r.time)) + "," + std::to_string(r.unit) + ","
            + statusName(r.failure) + "," + csvField(r.failure ? failureDetail(r.failure) : "");
        switch (m_o.command) {
        case Command::Read:
        case Command::ReadWrite: {
            m_out << lead;
            // The column count comes from the options, not the record, so every row matches the
            // header; a failed read leaves its value columns empty.
            const std::size_t columns = valueAddresses(m_o).size();
            for (std::size_t i = 0; i < columns; ++i) {
                m_out << ",";
                if (i < r.values.size())
                    m_out << csvField(formatValue(r.values[i]));
                else if (i < r.bits.size())
                    m_out << (r.bits[i] ? "1" : "0");
            }
            m_out << "\n";
            break;
        }
        case Command::Write:
            m_out << lead << "," << r.written << "," << (r.broadcast ? "1" : "0") << "\n";
            break;
        case Command::Identify:
            // A failed or empty identification still gets a row, with its three object columns
            // empty.
            if (r.failure || r.objects.empty())
                m_out << lead << ",,,\n";
            for (const auto& object : r.objects) {
                m_out << lead << "," << static_cast<int>(object.id) << ","
                      << deviceIdObjectName(object.id) << "," << csvField(escapedText(object.value))
                      << "\n";
            }
            break;
        case Command::Scan:
            m_out << lead << "," << csvField(r.line) << "," << csvField(r.answer) << ","
                  << csvField(identificationSummary(r)) << "\n";
            break;
        }
    }

private:
    void header()
    {
        m_out << "time,unit,status,detail";
        switch (m_o.command) {
        case Command::Read:
        case Command::ReadWrite:
            for (int address : valueAddresses(m_o))
                m_out << "," << address;
            break;
        case Command::Write:
            m_out << ",written,broadcast";
            break;
        case Command::Identify:
            m_out << ",object,name,value";
            break;
        case Command::Scan:
            m_out << ",line,answer,identification";
            break;
        }
        m_out << "\n";
        // Flushed at once so the header is in the file even if the run then waits or ends early.
        m_out.flush();
    }

    const Options& m_o;
    std::ostream& m_out;
};

// One JSON object per record and line, with time, link, unit, function, address and latency in
// each, plus results or an "error" object.
class JsonLinesOutput final : public Output
{
public:
    JsonLinesOutput(const Options& o, std::ostream& out)
        : m_o(o)
        , m_out(out)
    {
    }

    void record(const Record& r) override
    {
        json j = {{"time", isoLocalTime(r.time)},
            {"link", m_o.command == Command::Scan && !r.line.empty() ? r.line : m_link},
            {"unit", r.unit}, {"function", functionName(r.functionCode)}, {"fc", r.functionCode},
            {"address", r.address + (m_o.oneBased ? 1 : 0)}};
        if (r.failure) {
            j["error"] = failureJson(r.failure);
        } else {
            switch (m_o.command) {
            case Command::Read:
            case Command::ReadWrite:
                if (readsRegisters(m_o)) {
                    j["type"] = dataTypeName(m_o.type);
                    j["order"] = wordOrderName(m_o.order);
                    auto& values = reusedValues(j, r.values.size());
                    for (const auto& v : r.values)
                        values.push_back(valueJson(v));
                } else {
                    auto& values = reusedValues(j, r.bits.size());
                    for (bool b : r.bits)
                        values.emplace_back(b);
                }
                break;
            case Command::Write:
                j["written"] = r.written;
                j["broadcast"] = r.broadcast;
                break;
            case Command::Identify:
            case Command::Scan:
                if (m_o.command == Command::Scan)
                    j["answer"] = r.answer;
                // Scan adds objects only when identification returned some; identify always writes
                // the array, even empty.
                if (!r.objects.empty() || m_o.command == Command::Identify) {
                    json objects = json::array();
                    for (const auto& object : r.objects) {
                        objects.push_back(
                            {{"id", object.id}, {"name", deviceIdObjectName(object.id)},
                                {"value", escapedText(object.value)}});
                    }
                    j["conformity"] = r.conformityLevel;
                    j["objects"] = std::move(objects);
                } else if (r.idFailure) {
                    j["identification_error"] = failureJson(r.idFailure);
                }
                break;
            }
        }
        // Microseconds become fractional milliseconds: 1534 gives 1.534.
        j["latency_ms"] = static_cast<double>(r.latencyUs) / 1000.0;
        // Built into one string and written with one insertion.
        std::string line = j.dump();
        line += '\n';
        m_out << line;
        // The values array is taken back out of the finished record so the next one reuses its
        // capacity.
        if (const auto values = j.find("values"); values != j.end())
            m_values = std::move(*values);
    }

private:
    // The array of values lends its storage from one record to the next: polls of 125 registers
    // back to back would otherwise build and tear down an array of 125 each time.
    json::array_t& reusedValues(json& record, std::size_t size)
    {
        // Needed on first use and after a record without values, when m_values holds no array.
        if (!m_values.is_array())
            m_values = json::array();
        auto& values = record["values"];
        values = std::move(m_values);
        auto& array = values.get_ref<json::array_t&>();
        array.clear();
        array.reserve(size);
        return array;
    }

    const Options& m_o;
    std::ostream& m_out;
    // Initialised from m_o, which works only because m_o is declared above it.
    const std::string m_link = m_o.link.describe();
    json m_values;
};

} // namespace

// Date and time to the second, a dot, three millisecond digits, then the local offset as +HH:MM or
// -HH:MM.
std::string isoLocalTime(std::chrono::system_clock::time_point time)
{
    const LocalSecond& local = localSecond(time);
    std::string text;
    text.reserve(local.date.size() + 4 + local.offset.size());
    text += local.date;
    text += '.';
    text += millis(time);
    text += local.offset;
    return text;
}

// The shorter stamp used on table error lines: hours, minutes, seconds and milliseconds.
std::string timeOfDay(std::chrono::system_clock::time_point time)
{
    const std::tm& t = localSecond(time).parts;
    return twoDigits(t.tm_hour) + ":" + twoDigits(t.tm_min) + ":" + twoDigits(t.tm_sec) + "."
        + millis(time);
}

// E.g. sent bytes 0x01 0x03 give "TX 01 03".
std::string frameText(bool sent, const std::uint8_t* bytes, std::size_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = sent ? "TX" : "RX";
    for (std::size_t i = 0; i < n; ++i) {
        text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xF];
    }
    return text;
}

// Ids 0 to 6 have names; any other id becomes e.g. "object 0x80".
std::string deviceIdObjectName(std::uint8_t id)
{
    static const char* const names[] = {"VendorName", "ProductCode", "MajorMinorRevision",
        "VendorUrl", "ProductName", "ModelName", "UserApplicationName"};
    if (id < std::size(names))
        return names[id];
    static const char digits[] = "0123456789ABCDEF";
    return std::string("object 0x") + digits[id >> 4] + digits[id & 0xF];
}

std::string escapedText(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // The backslash is escaped too, so every "\x" in the output starts an escape: a newline
        // shows as \x0A and a backslash as \x5C.
        if (b >= 0x20 && b <= 0x7E && b != '\\') {
            text += c;
        } else {
            text += "\\x";
            text += digits[b >> 4];
            text += digits[b & 0xF];
        }
    }
    return text;
}

std::string functionName(std::uint8_t functionCode)
{
    switch (functionCode) {
    case fcReadCoils:
        return "read coils";
    case fcReadDiscreteInputs:
        return "read discrete inputs";
    case fcReadHoldingRegisters:
        return "read holding registers";
    case fcReadInputRegisters:
        return "read input registers";
    case fcWriteSingleCoil:
        return "write single coil";
    case fcWriteSingleRegister:
        return "write single register";
    case fcWriteMultipleCoils:
        return "write multiple coils";
    case fcWriteMultipleRegisters:
        return "write multiple registers";
    case fcReadWriteMultipleRegisters:
        return "read/write multiple registers";
    case fcEncapsulatedInterface:
        return "read device identification";
    default:
        // An unknown code is shown by number, e.g. "function 65".
        return "function " + std::to_string(functionCode);
    }
}

FlushPolicy::FlushPolicy(std::ostream& out, bool eachRecord, Clock::duration maxDelay)
    : m_out(out)
    , m_eachRecord(eachRecord)
    , m_maxDelay(maxDelay)
{
}

// Only the first unflushed write sets m_oldest; later writes until the next flush leave it, so the
// delay counts from the oldest waiting record.
void FlushPolicy::written(Clock::time_point now)
{
    if (m_eachRecord) {
        m_out.flush();
        return;
    }
    if (!m_pending) {
        m_pending = true;
        m_oldest = now;
    }
}

void FlushPolicy::beforeRequest(Clock::time_point now, Clock::duration expected)
{
    // Flushes now if the data would otherwise wait past maxDelay by the end of the next request:
    // with a 1 s limit, oldest at 0, now 0.7 s and 0.4 s expected, 1.1 s reaches the limit.
    if (m_pending && now + expected - m_oldest >= m_maxDelay)
        flush();
}

void FlushPolicy::flush()
{
    m_out.flush();
    m_pending = false;
}

std::unique_ptr<Output> makeOutput(const Options& options, std::ostream& out, std::ostream& err)
{
    // Table is the fallback format and the only one given the error stream.
    switch (options.format) {
    case OutputFormat::Csv:
        return std::make_unique<CsvOutput>(options, out);
    case OutputFormat::Jsonl:
        return std::make_unique<JsonLinesOutput>(options, out);
    case OutputFormat::Table:
        break;
    }
    return std::make_unique<TableOutput>(options, out, err);
}

} // namespace kalvenor::cli
