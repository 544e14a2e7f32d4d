// Samples as line protocol: every escape the format asks for, each kind of value in both
// mappings, and the samples that carry no value.
#include "acquire/influx_output.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kalvenor::acquire {
namespace {

// Sample times are this many microseconds, and every expected line ends in the same digits with
// three zeros added, 1765597886123456000, the nanoseconds the line carries.
constexpr std::int64_t Time = 1'765'597'886'123'456; // microseconds

// The defaults give the plain head, modbus,line=bus1,device=meter,point=voltage,unit=V; an escape
// case lists all four names in the order line, device, point, unit.
struct Names
{
    std::string line = "bus1";
    std::string device = "meter";
    std::string point = "voltage";
    std::string unit = "V";
};

// A plan holding one point by the given names, and a sample of it.
struct OnePoint
{
    // Builds a plan of exactly one line, device and point, so index 0 at every level is the point
    // the sample refers to.
    explicit OnePoint(const Names& names)
    {
        auto p = std::make_shared<Plan>();
        p->lines.emplace_back();
        p->lines[0].name = names.line;
        p->lines[0].devices.emplace_back();
        p->lines[0].devices[0].name = names.device;
        p->lines[0].devices[0].points.emplace_back();
        p->lines[0].devices[0].points[0].name = names.point;
        p->lines[0].devices[0].points[0].unitOfMeasure = names.unit;
        plan = p;
    }

    // Every sample gets the fixed Time, and quality and code default to an ok reading, so value
    // cases pass only the value.
    Sample sample(SampleValue value, Quality quality = Quality::Ok, int code = 0) const
    {
        Sample s;
        // The place holds the plan's shared pointer next to raw pointers into its vectors, which
        // stay valid only because nothing is added to the plan after the constructor.
        s.place = {plan, &plan->lines[0], &plan->lines[0].devices[0], &plan->lines[0].devices[0].points[0]};
        s.value = std::move(value);
        s.quality = quality;
        s.exceptionCode = code;
        s.timeUs = Time;
        return s;
    }

    std::shared_ptr<const Plan> plan;
};

// Formats one sample into a fresh string and fails the current test if appendInfluxLine returns
// false; the measurement goes through influxEscapeMeasurement first, so cases give it raw.
std::string lineOf(const Sample& sample, const std::string& measurement = "modbus",
    InfluxValues values = InfluxValues::Float)
{
    std::string out;
    EXPECT_TRUE(appendInfluxLine(out, sample, influxEscapeMeasurement(measurement), values));
    return out;
}

struct EscapeCase
{
    const char* what;
    Names names;
    std::string measurement;
    std::string head; // the line up to the first unescaped space
};

TEST(InfluxLine, NamesAreEscapedForTheirPlaceInTheLine)
{
    // clang-format off
    const EscapeCase cases[] = {
        {"plain", {}, "modbus", "modbus,line=bus1,device=meter,point=voltage,unit=V"},
        {"space comma equals in tags", {"bus 1", "a,b", "x=y", "m/s"}, "modbus",
            "modbus,line=bus\\ 1,device=a\\,b,point=x\\=y,unit=m/s"},
        {"measurement: comma and space, not equals", {}, "my meas,x=1",
            "my\\ meas\\,x=1,line=bus1,device=meter,point=voltage,unit=V"},
        {"no unit, no tag", {"bus1", "meter", "count", ""}, "modbus",
            "modbus,line=bus1,device=meter,point=count"},
        {"utf-8 and quotes kept", {"bus1", "say \"hi\"", "t", "°C"}, "modbus",
            "modbus,line=bus1,device=say\\ \"hi\",point=t,unit=°C"},
        {"line breaks and tabs become spaces", {"bus\n1", "a\tb", "p\r", "V"}, "modbus",
            "modbus,line=bus\\ 1,device=a\\ b,point=p\\ ,unit=V"},
        {"a backslash inside stays", {"bus1", "a\\b", "p", "V"}, "modbus",
            "modbus,line=bus1,device=a\\b,point=p,unit=V"},
        {"a backslash the server cannot read back is a slash", {"bus1", "a\\", "b\\,c", "V\\ "}, "modbus",
            "modbus,line=bus1,device=a/,point=b/\\,c,unit=V/\\ "},
        {"two backslashes at the end", {"bus1", "a\\\\", "p", "V"}, "modbus",
            "modbus,line=bus1,device=a\\/,point=p,unit=V"},
    };
    // clang-format on
    for (const EscapeCase& c : cases) {
        const OnePoint point(c.names);
        const std::string line = lineOf(point.sample(1.5), c.measurement);
        // The value 1.5 in the default float mapping fixes everything after the head, so only the
        // head differs between cases.
        EXPECT_EQ(line, c.head + " value=1.5,quality=\"ok\" 1765597886123456000") << c.what;
    }
}

struct ValueCase
{
    const char* what;
    SampleValue value;
    // Both strings hold the value field alone, without its trailing comma; empty means the line
    // has no value field at all.
    std::string asFloat; // the fields with values = "float"
    std::string typed; // with values = "typed"
};

// In the float mapping every number and boolean is a plain number and text goes to a text field;
// typed adds the i suffix to integers, writes true or false, and puts text in value. Inside text,
// quote and backslash are escaped and a line break becomes a space.
TEST(InfluxLine, EachKindOfValueInBothMappings)
{
    // NaN and either infinity produce no value field in both mappings, so the line runs straight
    // from the tags to quality.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // clang-format off
    const ValueCase cases[] = {
        {"float", 230.1, "value=230.1", "value=230.1"},
        {"whole float", 230.0, "value=230", "value=230"},
        {"large float", 1e20, "value=1e+20", "value=1e+20"},
        {"negative float", -0.25, "value=-0.25", "value=-0.25"},
        {"unsigned", std::uint64_t {42}, "value=42", "value=42i"},
        {"signed", std::int64_t {-5}, "value=-5", "value=-5i"},
        {"signed extreme", std::numeric_limits<std::int64_t>::min(), "value=-9223372036854775808",
            "value=-9223372036854775808i"},
        {"unsigned beyond the server's integers", std::numeric_limits<std::uint64_t>::max(),
            "value=18446744073709551616", "value=18446744073709551616"},
        {"true", true, "value=1", "value=true"},
        {"false", false, "value=0", "value=false"},
        {"text", std::string("0x00FF"), "text=\"0x00FF\"", "value=\"0x00FF\""},
        {"text with quote, backslash, comma, space, equals", std::string("a\"b\\c, d=e"),
            "text=\"a\\\"b\\\\c, d=e\"", "value=\"a\\\"b\\\\c, d=e\""},
        {"text with a line break", std::string("a\nb"), "text=\"a b\"", "value=\"a b\""},
        {"NaN: no value field", nan, "", ""},
        {"infinity: no value field", -inf, "", ""},
    };
    // clang-format on
    const OnePoint point({});
    // The head ends with the space between tags and fields; a value field, when there is one,
    // comes before quality with a comma.
    const std::string head = "modbus,line=bus1,device=meter,point=voltage,unit=V ";
    const std::string tail = "quality=\"ok\" 1765597886123456000";
    // The unsigned maximum expects the digits of 2^64, one above the maximum, with no i suffix
    // even when typed, so it goes out as a float in both mappings.
    for (const ValueCase& c : cases) {
        const Sample s = point.sample(c.value);
        EXPECT_EQ(lineOf(s, "modbus", InfluxValues::Float),
            head + (c.asFloat.empty() ? "" : c.asFloat + ",") + tail)
            << c.what;
        EXPECT_EQ(lineOf(s, "modbus", InfluxValues::Typed),
            head + (c.typed.empty() ? "" : c.typed + ",") + tail)
            << c.what;
    }
}

// A sample with no value still makes a line with only its quality, and an exception sample adds
// its code as the integer field exception=2i.
TEST(InfluxLine, FailedSamplesCarryTheirQualityAndNoValue)
{
    const OnePoint point({});
    const std::string head = "modbus,line=bus1,device=meter,point=voltage,unit=V ";
    EXPECT_EQ(lineOf(point.sample({}, Quality::Timeout)),
        head + "quality=\"timeout\" 1765597886123456000");
    EXPECT_EQ(lineOf(point.sample({}, Quality::Link)), head + "quality=\"link\" 1765597886123456000");
    EXPECT_EQ(lineOf(point.sample({}, Quality::Exception, 2)),
        head + "quality=\"exception\",exception=2i 1765597886123456000");

    // A sample without a place (none is ever made, but a record is a plain struct) is skipped,
    // and what was already in the buffer stays.
    Sample orphan;
    // appendInfluxLine appends rather than replacing, so a skipped sample must leave earlier
    // content untouched.
    std::string out = "kept";
    EXPECT_FALSE(appendInfluxLine(out, orphan, "modbus", InfluxValues::Float));
    EXPECT_EQ(out, "kept");
}

// Each case has one problem in url, database or measurement; validate must return false with
// exactly that message, and true with error left empty for the two valid settings.
TEST(InfluxLine, SettingsThatCannotWorkAreRefusedWithTheirReason)
{
    struct Case
    {
        std::string url;
        std::string database;
        std::string measurement;
        std::string error; // empty: valid
    };
    const Case cases[] = {
        {"http://127.0.0.1:8086", "plant", "modbus", ""},
        {"https://tsdb.example.org/influx/", "plant", "modbus", ""},
        {"ftp://h", "plant", "modbus", "url must start with http:// or https://"},
        {"http://", "plant", "modbus", "url has no host"},
        {"http://user:secret@h:8086", "plant", "modbus",
            "url must not hold credentials: give username and password_file or password_env"},
        {"http://h:8086/?db=x", "plant", "modbus",
            "url must not have a query or fragment: the database goes in `database`"},
        {"http://h:8086", "", "modbus", "no database"},
        {"http://h:8086", "plant", "#comment", "measurement must not be empty nor start with #"},
    };
    for (const Case& c : cases) {
        InfluxSettings settings;
        settings.url = c.url;
        settings.database = c.database;
        settings.measurement = c.measurement;
        std::string error;
        EXPECT_EQ(InfluxHttpOutput::validate(settings, error), c.error.empty()) << c.url;
        EXPECT_EQ(error, c.error) << c.url;
    }
}

} // namespace
} // namespace kalvenor::acquire
