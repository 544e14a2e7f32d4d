/*
 * Turns a TOML plan into a Plan and gathers every problem it finds as a PlanError instead of
 * stopping at the first. readPlanFile loads the file's bytes and hands them to readPlanText, which
 * parses them with toml++, lets one Reader walk the document and then sorts the errors into the
 * file's order. The Reader reads the output tables first, then each line, its devices and their
 * points, checking each table's keys against its level and passing a copy of Defaults downward so
 * every level starts from its parent's resolved settings. Typed getters report wrong types and
 * ranges where they are written and return nullopt, so a bad value leaves the inherited one in
 * place and reading goes on. Names are checked for duplicates as each level is read; once all
 * lines are read, cross-checks look for one serial port or endpoint on two lines and for two
 * points on one MQTT topic.
 */
#include "acquire/plan_reader.h"

#include "protocol/data_format.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace kalvenor::acquire {

namespace {

// The largest millisecond setting: a day, far beyond any sane period, far below overflow.
constexpr std::int64_t MaxMs = 86'400'000;
// Registers one request reads (FC03/04) and writes (FC16) at most, bits one request reads.
constexpr int ProtocolMaxRegisters = 125;
// Caps a writable point's registers; ProtocolMaxBits bounds max_bits, and one less than it bounds
// max_gap.
constexpr int ProtocolMaxWriteRegisters = 123;
constexpr int ProtocolMaxBits = 2000;

// The four places a key can be written; it chooses the key sets knownAt and keysAt accept and
// names the place in unknown-key messages.
enum class Level
{
    Root,
    Line,
    Device,
    Point,
};

// Words for messages such as "a device setting, not a point's".
const char* levelName(Level level)
{
    switch (level) {
    case Level::Root:
        return "top-level";
    case Level::Line:
        return "line";
    case Level::Device:
        return "device";
    case Level::Point:
        return "point";
    }
    return "?";
}

// Settings every level may give: a device's override its line's, a point's interval its device's.
const std::set<std::string_view> TimingKeys = { "timeout_ms", "retries", "gap_ms", "max_registers",
    "max_bits", "max_gap", "interval_ms", "backoff_min_ms", "backoff_max_ms" };
// Point settings a line or a device may give for all its points.
const std::set<std::string_view> PointDefaultKeys = { "order", "publish", "max_age_ms", "no_merge" };
// Keys only a line takes: its name, its link (rtu, tcp, rtu_tcp), the serial framing, link timing
// and its device array. connect_pause_ms is here and not in TimingKeys, so devices inherit it but
// cannot set their own.
const std::set<std::string_view> LineOnlyKeys = { "name", "rtu", "tcp", "rtu_tcp", "baud",
    "parity", "data_bits", "stop_bits", "rs485", "connect_timeout_ms", "connect_pause_ms",
    "device" };
// A device adds only its name, unit and point array to the timing and point-default keys.
const std::set<std::string_view> DeviceOnlyKeys = { "name", "unit", "point" };
// A point's keys stand alone: of the timing keys only interval_ms is listed, beside the point
// defaults, so timeout_ms or retries on a point are unknown keys there.
const std::set<std::string_view> PointKeys = { "name", "table", "address", "type", "order",
    "count", "bit", "bits", "scale", "offset", "unit_of_measure", "deadband", "publish",
    "max_age_ms", "interval_ms", "no_merge", "writable", "min", "max", "topic" };
// The tables beside [[line]]: where samples go besides JSON Lines, and the spool behind them.
const std::set<std::string_view> RootKeys = { "line", "mqtt", "spool", "influxdb", "prometheus" };

// Line and device accept their own keys plus every timing and point-default key; a point and the
// root accept only their own list.
bool knownAt(Level level, std::string_view key)
{
    switch (level) {
    case Level::Root:
        return RootKeys.count(key) > 0;
    case Level::Line:
        return LineOnlyKeys.count(key) || TimingKeys.count(key) || PointDefaultKeys.count(key);
    case Level::Device:
        return DeviceOnlyKeys.count(key) || TimingKeys.count(key) || PointDefaultKeys.count(key);
    case Level::Point:
        return PointKeys.count(key) > 0;
    }
    return false;
}

// The same keys knownAt accepts, merged into one sorted list for the suggestion search; the views
// refer to the string literals behind the static sets, so they outlive the call.
std::vector<std::string_view> keysAt(Level level)
{
    std::set<std::string_view> keys;
    switch (level) {
    case Level::Root:
        keys = RootKeys;
        break;
    case Level::Line:
        keys.insert(LineOnlyKeys.begin(), LineOnlyKeys.end());
        keys.insert(TimingKeys.begin(), TimingKeys.end());
        keys.insert(PointDefaultKeys.begin(), PointDefaultKeys.end());
        break;
    case Level::Device:
        keys.insert(DeviceOnlyKeys.begin(), DeviceOnlyKeys.end());
        keys.insert(TimingKeys.begin(), TimingKeys.end());
        keys.insert(PointDefaultKeys.begin(), PointDefaultKeys.end());
        break;
    case Level::Point:
        keys.insert(PointKeys.begin(), PointKeys.end());
        break;
    }
    return { keys.begin(), keys.end() };
}

// Names other tools and device manuals use for the plan's keys.
const std::map<std::string_view, std::string_view> Aliases = {
    { "slave", "unit" },
    { "slave_id", "unit" },
    { "unit_id", "unit" },
    { "device_id", "unit" },
    { "register", "address" },
    { "reg", "address" },
    { "start", "address" },
    { "data_type", "type" },
    { "datatype", "type" },
    { "format", "type" },
    { "byte_order", "order" },
    { "word_order", "order" },
    { "endian", "order" },
    { "endianness", "order" },
    { "function", "table" },
    { "fc", "table" },
    { "register_type", "table" },
    { "interval", "interval_ms" },
    { "poll_interval", "interval_ms" },
    { "period", "interval_ms" },
    { "period_ms", "interval_ms" },
    { "timeout", "timeout_ms" },
    { "unit_of_measurement", "unit_of_measure" },
    { "uom", "unit_of_measure" },
    { "units", "unit_of_measure" },
    { "baudrate", "baud" },
    { "baud_rate", "baud" },
    { "speed", "baud" },
    { "serial", "rtu" },
    { "host", "tcp" },
    { "gateway", "rtu_tcp" },
    { "factor", "scale" },
    { "multiplier", "scale" },
    { "gain", "scale" },
    { "length", "count" },
    { "size", "count" },
    { "readonly", "writable" },
    { "read_only", "writable" },
    { "devices", "device" },
    { "points", "point" },
    { "lines", "line" },
};

// Levenshtein distance kept in one row: before pass i, row[j] is the distance between b's first j
// characters and a's first i-1, and the pass turns it into the distance for a's first i. Example:
// "timout_ms" to "timeout_ms" is 1, one inserted e.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal holds the previous pass's row[j-1], which the in-place update has already
        // overwritten by the time column j needs it.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            // Deletion, insertion, or substitution, which costs nothing when the two characters
            // match.
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1]) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The reason for a key the level does not have: where it belongs, or what was probably meant.
std::string unknownKeyReason(Level level, std::string_view key)
{
    // A key that another level knows gets that level named instead of a guess: "address" on a
    // device gives "a point setting, not a device's". Root keys are never offered this way, and at
    // the root this step is skipped.
    if (level != Level::Root) {
        std::string others;
        for (Level other : { Level::Line, Level::Device, Level::Point }) {
            if (other != level && knownAt(other, key))
                others += (others.empty() ? "" : " or ") + std::string(levelName(other));
        }
        if (!others.empty())
            return "a " + others + " setting, not a " + levelName(level) + "'s";
    }
    // Keys are matched with their case, so "Timeout_MS" is unknown; its lower-case form is tried
    // first and offered when the level knows it.
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string best;
    if (knownAt(level, lower)) {
        best = lower; // keys are lower case
    } else if (auto alias = Aliases.find(lower); alias != Aliases.end()) {
        if (knownAt(level, alias->second))
            return "unknown key; did you mean '" + std::string(alias->second) + "'?";
        for (Level other : { Level::Line, Level::Device, Level::Point }) {
            if (knownAt(other, alias->second)) {
                return "unknown key; did you mean '" + std::string(alias->second) + "', a "
                    + levelName(other) + " setting?";
            }
        }
    } else {
        // Only a candidate fewer than max(2, length/3) + 1 edits away is offered: a 9-character
        // key may be 3 edits off, a 5-character one 2. Strict < keeps the first of equally close
        // candidates in sorted order.
        std::size_t bestDistance = std::max<std::size_t>(2, key.size() / 3) + 1;
        for (std::string_view candidate : keysAt(level)) {
            const std::size_t distance = editDistance(lower, candidate);
            if (distance < bestDistance) {
                bestDistance = distance;
                best = candidate;
            }
        }
    }
    if (best.empty())
        return "unknown key";
    return "unknown key; did you mean '" + best + "'?";
}

// Phrases a node's TOML type for "expected ..., not ..." messages; dates and times share one
// phrase.
std::string tomlTypeName(const toml::node& node)
{
    switch (node.type()) {
    case toml::node_type::table:
        return "a table";
    case toml::node_type::array:
        return "an array";
    case toml::node_type::string:
        return "a string";
    case toml::node_type::integer:
        return "an integer";
    case toml::node_type::floating_point:
        return "a floating-point number";
    case toml::node_type::boolean:
        return "a boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
        return "a date or time";
    case toml::node_type::none:
        break;
    }
    return "nothing";
}

// Writes a number for a message by wrapping it in a DataValue for formatValue.
std::string numberText(double value)
{
    return formatValue(DataValue(value));
}

// Hex, bin and ascii count as text; every other register type counts as a number that takes scale,
// offset, deadband and a write range. Bit-table points are ruled out by the callers, not here.
bool numericType(DataType type)
{
    return type != DataType::Hex && type != DataType::Bin && type != DataType::Ascii;
}

// What a level hands down to the levels below it.
struct Defaults
{
    // The timing resolved so far. readDevice takes Defaults by value, so one device's overrides
    // reach only its own points, never its sibling devices.
    Timing timing;
    // Order for whole-register points; readPoint gives bit and bit-field points ABCD whatever is
    // inherited.
    WordOrder order = WordOrder::ABCD;
    PublishMode publish = PublishMode::EveryPoll;
    std::int64_t maxAgeMs = 0;
    bool noMerge = false;
};

// Holds the plan file's name, used for positions and for resolving relative paths, and the errors
// found so far. One Reader serves one parse: readRoot first, then takeErrors.
class Reader
{
public:
    explicit Reader(std::string file)
        : m_file(std::move(file))
    {
    }

    // Moves the errors out; call it once, after readRoot.
    std::vector<PlanError> takeErrors() { return std::move(m_errors); }

    void readRoot(const toml::table& root, Plan& plan)
    {
        // Root keys first, then the outputs before the lines, because checkTopics at the end needs
        // the MQTT settings.
        checkKeys(root, "", Level::Root);
        readOutputs(root, plan);
        const toml::node* lines = root.get("line");
        if (!lines) {
            m_errors.push_back(
                { { m_file, 1, 1 }, "line", "no [[line]] in the plan: nothing to poll" });
            return;
        }
        std::vector<const toml::table*> tables = tablesOf(*lines, "line", "[[line]]");
        // line = [] passes tablesOf without an error but yields nothing, so it gets its own
        // message.
        if (isEmptyArray(*lines))
            error(lines->source(), "line", "no lines in the plan: nothing to poll");
        // Line names must be unique across the plan; readLine and readDevice keep their own maps,
        // so device names are unique within a line and point names within a device.
        std::map<std::string, const toml::node*> names;
        std::map<std::string, const LinePlan*> links;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            LinePlan line;
            const std::string path = "line[" + std::to_string(i) + "]";
            readLine(*tables[i], path, line);
            checkUnique(*tables[i], path, "line", line.name, names);
            plan.lines.push_back(std::move(line));
        }
        // A second pass because links stores pointers into plan.lines, which push_back in the
        // first loop could move by reallocating. tables[i] and plan.lines[i] stay paired because
        // both loops run over the same tables.
        for (std::size_t i = 0; i < tables.size(); ++i)
            checkOwnLink(*tables[i], "line[" + std::to_string(i) + "]", plan.lines[i], links);
        checkTopics(plan);
    }

private:
    std::string m_file;
    std::vector<PlanError> m_errors;

    // Takes the region's start; toml++ counts lines and columns from 1, which lets formatPlanError
    // tell a place in the file from a file that could not be read.
    SourcePosition position(const toml::source_region& region) const
    {
        return { m_file, static_cast<int>(region.begin.line), static_cast<int>(region.begin.column) };
    }

    void error(const toml::source_region& region, std::string key, std::string reason)
    {
        m_errors.push_back({ position(region), std::move(key), std::move(reason) });
    }

    // Dotted key path for messages: join("line[0]", "name") is "line[0].name", and a root key such
    // as mqtt stays bare.
    static std::string join(const std::string& path, std::string_view key)
    {
        return path.empty() ? std::string(key) : path + "." + std::string(key);
    }

    // Each unknown key is reported with its suggestion and reading goes on, so the known keys
    // beside it are still checked.
    void checkKeys(const toml::table& table, const std::string& path, Level level)
    {
        for (const auto& [key, node] : table) {
            if (!knownAt(level, key.str()))
                error(key.source(), join(path, key.str()), unknownKeyReason(level, key.str()));
        }
    }

    // The tables of an array of tables ([[line]], or an inline array of inline tables).
    std::vector<const toml::table*> tablesOf(
        const toml::node& node, const std::string& path, const char* header)
    {
        // Both spellings arrive as a toml::array of tables. An element that is not a table is
        // reported and left out, and the index callers put in each path counts only the tables
        // kept.
        std::vector<const toml::table*> tables;
        const toml::array* array = node.as_array();
        if (!array) {
            error(node.source(), path,
                std::string("expected ") + header + " tables, not " + tomlTypeName(node));
            return tables;
        }
        for (const toml::node& element : *array) {
            if (const toml::table* table = element.as_table())
                tables.push_back(table);
            else
                error(element.source(), path,
                    std::string("expected ") + header + " tables, not " + tomlTypeName(element));
        }
        return tables;
    }

    static bool isEmptyArray(const toml::node& node)
    {
        return node.is_array() && node.as_array()->empty();
    }

    void checkUnique(const toml::table& table, const std::string& path, const char* what,
        const std::string& name, std::map<std::string, const toml::node*>& seen)
    {
        // An empty name means name() already reported it missing, empty or invalid, so no
        // duplicate is claimed for it. The first holder stays in the map; the error goes on the
        // later one and cites the first one's line.
        const toml::node* node = table.get("name");
        if (name.empty() || !node)
            return;
        auto [it, inserted] = seen.emplace(name, node);
        if (!inserted) {
            error(node->source(), join(path, "name"),
                std::string("duplicate ") + what + " name '" + name + "', first at line "
                    + std::to_string(it->second->source().begin.line));
        }
    }

    // Two lines on one serial port would fight over it (the second never opens), and two on one
    // endpoint would talk to one gateway's bus at once, which it serves one request at a time
    // or not at all: devices that share a port or an endpoint belong under one line.
    void checkOwnLink(const toml::table& table, const std::string& path, const LinePlan& line,
        std::map<std::string, const LinePlan*>& seen)
    {
        // linkKindName gives the key the link was written under, so node is that value and the
        // error points at it.
        const std::string key = linkKindName(line.kind);
        const toml::node* node = table.get(key);
        std::string identity;
        // A serial port is compared by its name as written; hosts are lowered, and tcp and rtu_tcp
        // share the endpoint identity, so a tcp line and an rtu_tcp line on one host:port clash
        // too.
        if (line.kind == LinkKind::Rtu)
            identity = "serial port " + line.serial.name;
        else if (!line.host.empty()) {
            std::string host = line.host; // host names are case-insensitive
            std::transform(host.begin(), host.end(), host.begin(),
                [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            identity = "endpoint " + host + ":" + std::to_string(line.port);
        }
        // No node or an empty identity means the link was missing, doubled, of the wrong type or
        // refused by hostPort, each reported by readLine with the line's host left empty; an rtu
        // line with an empty port name was reported there too.
        if (!node || identity.empty() || (line.kind == LinkKind::Rtu && line.serial.name.empty()))
            return; // no link, or one already reported
        auto [it, inserted] = seen.emplace(identity, &line);
        if (!inserted) {
            error(node->source(), join(path, key),
                "the same " + identity + " as line '" + it->second->name + "' at line "
                    + std::to_string(it->second->position.line)
                    + "; devices that share it go under one [[line]]");
        }
    }

    // Typed values: nullopt when absent or wrong (the latter with an error).
    std::optional<std::int64_t> integer(const toml::table& table, std::string_view key,
        const std::string& path, std::int64_t lowest, std::int64_t highest)
    {
        // Absent and bad both give nullopt; callers that must tell "missing" from "bad" ask
        // table.contains first. The range is inclusive, and a TOML float such as 1000.0 is not an
        // integer and is reported as a floating-point number.
        const toml::node* node = table.get(key);
        if (!node)
            return std::nullopt;
        const auto* value = node->as_integer();
        if (!value) {
            error(node->source(), join(path, key),
                "expected an integer, not " + tomlTypeName(*node));
            return std::nullopt;
        }
        const std::int64_t v = value->get();
        if (v < lowest || v > highest) {
            error(node->source(), join(path, key),
                std::to_string(v) + " is out of range " + std::to_string(lowest) + ".."
                    + std::to_string(highest));
            return std::nullopt;
        }
        return v;
    }

    std::optional<double> number(
        const toml::table& table, std::string_view key, const std::string& path)
    {
        const toml::node* node = table.get(key);
        if (!node)
            return std::nullopt;
        double v = 0;
        // An integer is taken as a double, so 3 and 3.0 read alike.
        if (const auto* i = node->as_integer()) {
            v = static_cast<double>(i->get());
        } else if (const auto* f = node->as_floating_point()) {
            v = f->get();
        } else {
            error(node->source(), join(path, key), "expected a number, not " + tomlTypeName(*node));
            return std::nullopt;
        }
        // TOML allows inf and nan; both are refused here.
        if (!std::isfinite(v)) {
            error(node->source(), join(path, key), "must be a finite number");
            return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string(
        const toml::table& table, std::string_view key, const std::string& path)
    {
        const toml::node* node = table.get(key);
        if (!node)
            return std::nullopt;
        const auto* value = node->as_string();
        if (!value) {
            error(node->source(), join(path, key), "expected a string, not " + tomlTypeName(*node));
            return std::nullopt;
        }
        return value->get();
    }

    std::optional<bool> boolean(
        const toml::table& table, std::string_view key, const std::string& path)
    {
        const toml::node* node = table.get(key);
        if (!node)
            return std::nullopt;
        const auto* value = node->as_boolean();
        if (!value) {
            error(node->source(), join(path, key),
                "expected true or false, not " + tomlTypeName(*node));
            return std::nullopt;
        }
        return value->get();
    }

    const toml::source_region& where(const toml::table& table, std::string_view key) const
    {
        const toml::node* node = table.get(key);
        return node ? node->source() : table.source();
    }

    // A name: required, not empty, no control characters.
    std::string name(const toml::table& table, const std::string& path, const char* what)
    {
        // Checked before string() so an absent name gets "missing" while a name of the wrong type
        // gets string()'s "expected a string". Every failure returns an empty name, which
        // checkUnique skips.
        const toml::node* node = table.get("name");
        if (!node) {
            error(table.source(), join(path, "name"), std::string("missing: every ") + what
                    + " needs a name");
            return {};
        }
        std::optional<std::string> value = string(table, "name", path);
        if (!value)
            return {};
        if (value->empty()) {
            error(node->source(), join(path, "name"), "empty");
            return {};
        }
        // Bytes below 0x20 and DEL are refused; bytes from 0x80 up, as in UTF-8 names, pass.
        for (unsigned char c : *value) {
            if (c < 0x20 || c == 0x7F) {
                error(node->source(), join(path, "name"), "control characters are not allowed");
                return {};
            }
        }
        return *value;
    }

    // The settings every level may give; range errors are reported where they are written.
    void readTiming(const toml::table& table, const std::string& path, Defaults& d)
    {
        // t starts as the inherited timing; each key written here replaces one field, and a
        // missing or bad key leaves the inherited value.
        Timing& t = d.timing;
        if (auto v = integer(table, "timeout_ms", path, 1, MaxMs))
            t.timeoutMs = *v;
        if (auto v = integer(table, "retries", path, 0, 10))
            t.retries = static_cast<int>(*v);
        if (auto v = integer(table, "gap_ms", path, 0, MaxMs))
            t.gapMs = *v;
        if (auto v = integer(table, "max_registers", path, 1, ProtocolMaxRegisters))
            t.maxRegisters = static_cast<int>(*v);
        if (auto v = integer(table, "max_bits", path, 1, ProtocolMaxBits))
            t.maxBits = static_cast<int>(*v);
        if (auto v = integer(table, "max_gap", path, 0, ProtocolMaxBits - 1))
            t.maxGap = static_cast<int>(*v);
        if (auto v = integer(table, "interval_ms", path, 1, MaxMs))
            t.intervalMs = *v;
        // Presence is noted before the reads so the order check runs only at a level that writes a
        // backoff key; an inherited pair was checked where it was written. Example: a line with
        // backoff_max_ms = 500 under the default 1000 ms minimum is reported on backoff_max_ms,
        // which is named whenever it is written.
        const bool backoffMin = table.contains("backoff_min_ms");
        const bool backoffMax = table.contains("backoff_max_ms");
        if (auto v = integer(table, "backoff_min_ms", path, 1, MaxMs))
            t.backoffMinMs = *v;
        if (auto v = integer(table, "backoff_max_ms", path, 1, MaxMs))
            t.backoffMaxMs = *v;
        if ((backoffMin || backoffMax) && t.backoffMaxMs < t.backoffMinMs) {
            const char* key = backoffMax ? "backoff_max_ms" : "backoff_min_ms";
            error(where(table, key), join(path, key),
                "backoff_max_ms (" + std::to_string(t.backoffMaxMs)
                    + ") is shorter than backoff_min_ms (" + std::to_string(t.backoffMinMs) + ")");
        }
        // Lines and devices read their point defaults here; readPoint reads only interval_ms of
        // the timing keys and calls readPointDefaults itself.
        readPointDefaults(table, path, d);
    }

    void readPointDefaults(const toml::table& table, const std::string& path, Defaults& d)
    {
        // A bad order or publish leaves the inherited value and is reported where it is written.
        if (auto v = string(table, "order", path)) {
            if (auto order = parseWordOrder(*v))
                d.order = *order;
            else
                error(where(table, "order"), join(path, "order"),
                    "'" + *v + "' is not an order: ABCD, CDAB, BADC or DCBA");
        }
        if (auto v = string(table, "publish", path)) {
            if (*v == "every_poll")
                d.publish = PublishMode::EveryPoll;
            else if (*v == "on_change")
                d.publish = PublishMode::OnChange;
            else
                error(where(table, "publish"), join(path, "publish"),
                    "'" + *v + "' is not a mode: every_poll or on_change");
        }
        if (auto v = integer(table, "max_age_ms", path, 0, MaxMs))
            d.maxAgeMs = *v;
        if (auto v = boolean(table, "no_merge", path))
            d.noMerge = *v;
        // Uses the resolved values and runs where either key is written: a device with interval_ms
        // = 5000 under an inherited max_age_ms of 2000 is reported on interval_ms. max_age_ms = 0
        // means no heartbeat and is never checked. interval_ms is read before this at every level,
        // so the interval here is this level's own.
        if ((table.contains("max_age_ms") || table.contains("interval_ms")) && d.maxAgeMs > 0
            && d.maxAgeMs < d.timing.intervalMs) {
            const char* key = table.contains("max_age_ms") ? "max_age_ms" : "interval_ms";
            error(where(table, key), join(path, key),
                "max_age_ms (" + std::to_string(d.maxAgeMs) + ") is shorter than interval_ms ("
                    + std::to_string(d.timing.intervalMs)
                    + "): a sample is due at every poll anyway");
        }
    }

    // "host", "host:port" or "[v6]:port"; port required unless defaultPort > 0.
    bool hostPort(const toml::table& table, std::string_view key, const std::string& path,
        int defaultPort, LinePlan& line)
    {
        // Dereferences string() unchecked: each caller first makes sure the key holds a string
        // (readLine's link check, the table readBrokerUrl builds, readPrometheus's own string()
        // call).
        const std::string text = *string(table, key, path);
        const toml::source_region& region = where(table, key);
        std::string host = text;
        std::string portText;
        // Bracketed IPv6: "[fe80::1]:502" gives host fe80::1 and port 502, and "[::1]" alone takes
        // defaultPort.
        if (!text.empty() && text.front() == '[') {
            const std::size_t close = text.find(']');
            if (close == std::string::npos) {
                error(region, join(path, key), "'" + text + "': ']' missing after an IPv6 address");
                return false;
            }
            host = text.substr(1, close - 1);
            if (close + 1 < text.size()) {
                if (text[close + 1] != ':') {
                    error(region, join(path, key), "'" + text + "': expected ':' after ']'");
                    return false;
                }
                portText = text.substr(close + 2);
                if (portText.empty()) {
                    error(region, join(path, key), "'" + text + "': port missing after ':'");
                    return false;
                }
            }
        } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
            if (text.find(':') != colon) {
                error(region, join(path, key),
                    "'" + text + "': write an IPv6 address in brackets, [::1]:502");
                return false;
            }
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
            if (portText.empty()) {
                error(region, join(path, key), "'" + text + "': port missing after ':'");
                return false;
            }
        }
        // Catches "", ":502" and "[]:502".
        if (host.empty()) {
            error(region, join(path, key), "'" + text + "': host missing");
            return false;
        }
        int port = defaultPort;
        if (!portText.empty()) {
            port = 0;
            for (char c : portText) {
                // Stops once the value passes 65535 so a long run of digits cannot overflow int:
                // the largest value reached is 655359. "70000" ends at 70000 and fails the range
                // check; "700000" breaks to -1 at its sixth digit.
                if (c < '0' || c > '9' || port > 65535) {
                    port = -1;
                    break;
                }
                port = port * 10 + (c - '0');
            }
            if (port < 1 || port > 65535) {
                error(region, join(path, key), "'" + portText + "' is not a port 1..65535");
                return false;
            }
        } else if (port == 0) {
            error(region, join(path, key),
                "'" + text + "': port missing (host:port; a gateway has no standard port)");
            return false;
        }
        // host and port are written only on success, so a refused link leaves line.host empty,
        // which checkOwnLink takes as already reported.
        line.host = host;
        line.port = port;
        return true;
    }

    void readLine(const toml::table& table, const std::string& path, LinePlan& line)
    {
        checkKeys(table, path, Level::Line);
        line.position = position(table.source());
        line.name = name(table, path, "line");

        // The link: exactly one of rtu, tcp, rtu_tcp.
        std::vector<std::string_view> links;
        // The keys are gathered in this fixed order, so with two links the later one in it is
        // reported and the earlier one named.
        for (std::string_view key : { "rtu", "tcp", "rtu_tcp" }) {
            if (table.contains(key))
                links.push_back(key);
        }
        bool linkKnown = false;
        if (links.empty()) {
            error(table.source(), path,
                "no link: a line needs one of rtu = \"/dev/ttyUSB0\", tcp = \"host:502\" or "
                "rtu_tcp = \"gateway:4001\"");
        } else if (links.size() > 1) {
            error(where(table, links[1]), join(path, links[1]),
                "a line has one link; " + std::string(links[0]) + " is given too");
        } else if (string(table, links[0], path)) {
            linkKnown = true;
            if (links[0] == "rtu") {
                line.kind = LinkKind::Rtu;
                line.serial.name = *string(table, "rtu", path);
                if (line.serial.name.empty()) {
                    error(where(table, "rtu"), join(path, "rtu"), "empty: the serial port's path");
                    linkKnown = false;
                }
            } else if (links[0] == "tcp") {
                line.kind = LinkKind::Tcp;
                linkKnown = hostPort(table, "tcp", path, 502, line);
            } else {
                line.kind = LinkKind::RtuOverTcp;
                linkKnown = hostPort(table, "rtu_tcp", path, 0, line);
            }
        }

        // The serial side: the port's (rtu), or the gateway's for the estimate (rtu_tcp).
        const bool serialKeysAllowed = !linkKnown || line.kind != LinkKind::Tcp;
        // Serial keys are refused only on a line known to be tcp; with an unknown link they are
        // read anyway, so one bad link does not bring a train of errors about the keys beside it.
        for (std::string_view key : { "baud", "parity", "data_bits", "stop_bits" }) {
            if (table.contains(key) && !serialKeysAllowed) {
                error(where(table, key), join(path, key),
                    "only for rtu and rtu_tcp lines; a tcp line has no serial side");
            }
        }
        if (serialKeysAllowed) {
            if (auto v = integer(table, "baud", path, 1, 10'000'000)) {
                line.serial.baudRate = *v;
                // Only a baud rate marks the gateway's serial side as given, and only on an
                // rtu_tcp line; parity, data bits or stop bits alone do not.
                line.gatewaySerialKnown = line.kind == LinkKind::RtuOverTcp;
            }
            if (auto v = string(table, "parity", path)) {
                // Parity is stored as 0 for none, 1 for odd, 2 for even.
                if (*v == "none")
                    line.serial.parity = 0;
                else if (*v == "odd")
                    line.serial.parity = 1;
                else if (*v == "even")
                    line.serial.parity = 2;
                else
                    error(where(table, "parity"), join(path, "parity"),
                        "'" + *v + "' is not a parity: none, even or odd");
            }
            if (auto v = integer(table, "data_bits", path, 7, 8))
                line.serial.dataBits = static_cast<int>(*v);
            if (auto v = integer(table, "stop_bits", path, 1, 2))
                line.serial.stopBits = static_cast<float>(*v);
        }
        // rs485 and connect_timeout_ms, like the serial keys, are refused only once the link kind
        // is known; otherwise they are read.
        if (table.contains("rs485") && linkKnown && line.kind != LinkKind::Rtu) {
            error(where(table, "rs485"), join(path, "rs485"),
                "only for rtu lines: the serial port's RS-485 mode");
        } else if (auto v = boolean(table, "rs485", path)) {
            line.rs485 = *v;
        }
        if (table.contains("connect_timeout_ms") && linkKnown && line.kind == LinkKind::Rtu) {
            error(where(table, "connect_timeout_ms"), join(path, "connect_timeout_ms"),
                "only for tcp and rtu_tcp lines; a serial port opens at once");
        } else if (auto v = integer(table, "connect_timeout_ms", path, 1, MaxMs)) {
            line.connectTimeoutMs = *v;
        }

        // connect_pause_ms is set before readTiming so it travels in Timing to every device,
        // though only a line may write it.
        Defaults defaults;
        if (auto v = integer(table, "connect_pause_ms", path, 0, MaxMs))
            defaults.timing.connectPauseMs = *v;
        readTiming(table, path, defaults);
        line.timing = defaults.timing;

        const toml::node* devices = table.get("device");
        // The line is still added to the plan, without devices; the return only skips the device
        // loop.
        if (!devices) {
            error(table.source(), join(path, "device"),
                "no [[line.device]] on this line: nothing to poll");
            return;
        }
        std::vector<const toml::table*> tables
            = tablesOf(*devices, join(path, "device"), "[[line.device]]");
        if (isEmptyArray(*devices))
            error(devices->source(), join(path, "device"), "no devices on this line: nothing to poll");
        std::map<std::string, const toml::node*> names;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            DevicePlan device;
            const std::string devicePath = path + ".device[" + std::to_string(i) + "]";
            // Each device gets a fresh copy of the line's defaults.
            readDevice(*tables[i], devicePath, line, linkKnown, defaults, device);
            checkUnique(*tables[i], devicePath, "device", device.name, names);
            line.devices.push_back(std::move(device));
        }
    }

    void readDevice(const toml::table& table, const std::string& path, const LinePlan& line,
        bool linkKnown, Defaults defaults, DevicePlan& device)
    {
        checkKeys(table, path, Level::Device);
        device.position = position(table.source());
        device.name = name(table, path, "device");

        // Units 248..255 are accepted only on a line known to be tcp; with an unknown link they
        // are refused too. 0 gets its own message, and after any error the unit keeps its default
        // 1.
        const bool tcp = linkKnown && line.kind == LinkKind::Tcp;
        if (!table.contains("unit")) {
            error(table.source(), join(path, "unit"),
                "missing: the device's Modbus address, 1..247");
        } else if (auto v = integer(table, "unit", path, 0, 255)) {
            if (*v == 0)
                error(where(table, "unit"), join(path, "unit"),
                    "0 is the broadcast address, which never replies: poll a unit 1..247");
            else if (*v > 247 && !tcp)
                error(where(table, "unit"), join(path, "unit"),
                    std::to_string(*v) + " is out of range 1..247 (248..255 only on a tcp line)");
            else
                device.unit = static_cast<std::uint8_t>(*v);
        }

        // The device's own copy now holds its resolved settings and is the one handed to each of
        // its points.
        readTiming(table, path, defaults);
        device.timing = defaults.timing;

        const toml::node* points = table.get("point");
        if (!points) {
            error(table.source(), join(path, "point"),
                "no [[line.device.point]] on this device: nothing to poll");
            return;
        }
        std::vector<const toml::table*> tables
            = tablesOf(*points, join(path, "point"), "[[line.device.point]]");
        if (isEmptyArray(*points))
            error(points->source(), join(path, "point"), "no points on this device: nothing to poll");
        std::map<std::string, const toml::node*> names;
        for (std::size_t i = 0; i < tables.size(); ++i) {
            PointPlan point;
            const std::string pointPath = path + ".point[" + std::to_string(i) + "]";
            // A point whose table, address or size is unknown is still added, but is not itself
            // checked for overlap.
            const bool complete = readPoint(*tables[i], pointPath, defaults, point);
            checkUnique(*tables[i], pointPath, "point", point.name, names);
            if (complete)
                checkNoMergeOverlap(*tables[i], pointPath, device.points, point);
            device.points.push_back(std::move(point));
        }
    }

    // A no_merge point is read alone: no other point of its table may share its registers.
    void checkNoMergeOverlap(const toml::table& table, const std::string& path,
        const std::vector<PointPlan>& earlier, const PointPlan& point)
    {
        // Each pair is checked once, when the later point is read, and only when both are in one
        // table and one of them is no_merge. Ranges are half-open in int: a no_merge holding point
        // at 100 with count 2 covers 100..101, so a u16 at 101 overlaps and one at 102 does not.
        // Only the first overlap is reported.
        for (const PointPlan& other : earlier) {
            if (other.table != point.table || !(point.noMerge || other.noMerge))
                continue;
            const int start = point.address;
            const int end = start + point.count;
            const int otherStart = other.address;
            const int otherEnd = otherStart + other.count;
            if (start < otherEnd && otherStart < end) {
                const PointPlan& lonely = point.noMerge ? point : other;
                const PointPlan& sharer = point.noMerge ? other : point;
                error(where(table, "address"), join(path, "address"),
                    "'" + sharer.name + "' overlaps no_merge point '" + lonely.name + "' ("
                        + tableName(lonely.table) + " " + std::to_string(lonely.address) + ".."
                        + std::to_string(lonely.address + lonely.count - 1)
                        + "), which is read alone");
                return;
            }
        }
    }

    // Reads one point; true when its table, address and size are known (for overlap checks).
    bool readPoint(
        const toml::table& table, const std::string& path, const Defaults& inherited, PointPlan& point)
    {
        checkKeys(table, path, Level::Point);
        point.position = position(table.source());
        point.name = name(table, path, "point");

        // A copy of the device's defaults; interval_ms is read first so the max_age_ms check in
        // readPointDefaults sees the point's own interval.
        Defaults d = inherited;
        if (auto v = integer(table, "interval_ms", path, 1, MaxMs))
            d.timing.intervalMs = *v;
        readPointDefaults(table, path, d);
        point.intervalMs = d.timing.intervalMs;
        point.publish = d.publish;
        point.maxAgeMs = d.maxAgeMs;
        point.noMerge = d.noMerge;

        // tableKnown is true only for one of the four names; a wrong or mistyped table leaves
        // Holding in place and turns off every check that depends on the table.
        bool tableKnown = false;
        if (!table.contains("table")) {
            error(table.source(), join(path, "table"),
                "missing: coil, discrete, holding or input");
        } else if (auto v = string(table, "table", path)) {
            if (*v == "coil")
                point.table = Table::Coil;
            else if (*v == "discrete")
                point.table = Table::Discrete;
            else if (*v == "holding")
                point.table = Table::Holding;
            else if (*v == "input")
                point.table = Table::Input;
            else
                error(where(table, "table"), join(path, "table"),
                    "'" + *v + "' is not a table: coil, discrete, holding or input");
            tableKnown = *v == "coil" || *v == "discrete" || *v == "holding" || *v == "input";
        }

        bool addressKnown = false;
        if (!table.contains("address")) {
            error(table.source(), join(path, "address"), "missing: the first register or bit, 0..65535");
        } else if (auto v = integer(table, "address", path, 0, 65535)) {
            point.address = static_cast<std::uint16_t>(*v);
            addressKnown = true;
        }

        const bool bits = tableKnown && isBitTable(point.table);
        // sizeKnown starts as tableKnown and is cleared wherever the type or count is unusable;
        // checks that need the size are then skipped, so one fault does not raise several errors.
        bool sizeKnown = tableKnown;
        bool isField = false;
        // The default type's name, used in messages until a type is read.
        std::string typeName = bits ? "bool" : "u16";
        if (auto v = string(table, "type", path)) {
            typeName = *v;
            // Without a known table the type cannot be judged, so it is kept as written and the
            // size left unknown.
            if (!tableKnown) {
                sizeKnown = false;
            } else if (bits) {
                // A wrong type on a bit table is reported but the size stays one bit.
                if (*v != "bool") {
                    error(where(table, "type"), join(path, "type"),
                        std::string("a ") + tableName(point.table)
                            + " point is one bit (type = \"bool\", or no type); '" + *v
                            + "' needs a holding or input register");
                }
            } else if (*v == "bits") {
                // A bit field reads one register as U16 and keeps count 1 below.
                isField = true;
                point.type = DataType::U16;
            } else if (*v == "bool") {
                error(where(table, "type"), join(path, "type"),
                    "bool is for coil and discrete points; a bit of a register is type = "
                    "\"bits\" with bit = 0..15");
            } else if (auto type = parseDataType(*v)) {
                point.type = *type;
                // Later messages use the type's own spelling from dataTypeName.
                typeName = dataTypeName(*type);
            } else {
                error(where(table, "type"), join(path, "type"),
                    "'" + *v
                        + "' is not a type: u16, s16, hex, bin, u32, s32, u64, s64, f32, f64, "
                          "ascii, bits (or bool for coil and discrete)");
                sizeKnown = false;
            }
        } else if (table.contains("type")) {
            // A type key that is not a string was reported by string(); the size is unknown.
            sizeKnown = false;
        }
        // A bit field counts as a number, scale and offset applying to the extracted bits; a coil
        // or discrete point never does.
        const bool numeric = !bits && (isField || numericType(point.type));

        // Size: registers of the type, the string's count, one bit or one register's field.
        point.count = 1;
        // A whole-value register type takes registersPerValue registers; ascii stays at 1 until
        // count is read.
        if (tableKnown && !bits && !isField && point.type != DataType::Ascii)
            point.count = registersPerValue(point.type);
        if (table.contains("count")) {
            // count is only for ascii; on other points it is reported unless the table or size is
            // already in error.
            if (!tableKnown || bits || isField || point.type != DataType::Ascii) {
                if (tableKnown && sizeKnown)
                    error(where(table, "count"), join(path, "count"),
                        "only for type = \"ascii\" (the string's registers); " + typeName
                            + " has its own size");
            } else if (auto v = integer(table, "count", path, 1, ProtocolMaxRegisters)) {
                point.count = static_cast<int>(*v);
            } else {
                sizeKnown = false;
            }
        } else if (tableKnown && !bits && point.type == DataType::Ascii && sizeKnown) {
            // The error is keyed count but placed at the type, since count is absent.
            error(where(table, "type"), join(path, "count"),
                "missing: an ascii point needs count, the string's registers (two characters "
                "each)");
            sizeKnown = false;
        }

        // A bit field of one register.
        if (isField) {
            // A missing or bad bit leaves bitOffset 0, and a missing bits means a one-bit field.
            // Example: bit = 12, bits = 8 covers bits 12..19 and is refused.
            if (!table.contains("bit")) {
                error(where(table, "type"), join(path, "bit"),
                    "missing: a bits point needs bit, its first bit 0..15 (0 = least "
                    "significant)");
            } else if (auto v = integer(table, "bit", path, 0, 15)) {
                point.bitOffset = static_cast<int>(*v);
            }
            point.bitWidth = 1;
            if (auto v = integer(table, "bits", path, 1, 16))
                point.bitWidth = static_cast<int>(*v);
            if (point.bitOffset + point.bitWidth > 16) {
                error(where(table, "bits"), join(path, "bits"),
                    "bits " + std::to_string(point.bitOffset) + ".."
                        + std::to_string(point.bitOffset + point.bitWidth - 1)
                        + " run past bit 15 of the register");
            }
        } else {
            for (std::string_view key : { "bit", "bits" }) {
                if (table.contains(key) && sizeKnown)
                    error(where(table, key), join(path, key),
                        "only for type = \"bits\", a field of one register");
            }
        }

        // Order: meaningful for whole registers only.
        if (table.contains("order") && tableKnown && (bits || isField)) {
            error(where(table, "order"), join(path, "order"),
                bits ? std::string("a ") + tableName(point.table) + " point has no byte order"
                     : std::string("a bit field counts the register's bits as read; no order"));
        }
        // Bit and bit-field points always get ABCD; an order inherited from their line or device
        // is dropped without a message, and only an order written on the point itself is reported.
        point.order = (bits || isField) ? WordOrder::ABCD : d.order;

        // The point against the address space and the device's limits.
        const std::string_view sizeKey = table.contains("count") ? "count" : "type";
        // Size errors go on count when it is written, else on type, or the table when type is
        // absent. The sum is in int, so there is no 16-bit wrap: a u32 at 65535 ends at 65536 and
        // is refused.
        if (tableKnown && sizeKnown && addressKnown) {
            if (point.address + point.count - 1 > 65535) {
                error(where(table, "address"), join(path, "address"),
                    typeName + " at " + std::to_string(point.address) + " takes "
                        + std::to_string(point.count) + " registers, past the last address 65535");
                // An address that runs off the end makes the point incomplete, so it is kept out
                // of the overlap check.
                addressKnown = false;
            }
        }
        if (tableKnown && sizeKnown) {
            // The limit is the device's resolved max_registers or max_bits, so a device set to
            // read fewer registers per request refuses a long ascii point here.
            const int limit = bits ? d.timing.maxBits : d.timing.maxRegisters;
            if (point.count > limit) {
                error(where(table, sizeKey), join(path, std::string(sizeKey)),
                    typeName + " takes " + std::to_string(point.count)
                        + " registers; the device reads at most " + std::to_string(limit)
                        + " in one request (max_registers)");
            }
        }

        // Published value: scale, offset, unit, deadband.
        if (auto v = number(table, "scale", path)) {
            // A refused scale leaves 1.0.
            if (*v == 0)
                error(where(table, "scale"), join(path, "scale"), "0 would publish 0 for any value");
            else
                point.scale = *v;
        }
        if (auto v = number(table, "offset", path))
            point.offset = *v;
        if (auto v = string(table, "unit_of_measure", path))
            point.unitOfMeasure = *v;
        if (auto v = number(table, "deadband", path)) {
            if (*v < 0)
                error(where(table, "deadband"), join(path, "deadband"), "must not be negative");
            else
                point.deadband = *v;
            // Checked against the resolved publish mode, so on_change inherited from the line or
            // device is enough; a negative deadband on an every_poll point gets both errors.
            if (point.publish == PublishMode::EveryPoll) {
                error(where(table, "deadband"), join(path, "deadband"),
                    "only with publish = \"on_change\"; every poll is published");
            }
        }
        // For text types and bit-table points, scale, offset and deadband are refused even when
        // their values are valid.
        if (tableKnown && sizeKnown && !numeric) {
            for (std::string_view key : { "scale", "offset", "deadband" }) {
                if (table.contains(key))
                    error(where(table, key), join(path, key),
                        "only for numbers; " + typeName + " is published as "
                            + (bits ? "true or false" : "text"));
            }
        }

        // Writes.
        if (auto v = boolean(table, "writable", path)) {
            point.writable = *v;
            // A write to a discrete or input point is refused and writable cleared, so the plan
            // does not mark the point writable.
            if (*v && tableKnown
                && (point.table == Table::Discrete || point.table == Table::Input)) {
                error(where(table, "writable"), join(path, "writable"),
                    std::string(tableName(point.table))
                        + " is read-only; only coil and holding points can be written");
                point.writable = false;
            } else if (*v && tableKnown && sizeKnown && point.count > ProtocolMaxWriteRegisters) {
                // ascii's count may reach 125, two past this write limit.
                error(where(table, "writable"), join(path, "writable"),
                    "a write takes at most " + std::to_string(ProtocolMaxWriteRegisters)
                        + " registers (FC16); this point has " + std::to_string(point.count));
            }
        }
        // min and max are taken only on a writable numeric point; a refused bound is skipped and
        // the other is still read.
        for (std::string_view key : { "min", "max" }) {
            std::optional<double> v = number(table, key, path);
            if (!v)
                continue;
            if (!point.writable) {
                // writable = true on a read-only table is reported already.
                if (!table["writable"].value_or(false))
                    error(where(table, key), join(path, key),
                        "a write range; only for a point with writable = true");
                continue;
            }
            if (tableKnown && sizeKnown && !numeric) {
                error(where(table, key), join(path, key),
                    "only for numbers; " + typeName + " is written as "
                        + (bits ? "true or false" : "text"));
                continue;
            }
            (key == "min" ? point.writeMin : point.writeMax) = *v;
        }
        // Compared after both are stored, so the error goes on max whichever was written first.
        if (point.writeMin && point.writeMax && *point.writeMin > *point.writeMax) {
            error(where(table, "max"), join(path, "max"),
                "max (" + numberText(*point.writeMax) + ") is below min ("
                    + numberText(*point.writeMin) + ")");
        }
        // Only numeric, writable points of known size get the type's range check.
        if (point.writable && tableKnown && sizeKnown && numeric)
            checkWriteRange(table, path, typeName, isField, point);

        // A topic that fails its check leaves the point on the [mqtt] template.
        if (table.contains("topic"))
            point.topic = topic(table, "topic", path).value_or("");

        // The caller runs the overlap check only when this is true.
        return tableKnown && sizeKnown && addressKnown;
    }

    // A write range must be writable: min and max, in published units, within what the type
    // holds after scale and offset.
    void checkWriteRange(const toml::table& table, const std::string& path,
        const std::string& typeName, bool isField, const PointPlan& point)
    {
        // The raw range is what the register type holds, 0..2^w-1 for a field of width w, mapped
        // through scale and offset; a negative scale swaps the ends. Example: an s16 with scale
        // 0.1 holds -3276.8..3276.7, so min = -4000 is refused; a 4-bit field holds 0..15.
        double lowest = 0;
        double highest = 0;
        if (isField) {
            highest = std::ldexp(1.0, point.bitWidth) - 1;
        } else {
            switch (point.type) {
            case DataType::U16:
                highest = 65535;
                break;
            case DataType::S16:
                lowest = -32768;
                highest = 32767;
                break;
            case DataType::U32:
                highest = 4294967295.0;
                break;
            case DataType::S32:
                lowest = -2147483648.0;
                highest = 2147483647.0;
                break;
            case DataType::U64:
                highest = 18446744073709551615.0;
                break;
            case DataType::S64:
                lowest = -9223372036854775808.0;
                highest = 9223372036854775807.0;
                break;
            default:
                return; // floats hold any finite range worth writing
            }
        }
        double publishedLow = lowest * point.scale + point.offset;
        double publishedHigh = highest * point.scale + point.offset;
        if (publishedLow > publishedHigh)
            std::swap(publishedLow, publishedHigh);
        for (std::string_view key : { "min", "max" }) {
            const std::optional<double>& v = key == "min" ? point.writeMin : point.writeMax;
            if (v && (*v < publishedLow || *v > publishedHigh)) {
                error(where(table, key), join(path, key),
                    numberText(*v) + " cannot be written as " + typeName + " with scale "
                        + numberText(point.scale) + " and offset " + numberText(point.offset)
                        + ": the point holds " + numberText(publishedLow) + ".."
                        + numberText(publishedHigh));
            }
        }
    }

    // The output tables, [mqtt] [influxdb] [prometheus] [spool]: settings of the program, not
    // of a level, so their unknown keys are named against their own table's keys.
    void readOutputs(const toml::table& root, Plan& plan)
    {
        // Only the tables present are read; the MQTT reader also gets the plan's file name for its
        // default instance name.
        OutputsPlan& outputs = plan.outputs;
        if (const toml::table* table = outputTable(root, "mqtt"))
            outputs.mqtt = readMqtt(*table, plan.file);
        if (const toml::table* table = outputTable(root, "influxdb"))
            outputs.influx = readInflux(*table);
        if (const toml::table* table = outputTable(root, "prometheus"))
            outputs.prometheus = readPrometheus(*table);
        if (const toml::table* table = outputTable(root, "spool"))
            outputs.spool = readSpool(*table);
    }

    // nullptr both when the key is absent and when it is not a table; only the latter is reported,
    // as for mqtt = "on".
    const toml::table* outputTable(const toml::table& root, std::string_view key)
    {
        const toml::node* node = root.get(key);
        if (!node)
            return nullptr;
        if (const toml::table* table = node->as_table())
            return table;
        error(node->source(), std::string(key),
            "expected a table [" + std::string(key) + "], not " + tomlTypeName(*node));
        return nullptr;
    }

    // The same suggestion rule as unknownKeyReason, fewer than max(2, length/3) + 1 edits, but
    // without case folding, aliases or other levels.
    void checkTableKeys(const toml::table& table, const std::string& path,
        const std::set<std::string_view>& known)
    {
        for (const auto& [key, node] : table) {
            if (known.count(key.str()))
                continue;
            std::string best;
            std::size_t bestDistance = std::max<std::size_t>(2, key.str().size() / 3) + 1;
            for (std::string_view candidate : known) {
                const std::size_t distance = editDistance(key.str(), candidate);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = candidate;
                }
            }
            error(key.source(), join(path, key.str()),
                best.empty() ? "unknown key" : "unknown key; did you mean '" + best + "'?");
        }
    }

    // A file named in the plan: relative to the plan's own folder, so that a plan and the
    // files beside it can move together.
    std::optional<std::string> filePath(
        const toml::table& table, std::string_view key, const std::string& path)
    {
        // A relative path is joined to the plan's folder and normalised: plan conf/site.toml with
        // password_file = "../pw" gives pw. A plan named without a folder has an empty parent, so
        // the path stays relative to the working directory; an absolute path is returned as
        // written.
        std::optional<std::string> value = string(table, key, path);
        if (!value)
            return std::nullopt;
        if (value->empty()) {
            error(where(table, key), join(path, key), "empty");
            return std::nullopt;
        }
        const std::filesystem::path file(*value);
        if (file.is_absolute())
            return *value;
        return (std::filesystem::path(m_file).parent_path() / file).lexically_normal().string();
    }

    // A topic or a template of one: MQTT's wildcards have no place in a topic that is
    // published to, and a placeholder must be one the output knows.
    std::optional<std::string> topic(
        const toml::table& table, std::string_view key, const std::string& path)
    {
        std::optional<std::string> value = string(table, key, path);
        if (!value)
            return std::nullopt;
        const toml::source_region& region = where(table, key);
        if (value->empty()) {
            error(region, join(path, key), "empty");
            return std::nullopt;
        }
        // Wildcards + and #, and control bytes, are refused anywhere in the text.
        for (unsigned char c : *value) {
            if (c < 0x20 || c == 0x7F || c == '+' || c == '#') {
                error(region, join(path, key),
                    "'" + *value + "': + # and control characters are not allowed in a topic");
                return std::nullopt;
            }
        }
        // Every '{' must close with a known name: "a/{line}/{point}" passes, "{lines}" fails, and
        // an unclosed '{' yields an empty name and fails. A '}' with no '{' before it is not
        // looked at.
        for (std::size_t open = value->find('{'); open != std::string::npos;
             open = value->find('{', open + 1)) {
            const std::size_t close = value->find('}', open);
            const std::string name = close == std::string::npos
                ? std::string()
                : value->substr(open + 1, close - open - 1);
            if (name != "instance" && name != "line" && name != "device" && name != "point") {
                error(region, join(path, key),
                    "'" + *value + "': placeholders are {instance} {line} {device} {point}");
                return std::nullopt;
            }
        }
        return value;
    }

    // "mqtt://host[:port]" or "mqtts://host[:port]", an IPv6 host in brackets.
    void readBrokerUrl(const toml::table& table, const std::string& path, MqttPlan& mqtt)
    {
        std::optional<std::string> url = string(table, "url", path);
        if (!url)
            return;
        const toml::source_region& region = where(table, "url");
        std::string rest;
        // The scheme sets TLS and the default port, 1883 or 8883, which hostPort uses when no port
        // is written.
        if (url->rfind("mqtt://", 0) == 0) {
            mqtt.tls = false;
            mqtt.port = 1883;
            rest = url->substr(7);
        } else if (url->rfind("mqtts://", 0) == 0) {
            mqtt.tls = true;
            mqtt.port = 8883;
            rest = url->substr(8);
        } else {
            error(region, join(path, "url"),
                "'" + *url + "': expected mqtt://host:port or mqtts://host:port");
            return;
        }
        if (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        if (rest.find('@') != std::string::npos) {
            // Not echoed: the part before '@' may be a password.
            error(region, join(path, "url"),
                "credentials do not go in the URL, where logs would show them: use username "
                "and password_file or password_env");
            return;
        }
        // Any '/' left would be a path.
        if (rest.find('/') != std::string::npos) {
            error(region, join(path, "url"), "'" + *url + "': a broker URL has no path");
            return;
        }
        LinePlan target;
        toml::table probe;
        probe.insert("url", rest);
        const std::size_t before = m_errors.size();
        if (!hostPort(probe, "url", path, mqtt.port, target)) {
            // hostPort names the probe's place; the place is the url's.
            for (std::size_t i = before; i < m_errors.size(); ++i)
                m_errors[i].position = position(region);
            return;
        }
        // url, host and port are stored only when the whole URL passes.
        mqtt.url = *url;
        mqtt.host = target.host;
        mqtt.port = target.port;
    }

    MqttPlan readMqtt(const toml::table& table, const std::string& planFile)
    {
        static const std::set<std::string_view> keys = { "url", "client_id", "username",
            "password_file", "password_env", "ca_file", "cert_file", "key_file", "protocol",
            "keepalive_s", "qos", "retain", "payload", "topic", "instance", "discovery",
            "discovery_prefix", "max_inflight", "reconnect_max_s" };
        const std::string path = "mqtt";
        checkTableKeys(table, path, keys);
        MqttPlan mqtt;
        mqtt.position = position(table.source());
        // The default instance is the plan file's name without folder or extension:
        // site/boiler.toml gives boiler.
        mqtt.instance = std::filesystem::path(planFile).stem().string();
        // Read first because the tls flag it sets decides below whether the TLS file keys are
        // allowed.
        readBrokerUrl(table, path, mqtt);
        if (auto v = string(table, "client_id", path)) {
            // The length is counted in bytes of the string.
            if (v->empty() || v->size() > 65535)
                error(where(table, "client_id"), join(path, "client_id"),
                    "must be 1..65535 characters");
            else
                mqtt.clientId = *v;
        }
        if (auto v = string(table, "username", path))
            mqtt.username = *v;
        if (auto v = filePath(table, "password_file", path))
            mqtt.passwordFile = *v;
        if (auto v = string(table, "password_env", path))
            mqtt.passwordEnv = *v;
        if (!mqtt.passwordFile.empty() && !mqtt.passwordEnv.empty())
            error(where(table, "password_env"), join(path, "password_env"),
                "give the password in password_file or password_env, not both");
        // A password from either source needs a username; the error is keyed username but placed
        // at the password key written.
        if ((!mqtt.passwordFile.empty() || !mqtt.passwordEnv.empty()) && mqtt.username.empty())
            error(where(table, mqtt.passwordFile.empty() ? "password_env" : "password_file"),
                join(path, "username"), "missing: a password needs a username");
        for (auto [key, field] : { std::pair { "ca_file", &mqtt.caFile },
                 { "cert_file", &mqtt.certFile }, { "key_file", &mqtt.keyFile } }) {
            if (auto v = filePath(table, key, path)) {
                *field = *v;
                if (!mqtt.tls)
                    error(where(table, key), join(path, key),
                        "TLS settings need an mqtts:// url");
            }
        }
        // cert_file and key_file go together; the error names the missing one and points at the
        // one given.
        if (mqtt.certFile.empty() != mqtt.keyFile.empty())
            error(where(table, mqtt.certFile.empty() ? "key_file" : "cert_file"),
                join(path, mqtt.certFile.empty() ? "cert_file" : "key_file"),
                "missing: a client certificate needs both cert_file and key_file");
        if (auto v = string(table, "protocol", path)) {
            if (*v == "3.1.1")
                mqtt.protocol = MqttProtocol::V311;
            else if (*v == "5")
                mqtt.protocol = MqttProtocol::V5;
            else
                error(where(table, "protocol"), join(path, "protocol"),
                    "'" + *v + "' is not a protocol: \"3.1.1\" or \"5\"");
        }
        if (auto v = integer(table, "keepalive_s", path, 5, 65535))
            mqtt.keepaliveS = static_cast<int>(*v);
        if (auto v = integer(table, "qos", path, 0, 2))
            mqtt.qos = static_cast<int>(*v);
        if (auto v = boolean(table, "retain", path))
            mqtt.retain = *v;
        if (auto v = string(table, "payload", path)) {
            if (*v == "json")
                mqtt.payload = MqttPayload::Json;
            else if (*v == "plain")
                mqtt.payload = MqttPayload::Plain;
            else
                error(where(table, "payload"), join(path, "payload"),
                    "'" + *v + "' is not a payload: json or plain");
        }
        if (auto v = topic(table, "topic", path))
            mqtt.topic = *v;
        // An instance that is empty or holds / + or # is refused and the file-name default kept.
        if (auto v = string(table, "instance", path)) {
            if (v->empty() || v->find_first_of("+#/") != std::string::npos)
                error(where(table, "instance"), join(path, "instance"),
                    "'" + *v + "': a name, without / + or #");
            else
                mqtt.instance = *v;
        }
        if (auto v = boolean(table, "discovery", path))
            mqtt.discovery = *v;
        if (auto v = topic(table, "discovery_prefix", path))
            mqtt.discoveryPrefix = *v;
        if (auto v = integer(table, "max_inflight", path, 1, 65535))
            mqtt.maxInflight = static_cast<int>(*v);
        // Given in seconds, kept in milliseconds: 30 becomes 30000.
        if (auto v = integer(table, "reconnect_max_s", path, 1, 3600))
            mqtt.reconnectMaxMs = *v * 1000;
        return mqtt;
    }

    SpoolPlan readSpool(const toml::table& table)
    {
        // The spool's path is resolved like any file; its size cap in MB and age cap in hours are
        // numbers that may have fractions.
        static const std::set<std::string_view> keys = { "path", "max_mb", "max_age_h" };
        const std::string path = "spool";
        checkTableKeys(table, path, keys);
        SpoolPlan spool;
        spool.position = position(table.source());
        if (auto v = filePath(table, "path", path))
            spool.path = *v;
        // An out-of-range value is reported and leaves the SpoolPlan default.
        if (auto v = number(table, "max_mb", path)) {
            if (*v < 1 || *v > 1024 * 1024)
                error(where(table, "max_mb"), join(path, "max_mb"),
                    numberText(*v) + " is out of range 1..1048576");
            else
                spool.maxMb = *v;
        }
        if (auto v = number(table, "max_age_h", path)) {
            if (*v <= 0 || *v > 24 * 365 * 10)
                error(where(table, "max_age_h"), join(path, "max_age_h"),
                    numberText(*v) + " is out of range: more than 0, at most 87600 (ten years)");
            else
                spool.maxAgeH = *v;
        }
        return spool;
    }

    InfluxPlan readInflux(const toml::table& table)
    {
        static const std::set<std::string_view> keys = { "url", "database", "username",
            "password_file", "password_env", "measurement", "file", "batch_size", "batch_ms",
            "values", "timeout_ms" };
        const std::string path = "influxdb";
        checkTableKeys(table, path, keys);
        InfluxPlan influx;
        influx.position = position(table.source());
        if (auto v = string(table, "url", path)) {
            if (v->rfind("http://", 0) != 0 && v->rfind("https://", 0) != 0)
                error(where(table, "url"), join(path, "url"),
                    "expected http://host:port or https://host:port");
            else if (v->find('@') != std::string::npos)
                error(where(table, "url"), join(path, "url"),
                    "credentials do not go in the URL, where logs would show them: use "
                    "username and password_file or password_env");
            else
                influx.url = *v;
        }
        if (auto v = string(table, "database", path))
            influx.database = *v;
        if (auto v = string(table, "username", path))
            influx.username = *v;
        if (auto v = filePath(table, "password_file", path))
            influx.passwordFile = *v;
        if (auto v = string(table, "password_env", path))
            influx.passwordEnv = *v;
        if (!influx.passwordFile.empty() && !influx.passwordEnv.empty())
            error(where(table, "password_env"), join(path, "password_env"),
                "give the password in password_file or password_env, not both");
        if (auto v = string(table, "measurement", path)) {
            if (v->empty())
                error(where(table, "measurement"), join(path, "measurement"), "empty");
            else
                influx.measurement = *v;
        }
        // "-" stays as written, meaning standard output; any other file is resolved against the
        // plan's folder.
        if (auto v = string(table, "file", path))
            influx.file = *v == "-" ? *v : filePath(table, "file", path).value_or("");
        // Exactly one of url and file: contains() compares presence, so both or neither is an
        // error keyed url at the table, and a url that failed its own check still counts as given.
        // With a url, database is required.
        if (table.contains("url") == table.contains("file"))
            error(table.source(), join(path, "url"),
                "give either url (a server) or file (line protocol to a file, - for standard "
                "output)");
        else if (table.contains("url") && !table.contains("database"))
            error(table.source(), join(path, "database"), "missing: the database to write to");
        if (auto v = integer(table, "batch_size", path, 1, 1'000'000))
            influx.batchSize = static_cast<int>(*v);
        if (auto v = integer(table, "batch_ms", path, 1, MaxMs))
            influx.batchMs = *v;
        if (auto v = string(table, "values", path)) {
            // typedValues is true only for "typed"; "float" clears it.
            if (*v == "float" || *v == "typed")
                influx.typedValues = *v == "typed";
            else
                error(where(table, "values"), join(path, "values"),
                    "'" + *v + "' is not a value mapping: float or typed");
        }
        if (auto v = integer(table, "timeout_ms", path, 100, 600'000))
            influx.timeoutMs = *v;
        return influx;
    }

    PrometheusPlan readPrometheus(const toml::table& table)
    {
        static const std::set<std::string_view> keys = { "listen" };
        const std::string path = "prometheus";
        checkTableKeys(table, path, keys);
        PrometheusPlan prometheus;
        prometheus.position = position(table.source());
        if (table.contains("listen")) {
            LinePlan target;
            // listen takes host:port with the port required; target only receives hostPort's
            // result and is dropped, and the text itself is stored. The second string() runs only
            // after the first has succeeded.
            if (string(table, "listen", path) && hostPort(table, "listen", path, 0, target))
                prometheus.listen = *string(table, "listen", path);
        }
        return prometheus;
    }

    // Two points on one MQTT topic would overwrite each other's state, and a write to it could
    // not tell which point was meant.
    void checkTopics(const Plan& plan)
    {
        // Only when [mqtt] is present. Each point's topic, its own or the template, is expanded
        // with the instance, line, device and point names; the first point on a topic keeps it and
        // each later one is reported at its own position, keyed topic.
        if (!plan.outputs.mqtt)
            return;
        const MqttPlan& mqtt = *plan.outputs.mqtt;
        std::map<std::string, const PointPlan*> seen;
        for (const LinePlan& line : plan.lines) {
            for (const DevicePlan& device : line.devices) {
                for (const PointPlan& point : device.points) {
                    const std::string topic = expandTopic(point.topic.empty() ? mqtt.topic : point.topic,
                        mqtt.instance, line.name, device.name, point.name);
                    auto [it, inserted] = seen.emplace(topic, &point);
                    if (!inserted) {
                        m_errors.push_back({ point.position, "topic",
                            "MQTT topic '" + topic + "' is also the topic of point '"
                                + it->second->name + "' at line "
                                + std::to_string(it->second->position.line) });
                    }
                }
            }
        }
    }
};

} // namespace

PlanReadResult readPlanFile(const std::string& path)
{
    PlanReadResult result;
    result.plan.file = path;
    auto cannot = [&](const std::string& why) {
        result.errors.push_back({ { path, 0, 0 }, "", "cannot be read: " + why });
        return result;
    };
    std::error_code error;
    // The error_code form keeps is_directory from throwing; a path that does not exist gives false
    // and is reported by the open below.
    if (std::filesystem::is_directory(path, error))
        return cannot("a directory, not a plan file");
    // errno is cleared so strerror describes this open's failure; when the open sets none, a plain
    // message is used.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return cannot(errno != 0 ? std::strerror(errno) : "cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    // bad() marks a failed read, not the end of input.
    if (in.bad())
        return cannot("read error");
    return readPlanText(text.str(), path);
}

PlanReadResult readPlanText(std::string_view text, const std::string& fileName)
{
    PlanReadResult result;
    result.plan.file = fileName;
    toml::table root;
    try {
        // The file name is passed on so parse errors and node regions carry it.
        root = toml::parse(text, std::string_view(fileName));
    } catch (const toml::parse_error& e) {
        result.errors.push_back({ { fileName, static_cast<int>(e.source().begin.line),
                                      static_cast<int>(e.source().begin.column) },
            "syntax", std::string(e.description()) });
        return result;
    }
    // One Reader walks the whole document; its errors arrive in walk order.
    Reader reader(fileName);
    reader.readRoot(root, result.plan);
    result.errors = reader.takeErrors();
    // In the file's order: a table's keys come sorted by name, not as written.
    std::stable_sort(result.errors.begin(), result.errors.end(),
        [](const PlanError& a, const PlanError& b) {
            // Line, then column; the sort is stable, so errors at one place keep the order they
            // were found in.
            return std::tie(a.position.line, a.position.column)
                < std::tie(b.position.line, b.position.column);
        });
    return result;
}

// Builds file:line:column: key: reason, as in site.toml:12:5: line[0].device[1].unit: followed by
// the reason; a read failure has neither place nor key and gives the file name, then "cannot be
// read: " and why.
std::string formatPlanError(const PlanError& error)
{
    // A file that cannot be read has no place in it.
    std::string text = error.position.line > 0
        ? error.position.file + ":" + std::to_string(error.position.line) + ":"
            + std::to_string(error.position.column) + ": "
        : error.position.file + ": ";
    if (!error.key.empty())
        text += error.key + ": ";
    return text + error.reason;
}

} // namespace kalvenor::acquire
