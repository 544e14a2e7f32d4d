// The plan's output tables ([mqtt], [spool], [influxdb], [prometheus]) and the per-point topic:
// what a good table gives, and each mistake with its place, as a table.

#include "acquire/plan_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kalvenor::acquire;

namespace {

// Lines 1..10: one TCP line, one device, one point; output tables follow from line 11.
const std::string Lines = R"([[line]]
name = "bus1"
tcp = "127.0.0.1:502"
[[line.device]]
name = "meter"
unit = 1
[[line.device.point]]
name = "voltage"
table = "holding"
address = 0
)";
// Appended after Lines, this adds a second point to the same device, so the device has two points.
// Keys written between Lines and SecondPoint still belong to the first point's table, "voltage".
const std::string SecondPoint = R"([[line.device.point]]
name = "current"
table = "holding"
address = 1
)";

// Every text is read as if it came from /etc/kalvenor/site.toml, so every expected message below
// starts with that path. Each error is formatted as "path:line:column: key: message". An empty
// vector means the plan read without errors.
std::vector<std::string> errorsOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (const PlanError& error : readPlanText(text, "/etc/kalvenor/site.toml").errors)
        lines.push_back(formatPlanError(error));
    return lines;
}

} // namespace

// Relative file settings are joined to the plan's own directory, /etc/kalvenor. Absolute ones,
// such as ca_file, are kept as written.
TEST(OutputsPlan, ReadsEveryMqttAndSpoolSettingAndResolvesFilesBesideThePlan)
{
    PlanReadResult result = readPlanText(Lines + SecondPoint + R"(
[mqtt]
url = "mqtts://broker.example:8884"
client_id = "site-1"
username = "kalvenor"
password_file = "secrets/mqtt.pw"
ca_file = "/etc/ssl/ca.pem"
cert_file = "client.pem"
key_file = "client.key"
protocol = "5"
keepalive_s = 15
qos = 2
retain = true
payload = "plain"
topic = "plant/{instance}/{device}/{point}"
instance = "north"
discovery = true
discovery_prefix = "ha"
max_inflight = 20
reconnect_max_s = 30

[spool]
path = "state/site.spool"
max_mb = 20
max_age_h = 12.5
)",
        "/etc/kalvenor/site.toml");
    // Each error is reported as its own failure instead of stopping at the first, so one run shows
    // all of them.
    for (const PlanError& error : result.errors)
        ADD_FAILURE() << formatPlanError(error);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(result.plan.outputs.mqtt);
    const MqttPlan& m = *result.plan.outputs.mqtt;
    EXPECT_EQ(m.host, "broker.example");
    EXPECT_EQ(m.port, 8884);
    EXPECT_TRUE(m.tls);
    EXPECT_EQ(m.clientId, "site-1");
    EXPECT_EQ(m.username, "kalvenor");
    // "secrets/mqtt.pw" resolves to "/etc/kalvenor/" + "secrets/mqtt.pw".
    EXPECT_EQ(m.passwordFile, "/etc/kalvenor/secrets/mqtt.pw");
    EXPECT_EQ(m.caFile, "/etc/ssl/ca.pem");
    EXPECT_EQ(m.certFile, "/etc/kalvenor/client.pem");
    EXPECT_EQ(m.keyFile, "/etc/kalvenor/client.key");
    EXPECT_EQ(m.protocol, MqttProtocol::V5);
    EXPECT_EQ(m.keepaliveS, 15);
    EXPECT_EQ(m.qos, 2);
    EXPECT_TRUE(m.retain);
    EXPECT_EQ(m.payload, MqttPayload::Plain);
    EXPECT_EQ(m.topic, "plant/{instance}/{device}/{point}");
    EXPECT_EQ(m.instance, "north");
    EXPECT_TRUE(m.discovery);
    EXPECT_EQ(m.discoveryPrefix, "ha");
    EXPECT_EQ(m.maxInflight, 20);
    // The plan gives seconds and the setting keeps milliseconds: 30 s × 1000 = 30000.
    EXPECT_EQ(m.reconnectMaxMs, 30000);
    const SpoolPlan& s = result.plan.outputs.spool;
    // The spool path resolves beside the plan in the same way as the MQTT files.
    EXPECT_EQ(s.path, "/etc/kalvenor/state/site.spool");
    EXPECT_DOUBLE_EQ(s.maxMb, 20);
    EXPECT_DOUBLE_EQ(s.maxAgeH, 12.5);
    // influx and prometheus are optionals that stay empty when their table is absent. spool, in
    // contrast, is a plain value.
    EXPECT_FALSE(result.plan.outputs.influx);
    EXPECT_FALSE(result.plan.outputs.prometheus);
}

TEST(OutputsPlan, DefaultsWhereNothingIsSaid)
{
    // The plan path "/srv/plans/boiler.toml" gives the default instance "boiler": the file name
    // without its directory or extension.
    PlanReadResult result = readPlanText(Lines + "[mqtt]\n[prometheus]\n", "/srv/plans/boiler.toml");
    // gtest streams the message only when the assertion fails, so errors.front() is read only when
    // there is at least one error.
    ASSERT_TRUE(result.ok()) << formatPlanError(result.errors.front());
    const MqttPlan& m = *result.plan.outputs.mqtt;
    EXPECT_EQ(m.host, "127.0.0.1");
    EXPECT_EQ(m.port, 1883);
    EXPECT_FALSE(m.tls);
    EXPECT_EQ(m.instance, "boiler") << "the plan file's name";
    EXPECT_EQ(m.topic, "kalvenor/{line}/{device}/{point}");
    EXPECT_EQ(m.qos, 1);
    EXPECT_EQ(m.protocol, MqttProtocol::V311);
    EXPECT_EQ(m.payload, MqttPayload::Json);
    EXPECT_FALSE(m.retain);
    EXPECT_FALSE(m.discovery);
    EXPECT_EQ(result.plan.outputs.prometheus->listen, "127.0.0.1:9464");
    // Without a [spool] table, the spool path stays empty.
    EXPECT_TRUE(result.plan.outputs.spool.path.empty());

    // mqtts without a port takes 8883; IPv6 in brackets.
    result = readPlanText(Lines + "[mqtt]\nurl = \"mqtts://[::1]\"\n", "p.toml");
    ASSERT_TRUE(result.ok());
    // The square brackets around an IPv6 host are removed, and the port falls back to 8883 because
    // the scheme is mqtts.
    EXPECT_EQ(result.plan.outputs.mqtt->host, "::1");
    EXPECT_EQ(result.plan.outputs.mqtt->port, 8883);
}

TEST(OutputsPlan, InfluxAndPrometheusTables)
{
    PlanReadResult result = readPlanText(Lines + R"(
[influxdb]
url = "http://127.0.0.1:8086"
database = "plant"
username = "writer"
password_env = "INFLUX_PASSWORD"
measurement = "modbus_site"
batch_size = 1000
batch_ms = 500
values = "typed"
timeout_ms = 3000

[prometheus]
listen = "0.0.0.0:9100"
)",
        "p.toml");
    ASSERT_TRUE(result.ok()) << formatPlanError(result.errors.front());
    const InfluxPlan& i = *result.plan.outputs.influx;
    EXPECT_EQ(i.url, "http://127.0.0.1:8086");
    EXPECT_EQ(i.database, "plant");
    EXPECT_EQ(i.username, "writer");
    EXPECT_EQ(i.passwordEnv, "INFLUX_PASSWORD");
    EXPECT_EQ(i.measurement, "modbus_site");
    EXPECT_EQ(i.batchSize, 1000);
    EXPECT_EQ(i.batchMs, 500);
    EXPECT_TRUE(i.typedValues);
    EXPECT_EQ(i.timeoutMs, 3000);
    EXPECT_EQ(result.plan.outputs.prometheus->listen, "0.0.0.0:9100");

    // A file of "-" stands in for url and database together. The error cases below show that an
    // [influxdb] table needs url or file.
    result = readPlanText(Lines + "[influxdb]\nfile = \"-\"\n", "p.toml");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.plan.outputs.influx->file, "-");
    EXPECT_FALSE(result.plan.outputs.influx->typedValues) << "floats unless asked";
}

TEST(OutputsPlan, PerPointTopicOverridesTheTemplate)
{
    // The topic key comes directly after Lines, so it lands in the voltage point's table.
    // SecondPoint then opens the current point's table, which has no topic of its own.
    PlanReadResult result = readPlanText(Lines + "topic = \"site/{device}/u\"\n" + SecondPoint
            + "[mqtt]\n",
        "p.toml");
    ASSERT_TRUE(result.ok()) << formatPlanError(result.errors.front());
    const DevicePlan& device = result.plan.lines[0].devices[0];
    EXPECT_EQ(device.points[0].topic, "site/{device}/u");
    // An empty per-point topic leaves that point on the [mqtt] template.
    EXPECT_TRUE(device.points[1].topic.empty());
    // The arguments are the template, instance, line, device and point, in that order.
    // "site/{device}/u" expands to "site/meter/u".
    EXPECT_EQ(expandTopic(device.points[0].topic, "i", "bus1", "meter", "voltage"), "site/meter/u");
    // Every occurrence of a placeholder is replaced, not only the first, so {point} twice becomes
    // "v/v".
    EXPECT_EQ(expandTopic("{instance}/{line}/{device}/{point}/{point}", "i", "bus1", "meter", "v"),
        "i/bus1/meter/v/v");
}

// One bad output fragment and the first message the reader gives for it.
struct OutputError
{
    std::string tables; // from line 11 of the plan
    std::string expected; // the whole first message
};

// gtest calls this to print a failing parameter, so a failure shows the plan fragment instead of
// raw bytes.
void PrintTo(const OutputError& error, std::ostream* out)
{
    *out << error.tables;
}

class OutputErrors : public testing::TestWithParam<OutputError>
{
};

TEST_P(OutputErrors, AreReportedWithTheirPosition)
{
    const std::vector<std::string> errors = errorsOf(Lines + GetParam().tables);
    ASSERT_FALSE(errors.empty());
    // Only the first error is compared, so a case may produce further errors after it.
    EXPECT_EQ(errors.front(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Plan, OutputErrors, testing::Values(
    OutputError{"[mqtt]\nurll = \"mqtt://h\"\n",
        "/etc/kalvenor/site.toml:12:1: mqtt.urll: unknown key; did you mean 'url'?"},
    OutputError{"[mqtt]\nurl = \"http://h:1883\"\n",
        "/etc/kalvenor/site.toml:12:7: mqtt.url: 'http://h:1883': expected mqtt://host:port or mqtts://host:port"},
    OutputError{"[mqtt]\nurl = \"mqtt://user:hunter2@h:1883\"\n",
        "/etc/kalvenor/site.toml:12:7: mqtt.url: credentials do not go in the URL, where logs would show them: use username and password_file or password_env"},
    OutputError{"[mqtt]\nurl = \"mqtt://h:99999\"\n",
        "/etc/kalvenor/site.toml:12:7: mqtt.url: '99999' is not a port 1..65535"},
    OutputError{"[mqtt]\nqos = 3\n",
        "/etc/kalvenor/site.toml:12:7: mqtt.qos: 3 is out of range 0..2"},
    OutputError{"[mqtt]\nprotocol = \"3.1\"\n",
        "/etc/kalvenor/site.toml:12:12: mqtt.protocol: '3.1' is not a protocol: \"3.1.1\" or \"5\""},
    OutputError{"[mqtt]\npayload = \"xml\"\n",
        "/etc/kalvenor/site.toml:12:11: mqtt.payload: 'xml' is not a payload: json or plain"},
    OutputError{"[mqtt]\ntopic = \"k/{site}/{point}\"\n",
        "/etc/kalvenor/site.toml:12:9: mqtt.topic: 'k/{site}/{point}': placeholders are {instance} {line} {device} {point}"},
    OutputError{"[mqtt]\ntopic = \"k/+/{point}\"\n",
        "/etc/kalvenor/site.toml:12:9: mqtt.topic: 'k/+/{point}': + # and control characters are not allowed in a topic"},
    OutputError{SecondPoint + "[mqtt]\ntopic = \"k/{device}\"\n",
        "/etc/kalvenor/site.toml:11:1: topic: MQTT topic 'k/meter' is also the topic of point 'voltage' at line 7"},
    OutputError{"[mqtt]\nusername = \"u\"\npassword_file = \"a\"\npassword_env = \"B\"\n",
        "/etc/kalvenor/site.toml:14:16: mqtt.password_env: give the password in password_file or password_env, not both"},
    OutputError{"[mqtt]\npassword_env = \"B\"\n",
        "/etc/kalvenor/site.toml:12:16: mqtt.username: missing: a password needs a username"},
    OutputError{"[mqtt]\nca_file = \"ca.pem\"\n",
        "/etc/kalvenor/site.toml:12:11: mqtt.ca_file: TLS settings need an mqtts:// url"},
    OutputError{"[mqtt]\nurl = \"mqtts://h\"\ncert_file = \"c.pem\"\n",
        "/etc/kalvenor/site.toml:13:13: mqtt.key_file: missing: a client certificate needs both cert_file and key_file"},
    OutputError{"[spool]\nmax_mb = 0\n",
        "/etc/kalvenor/site.toml:12:10: spool.max_mb: 0 is out of range 1..1048576"},
    OutputError{"[spool]\nmaxage_h = 1\n",
        "/etc/kalvenor/site.toml:12:1: spool.maxage_h: unknown key; did you mean 'max_age_h'?"},
    OutputError{"[influxdb]\ndatabase = \"d\"\n",
        "/etc/kalvenor/site.toml:11:1: influxdb.url: give either url (a server) or file (line protocol to a file, - for standard output)"},
    OutputError{"[influxdb]\nurl = \"http://h:8086\"\n",
        "/etc/kalvenor/site.toml:11:1: influxdb.database: missing: the database to write to"},
    OutputError{"[influxdb]\nfile = \"-\"\nvalues = \"exact\"\n",
        "/etc/kalvenor/site.toml:13:10: influxdb.values: 'exact' is not a value mapping: float or typed"},
    OutputError{"[prometheus]\nlisten = \"0.0.0.0\"\n",
        "/etc/kalvenor/site.toml:12:10: prometheus.listen: '0.0.0.0': port missing (host:port; a gateway has no standard port)"},
    OutputError{"[mqtts]\n",
        "/etc/kalvenor/site.toml:11:2: mqtts: unknown key; did you mean 'mqtt'?"}));

TEST(OutputsPlan, AUrlWithCredentialsIsRefusedWithoutEchoingThem)
{
    // Every error is checked, not only the first, so no message anywhere may carry the password
    // from the URL.
    for (const std::string& error : errorsOf(Lines + "[mqtt]\nurl = \"mqtt://user:hunter2@h\"\n"))
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
}

TEST(OutputsPlan, AnOutputThatIsNotATableIsOneError)
{
    // "mqtt = 1" is a top-level integer placed before Lines, and its value starts at column 8.
    // Exactly one error is expected, so the rest of the plan reads without follow-on errors.
    EXPECT_EQ(errorsOf("mqtt = 1\n" + Lines),
        std::vector<std::string> {
            "/etc/kalvenor/site.toml:1:8: mqtt: expected a table [mqtt], not an integer"});
}
