// kalvenor-acquire with an [mqtt] table, as a service runs it, against a mosquitto of the
// test's own: every point's value on its topic, a broker outage and a kill -9 that lose no
// sample, writes through <topic>/set read back with kalvenor-cli, a refused password and failed
// TLS that are told and retried, and device availability following a unit on a simulated
// RS-485 line.

#include "demo/demo_device.h"
#include "tests/sinks/mqtt_support.h"
#include "tests/support/line_simulator.h"
#include "tests/support/pymodbus_device.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <sys/wait.h>

using namespace kalvenor;
using namespace kalvenor::test;
using nlohmann::json;

namespace {

// What kalvenor-cli prints and how it ended.
struct CliResult
{
    int status = -1;
    std::string out;
};

// Runs kalvenor-cli through the shell with stderr merged into out. status is the exit code, or -1
// when popen failed or the program ended on a signal.
CliResult runCli(const std::string& args)
{
    CliResult result;
    const std::string command = std::string(KALVENOR_CLI_PATH) + " " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The one value a `read ... -n 1 -f csv` printed, or the whole output when there is none.
std::string cliValue(int port, const std::string& what)
{
    // The output is a CSV header line followed by a row, and the value is the text after the row's
    // last comma: a row ending in ,425 gives 425. A failed run, or one with no row, returns its
    // output behind a "cli failed" prefix.
    const CliResult run = runCli("read " + what + " -n 1 -f csv --tcp 127.0.0.1:" + std::to_string(port));
    const std::size_t lineEnd = run.out.find('\n');
    std::string row = lineEnd == std::string::npos ? std::string() : run.out.substr(lineEnd + 1);
    // Trailing line ends are dropped, including the CR of a CRLF.
    while (!row.empty() && (row.back() == '\n' || row.back() == '\r'))
        row.pop_back();
    const std::size_t comma = row.rfind(',');
    if (run.status != 0 || comma == std::string::npos)
        return "cli failed: " + run.out;
    return row.substr(comma + 1);
}

// One point of the plan: its keys, and the value it must publish against the demo device's
// map (which pymodbus serves too).
struct PointCase
{
    std::string name;
    std::string keys;
    json value;
    std::string plain; // the same as a plain payload
};

const std::vector<PointCase>& everyKindOfPoint()
{
    // Built once, on the first call. Each value is what the demo device's map holds at that
    // address once the point's type and scale are applied, and plain is the same value in the form
    // a plain payload prints it.
    static const std::vector<PointCase> points = {
        {"voltage", "table = \"holding\"\naddress = 235\nscale = 0.1\nunit_of_measure = \"V\"", 23.5, "23.5"},
        {"energy", "table = \"input\"\naddress = 100\ntype = \"u32\"\nunit_of_measure = \"kWh\"", 123456789,
            "123456789"},
        {"temperature", "table = \"input\"\naddress = 104\ntype = \"f32\"\nunit_of_measure = \"°C\"",
            3.1415927, "3.1415927"},
        {"delta", "table = \"input\"\naddress = 102\ntype = \"s32\"", -123456, "-123456"},
        {"big", "table = \"input\"\naddress = 110\ntype = \"s64\"", -1234567890123, "-1234567890123"},
        {"e", "table = \"input\"\naddress = 106\ntype = \"f64\"", 2.718281828459045, "2.718281828459045"},
        {"label", "table = \"input\"\naddress = 120\ntype = \"ascii\"\ncount = 8", "Kalvenor demo   ",
            "Kalvenor demo   "},
        {"relay", "table = \"coil\"\naddress = 3\nwritable = true", true, "true"},
        {"door", "table = \"discrete\"\naddress = 1", true, "true"},
        {"alarm", "table = \"discrete\"\naddress = 2", false, "false"},
        {"flags", "table = \"holding\"\naddress = 6\ntype = \"bits\"\nbit = 1\nbits = 2", 3, "3"},
        {"setpoint", "table = \"holding\"\naddress = 300\nscale = 0.1\nwritable = true\nmin = 0\nmax = 100",
            30.0, "30.0"},
    };
    return points;
}

std::string pointTables(const std::vector<PointCase>& points)
{
    std::string text;
    for (const PointCase& point : points)
        text += "    [[line.device.point]]\n    name = \"" + point.name + "\"\n" + point.keys + "\n";
    return text;
}

// Per topic, the seq of each JSON state message in arrival order.
std::map<std::string, std::vector<std::uint64_t>> seqsByTopic(
    const std::vector<ReceivedMessage>& messages, std::int64_t beforeUs = 0, std::int64_t fromUs = 0)
{
    std::map<std::string, std::vector<std::uint64_t>> out;
    for (const ReceivedMessage& message : messages) {
        // Messages that are not JSON objects with a seq, such as plain payloads, availability and
        // status messages, are skipped.
        const json j = json::parse(message.payload, nullptr, false);
        if (j.is_discarded() || !j.is_object() || !j.contains("seq"))
            continue;
        // When both bounds are zero, no time filter applies. Otherwise a time 1.250 s past the
        // epoch gives (1 * 1000 + 250) * 1000 = 1250000 µs; beforeUs keeps only earlier samples,
        // and fromUs keeps only samples at or after it.
        if (beforeUs || fromUs) {
            // The sample's own time says which run made it.
            std::tm tm {};
            const std::string time = j["time"].get<std::string>();
            int ms = 0;
            // Times that do not fill all seven fields are skipped rather than counted.
            if (sscanf(time.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms)
                != 7)
                continue;
            // tm wants years since 1900 and months counted from zero; timegm reads it as UTC,
            // which matches the trailing Z.
            tm.tm_year -= 1900;
            tm.tm_mon -= 1;
            const std::int64_t us = (static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms) * 1000;
            if ((beforeUs && us >= beforeUs) || (fromUs && us < fromUs))
                continue;
        }
        out[message.topic].push_back(j["seq"].get<std::uint64_t>());
    }
    return out;
}

// At least once and in order: every seq 1..n arrives, a new one only ever one past the highest
// so far (a repeat of an earlier one is a resend, allowed). Returns the repeats; a failure
// names the topic and what came.
std::size_t expectCompleteAndInOrder(const std::string& topic, const std::vector<std::uint64_t>& seqs, std::uint64_t n)
{
    // Example: seqs 1 2 3 2 3 4 with n = 4 pass with two repeats; 1 2 4 fails at 4, where 3 was
    // due; 1 2 3 with n = 4 fails on the highest.
    std::uint64_t highest = 0;
    std::size_t repeats = 0;
    std::string shown;
    for (std::uint64_t seq : seqs)
        shown += std::to_string(seq) + " ";
    for (std::uint64_t seq : seqs) {
        if (seq <= highest) {
            ++repeats;
            continue;
        }
        EXPECT_EQ(seq, highest + 1) << topic << ": a gap or a jump: " << shown;
        highest = seq;
    }
    EXPECT_EQ(highest, n) << topic << ": " << shown;
    return repeats;
}

class MqttProgram : public testing::Test
{
protected:
    // Every file the tests write lives in m_dir, so a missing path ends the test before anything
    // starts.
    void SetUp() override { ASSERT_FALSE(m_dir.path().empty()); }

    void startBroker(Broker::Options options = {})
    {
        // Replaces any earlier broker object held by the fixture.
        m_broker = std::make_unique<Broker>(m_dir, std::move(options));
        std::string error;
        ASSERT_TRUE(m_broker->start(error)) << error;
    }

    // A plan of one TCP line to 127.0.0.1:devicePort with one device "meter".
    std::string writePlan(int devicePort, const std::string& points, const std::string& mqtt,
        const std::string& lineKeys = "interval_ms = 100\ntimeout_ms = 500\n")
    {
        // The spool file sits in the test folder, so a later acquire process in the same test
        // finds whatever an earlier one left in it. lineKeys is written straight after the tcp
        // key.
        const std::string text = "[[line]]\nname = \"bus1\"\ntcp = \"127.0.0.1:" + std::to_string(devicePort)
            + "\"\n" + lineKeys + "  [[line.device]]\n  name = \"meter\"\n  unit = 1\n" + points
            + "\n[mqtt]\n" + mqtt + "\n[spool]\npath = \"" + m_dir.file("spool.db") + "\"\n";
        // Each call overwrites site.toml; the discovery test makes a running acquire reread it
        // with SIGHUP.
        m_dir.write("site.toml", text);
        return m_dir.file("site.toml");
    }

    std::unique_ptr<AcquireProcess> startAcquire(const std::map<std::string, std::string>& env = {})
    {
        // Runs acquire on site.toml with samples also written to samples.jsonl, and with stdout
        // and the log in files of their own. env is handed to AcquireProcess; the password test
        // uses it to pass the broker password.
        return std::make_unique<AcquireProcess>(KALVENOR_ACQUIRE_PATH,
            std::vector<std::string> {m_dir.file("site.toml"), "-o", m_dir.file("samples.jsonl")},
            m_dir.file("stdout.txt"), m_dir.file("acquire.log"), env);
    }

    std::string log() const { return readFile(m_dir.file("acquire.log")); }

    // Samples in the JSON Lines output per point, optionally only those made before a time.
    std::map<std::string, std::uint64_t> producedPerPoint(std::int64_t beforeUs = 0) const
    {
        std::map<std::string, std::uint64_t> out;
        // Only records whose record field is "sample" are counted. beforeUs uses the same time
        // parse as seqsByTopic and drops samples at or after it; zero keeps them all.
        for (const json& j : jsonLinesOf(readFile(m_dir.file("samples.jsonl")))) {
            if (j.value("record", "") != "sample")
                continue;
            if (beforeUs) {
                std::tm tm {};
                int ms = 0;
                sscanf(j["time"].get<std::string>().c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year,
                    &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms);
                tm.tm_year -= 1900;
                tm.tm_mon -= 1;
                if ((static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms) * 1000 >= beforeUs)
                    continue;
            }
            ++out[j["point"].get<std::string>()];
        }
        return out;
    }

    static std::size_t countOf(const std::string& text, const std::string& part)
    {
        std::size_t n = 0;
        // Advancing by one character lets overlapping matches count too.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // Holds the plan, spool, samples, stdout and the log. m_broker stays null until startBroker().
    TempDir m_dir;
    std::unique_ptr<Broker> m_broker;
};

// pymodbus picks which device server answers; protocol and qos go into the [mqtt] table; plain
// chooses plain payloads over JSON.
struct EveryPointCase
{
    bool pymodbus;
    std::string protocol;
    int qos;
    bool plain;
};

class MqttEveryPoint : public MqttProgram, public testing::WithParamInterface<EveryPointCase>
{
};

TEST_P(MqttEveryPoint, ArrivesWithItsValueOnItsTopicAndHomeAssistantIsTold)
{
    const EveryPointCase& c = GetParam();
    startBroker();
    demo::DemoDevice demoDevice;
    PymodbusDevice pymodbus;
    std::string error;
    int devicePort = 0;
    if (c.pymodbus) {
        ASSERT_TRUE(pymodbus.start(PymodbusDevice::Link::Tcp, error)) << error;
        devicePort = pymodbus.port();
    } else {
        ASSERT_TRUE(demoDevice.startTcp("127.0.0.1", 0, error)) << error;
        devicePort = demoDevice.tcpPort();
    }
    // Subscribing before acquire starts lets the test see every state message from seq 1 on.
    Subscriber subscriber(m_broker->port(), "check-every-point", {"kalvenor/#", "homeassistant/#"});
    ASSERT_TRUE(subscriber.waitConnected(5000));
    writePlan(devicePort, pointTables(everyKindOfPoint()),
        "url = \"" + m_broker->url() + "\"\nprotocol = \"" + c.protocol + "\"\nqos = "
            + std::to_string(c.qos) + "\npayload = \"" + (c.plain ? "plain" : "json")
            + "\"\ndiscovery = true\ninstance = \"plant\"\n",
        "interval_ms = 200\ntimeout_ms = 1000\n");
    auto acquire = startAcquire();

    const auto& points = everyKindOfPoint();
    auto topicOf = [](const PointCase& point) { return "kalvenor/bus1/meter/" + point.name; };
    // Two messages per point are awaited, so both seq 1 and seq 2 can be checked.
    ASSERT_TRUE(waitUntil(
        [&] {
            for (const PointCase& point : points) {
                if (subscriber.on(topicOf(point)).size() < 2)
                    return false;
            }
            return true;
        },
        10000))
        << log();
    for (const PointCase& point : points) {
        const std::vector<ReceivedMessage> got = subscriber.on(topicOf(point));
        if (c.plain) {
            // Only the first payload's text is compared in plain mode, since it carries no seq or
            // time.
            EXPECT_EQ(got[0].payload, point.plain) << point.name;
            continue;
        }
        const json j = json::parse(got[0].payload, nullptr, false);
        ASSERT_TRUE(j.is_object()) << point.name << ": " << got[0].payload;
        EXPECT_EQ(j["quality"], "ok") << point.name << ": " << got[0].payload;
        EXPECT_EQ(j["seq"], 1) << point.name;
        EXPECT_EQ(json::parse(got[1].payload)["seq"], 2) << point.name;
        // 24 characters is the shape YYYY-MM-DDTHH:MM:SS.mmmZ, milliseconds included.
        EXPECT_EQ(j["time"].get<std::string>().size(), 24u) << j["time"];
        // Floating values, the f32 above all, are compared within 1e-6; integers, strings and
        // booleans must match exactly.
        if (point.value.is_number_float())
            EXPECT_NEAR(j["value"].get<double>(), point.value.get<double>(), 1e-6) << point.name;
        else
            EXPECT_EQ(j["value"], point.value) << point.name;
    }

    // Birth, availability, discovery.
    EXPECT_EQ(subscriber.on("kalvenor/plant/status").at(0).payload, "online");
    ASSERT_FALSE(subscriber.on("kalvenor/bus1/meter/availability").empty());
    EXPECT_EQ(subscriber.on("kalvenor/bus1/meter/availability").back().payload, "online");
    // Returns the last configuration received for a Home Assistant component and object id, or
    // null when none came. The node id joins the instance, line and device names.
    auto config = [&](const std::string& component, const std::string& object) {
        const auto got = subscriber.on("homeassistant/" + component + "/plant_bus1_meter/" + object + "/config");
        return got.empty() ? json() : json::parse(got.back().payload, nullptr, false);
    };
    const json voltage = config("sensor", "voltage");
    EXPECT_EQ(voltage["device_class"], "voltage");
    EXPECT_EQ(voltage["unit_of_measurement"], "V");
    EXPECT_EQ(voltage["state_topic"], "kalvenor/bus1/meter/voltage");
    EXPECT_EQ(voltage["device"]["name"], "meter");
    EXPECT_EQ(voltage["availability"][0]["topic"], "kalvenor/plant/status");
    EXPECT_EQ(voltage["availability"][1]["topic"], "kalvenor/bus1/meter/availability");
    EXPECT_EQ(config("sensor", "energy")["state_class"], "total_increasing");
    EXPECT_EQ(config("sensor", "temperature")["device_class"], "temperature");
    const json setpoint = config("number", "setpoint");
    EXPECT_EQ(setpoint["command_topic"], "kalvenor/bus1/meter/setpoint/set");
    EXPECT_EQ(setpoint["min"], 0.0);
    EXPECT_EQ(setpoint["max"], 100.0);
    EXPECT_EQ(config("switch", "relay")["command_topic"], "kalvenor/bus1/meter/relay/set");
    EXPECT_FALSE(config("binary_sensor", "door").is_null());

    // A clean SIGTERM exit must move both the instance status and the device availability to
    // offline.
    const int status = acquire->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    ASSERT_TRUE(waitUntil([&] { return subscriber.on("kalvenor/plant/status").back().payload == "offline"; }, 3000));
    EXPECT_EQ(subscriber.on("kalvenor/bus1/meter/availability").back().payload, "offline");
    // No log line may carry the <3> prefix, the syslog priority for errors.
    EXPECT_EQ(log().find("<3>"), std::string::npos) << log();
}

// Three runs: the demo device over MQTT 3.1.1 at QoS 1 with JSON, pymodbus over MQTT 5 at QoS 2
// with JSON, and the demo device at QoS 0 with plain payloads. The lambda gives names such as
// DemoMqtt311Qos1Json.
INSTANTIATE_TEST_SUITE_P(Mqtt, MqttEveryPoint,
    testing::Values(EveryPointCase {false, "3.1.1", 1, false}, EveryPointCase {true, "5", 2, false},
        EveryPointCase {false, "3.1.1", 0, true}),
    [](const testing::TestParamInfo<EveryPointCase>& info) {
        const EveryPointCase& c = info.param;
        return std::string(c.pymodbus ? "Pymodbus" : "Demo") + (c.protocol == "5" ? "Mqtt5" : "Mqtt311")
            + "Qos" + std::to_string(c.qos) + (c.plain ? "Plain" : "Json");
    });

// Three points from different tables, for tests where delivery matters and the values do not.
const std::string ThreePoints = R"(
    [[line.device.point]]
    name = "a"
    table = "holding"
    address = 10
    [[line.device.point]]
    name = "b"
    table = "input"
    address = 100
    type = "u32"
    [[line.device.point]]
    name = "c"
    table = "coil"
    address = 3
)";

TEST_F(MqttProgram, ABrokerOutageLosesNoSampleAndTheBacklogArrivesInOrder)
{
    startBroker();
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    auto subscriber = std::make_unique<Subscriber>(m_broker->port(), "check-outage",
        std::vector<std::string> {"kalvenor/bus1/#"});
    ASSERT_TRUE(subscriber->waitConnected(5000));
    writePlan(device.tcpPort(), ThreePoints, "url = \"" + m_broker->url() + "\"\n");
    auto acquire = startAcquire();
    // Five messages on a show acquire is publishing before the outage begins.
    ASSERT_TRUE(waitUntil([&] { return subscriber->on("kalvenor/bus1/meter/a").size() >= 5; }, 10000)) << log();

    // With the broker down for 2.5 s, acquire keeps sampling into the spool, and its log must
    // report that the connection was lost.
    m_broker->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_NE(log().find("connection to " + m_broker->url() + " lost"), std::string::npos) << log();
    std::string startError;
    ASSERT_TRUE(m_broker->start(startError)) << startError;
    // A second "mqtt: connected" line marks the reconnection.
    ASSERT_TRUE(waitUntil([&] { return countOf(log(), "mqtt: connected") >= 2; }, 5000)) << log();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Stopped cleanly: what is still spooled goes out before the goodbye.
    const int status = acquire->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    // The JSON Lines file is the count of how many samples each point made.
    const std::map<std::string, std::uint64_t> produced = producedPerPoint();
    ASSERT_EQ(produced.size(), 3u);
    // Waits until each topic's highest seq reaches the produced count, since the backlog can still
    // be reaching the subscriber after acquire has exited.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto seqs = seqsByTopic(subscriber->messages());
            for (const auto& [point, n] : produced) {
                auto it = seqs.find("kalvenor/bus1/meter/" + point);
                if (it == seqs.end() || *std::max_element(it->second.begin(), it->second.end()) < n)
                    return false;
            }
            return true;
        },
        10000));
    std::size_t repeats = 0;
    const auto seqs = seqsByTopic(subscriber->messages());
    for (const auto& [point, n] : produced) {
        EXPECT_GE(n, 40u) << point << ": 5 s at 100 ms";
        repeats += expectCompleteAndInOrder(point, seqs.at("kalvenor/bus1/meter/" + point), n);
    }
    // The second connection found a backlog in the spool and left none.
    const std::string text = log();
    // The second occurrence is found by searching again from one past the first. Its line must
    // report a backlog that is not zero.
    const std::size_t second = text.find("mqtt: connected", text.find("mqtt: connected") + 1);
    ASSERT_NE(second, std::string::npos);
    const std::string reconnected = text.substr(second, text.find('\n', second) - second);
    EXPECT_EQ(reconnected.find("; 0 samples waiting"), std::string::npos) << reconnected;
    // The clean shutdown must report an empty spool.
    EXPECT_NE(text.find("0 left in the spool"), std::string::npos) << text;
    // Printed for the record only; resends are allowed and not asserted.
    std::printf("outage: produced %llu %llu %llu samples, %zu resent\n",
        static_cast<unsigned long long>(produced.at("a")), static_cast<unsigned long long>(produced.at("b")),
        static_cast<unsigned long long>(produced.at("c")), repeats);
}

TEST_F(MqttProgram, SamplesSpooledBeforeAKillNineAreDeliveredAfterTheRestart)
{
    startBroker();
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    Subscriber subscriber(m_broker->port(), "check-kill", {"kalvenor/bus1/#"});
    ASSERT_TRUE(subscriber.waitConnected(5000));
    writePlan(device.tcpPort(), ThreePoints, "url = \"" + m_broker->url() + "\"\n");
    auto first = startAcquire();
    ASSERT_TRUE(waitUntil([&] { return subscriber.on("kalvenor/bus1/meter/a").size() >= 3; }, 10000)) << log();

    // The broker goes down first so that samples pile up in the spool. Then acquire is killed with
    // no chance to flush or to say goodbye.
    m_broker->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    const std::int64_t killUs = wallUsNow();
    EXPECT_EQ(first->stop(SIGKILL), SIGKILL);
    std::string startError;
    ASSERT_TRUE(m_broker->start(startError)) << startError;
    // The second run uses the same plan and the same spool file, against the restarted broker.
    auto second = startAcquire();

    // Everything the first run made up to a moment before the kill (what was still between
    // the device and the spool then is lost with the process) arrives, in order.
    const std::map<std::string, std::uint64_t> before = producedPerPoint(killUs - 400'000);
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(waitUntil(
        [&] {
            // Only messages whose sample time precedes the kill, that is the first run's, are
            // counted.
            const auto seqs = seqsByTopic(subscriber.messages(), killUs);
            for (const auto& [point, n] : before) {
                auto it = seqs.find("kalvenor/bus1/meter/" + point);
                if (it == seqs.end() || *std::max_element(it->second.begin(), it->second.end()) < n)
                    return false;
            }
            return true;
        },
        10000))
        << log();
    const auto seqs = seqsByTopic(subscriber.messages(), killUs);
    const std::map<std::string, std::uint64_t> all = producedPerPoint(killUs);
    for (const auto& [point, n] : before) {
        const std::vector<std::uint64_t>& got = seqs.at("kalvenor/bus1/meter/" + point);
        const std::uint64_t highest = *std::max_element(got.begin(), got.end());
        EXPECT_GE(n, 15u) << point << ": 2 s of outage at 100 ms";
        // The highest delivered seq may pass n by samples from the last 0.4 s that still reached
        // the spool, but it may never pass the total the first run wrote.
        EXPECT_LE(highest, all.at(point)) << point << ": more arrived than the first run made";
        // Completeness is checked up to what arrived rather than up to n, so the margin samples
        // that survived are checked as well.
        const std::size_t repeats = expectCompleteAndInOrder(point, got, highest);
        std::printf("kill -9: point %s: first run made %llu (%llu 0.4 s before the kill), %llu delivered after "
                    "the restart, %zu resent\n",
            point.c_str(), static_cast<unsigned long long>(all.at(point)), static_cast<unsigned long long>(n),
            static_cast<unsigned long long>(highest), repeats);
    }
    const std::string text = log();
    EXPECT_NE(text.find("samples waiting)"), std::string::npos);
    // rfind locates the second run's start line. After it, no "(0 samples waiting)" may appear,
    // because the spool held the first run's backlog.
    EXPECT_EQ(text.find("(0 samples waiting)", text.rfind("started: plan")), std::string::npos)
        << "the second run should have found the first run's samples in the spool: " << text;
    // The second run goes on where it started: its own samples arrive too.
    EXPECT_TRUE(waitUntil([&] { return !seqsByTopic(subscriber.messages(), 0, killUs + 1).empty(); }, 5000));
    EXPECT_TRUE(second->alive());
}

TEST_F(MqttProgram, SetWritesTheDeviceAndABadPayloadIsRefusedWithoutAWrite)
{
    startBroker();
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    Subscriber subscriber(m_broker->port(), "check-set", {"kalvenor/#", "site/#"});
    ASSERT_TRUE(subscriber.waitConnected(5000));
    writePlan(device.tcpPort(), R"(
    [[line.device.point]]
    name = "setpoint"
    table = "holding"
    address = 300
    scale = 0.1
    writable = true
    min = 0
    max = 100
    [[line.device.point]]
    name = "relay"
    table = "coil"
    address = 4
    writable = true
    topic = "site/{device}/relay"
    [[line.device.point]]
    name = "voltage"
    table = "holding"
    address = 235
)",
        "url = \"" + m_broker->url() + "\"\n");
    auto acquire = startAcquire();
    // Both writable points must have published once, so acquire is connected and polling before
    // any /set is sent.
    ASSERT_TRUE(waitUntil([&] { return !subscriber.on("kalvenor/bus1/meter/setpoint").empty(); }, 10000)) << log();
    ASSERT_TRUE(waitUntil([&] { return !subscriber.on("site/meter/relay").empty(); }, 10000)) << log();

    // Counts the results already on <topic>/set/result, publishes the payload to <topic>/set, and
    // waits up to 5 s for one more. The newest result is parsed; a timeout gives null, so the
    // status checks fail.
    auto resultOf = [&](const std::string& topic, const std::string& payload) {
        const std::size_t before = subscriber.on(topic + "/set/result").size();
        EXPECT_TRUE(subscriber.publish(topic + "/set", payload));
        if (!waitUntil([&] { return subscriber.on(topic + "/set/result").size() > before; }, 5000))
            return json();
        return json::parse(subscriber.on(topic + "/set/result").back().payload, nullptr, false);
    };

    // 42.5 with scale 0.1 writes the raw register value 425, which the CLI reads back over Modbus
    // TCP.
    json result = resultOf("kalvenor/bus1/meter/setpoint", "42.5");
    EXPECT_EQ(result["status"], "ok") << result.dump() << log();
    EXPECT_EQ(result["value"], "42.5");
    EXPECT_EQ(cliValue(device.tcpPort(), "holding -a 300"), "425");

    // The relay's topic template fills {device} with meter, and the result echoes the request's
    // id.
    result = resultOf("site/meter/relay", R"({"value": true, "id": "r1"})");
    EXPECT_EQ(result["status"], "ok") << result.dump();
    EXPECT_EQ(result["id"], "r1");
    EXPECT_EQ(cliValue(device.tcpPort(), "coils -a 4"), "1");

    // Each pair is a payload and a fragment its refusal detail must contain. 150 and -1 lie
    // outside min 0 and max 100.
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"abc", "abc"},
        {R"({"val": 1})", "\"value\" missing"},
        {"150", "150"},
        {"-1", "-1"},
        {"", "empty payload"},
        {"{", "not a JSON object"},
    };
    for (const auto& [payload, why] : bad) {
        result = resultOf("kalvenor/bus1/meter/setpoint", payload);
        EXPECT_EQ(result["status"], "invalid") << payload << ": " << result.dump();
        EXPECT_NE(result.value("detail", "").find(why), std::string::npos) << payload << ": " << result.dump();
    }
    // Both the CLI and the device object must still show 425, the value of the accepted write.
    EXPECT_EQ(cliValue(device.tcpPort(), "holding -a 300"), "425") << "a refused write must not reach the device";
    EXPECT_EQ(device.holdingRegister(300), 425);

    // A read-only point has no /set: nothing answers and nothing is written.
    EXPECT_TRUE(subscriber.publish("kalvenor/bus1/meter/voltage/set", "1"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(subscriber.on("kalvenor/bus1/meter/voltage/set/result").empty());
    // The test takes 235 as the demo device's value at that register, so an unchanged value means
    // no write happened.
    EXPECT_EQ(device.holdingRegister(235), 235);
    acquire->stop(SIGTERM);
}

TEST_F(MqttProgram, AWrongPasswordIsToldAndRetriedWithoutShowingThePassword)
{
    const std::string right = "Right-Pass-2718";
    const std::string wrong = "Wrong-Pass-4711";
    m_dir.write("passwords", "");
    // mosquitto_passwd -b writes the user and password into the file without prompting; the broker
    // then requires them.
    const std::string make = "/usr/bin/mosquitto_passwd -b " + m_dir.file("passwords") + " kalvenor " + right;
    ASSERT_EQ(std::system(make.c_str()), 0);
    // The broker options here are the password file, then an empty certificate and an empty key.
    startBroker({m_dir.file("passwords"), "", ""});
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    writePlan(device.tcpPort(), ThreePoints,
        "url = \"" + m_broker->url() + "\"\nusername = \"kalvenor\"\npassword_env = \"SITE_MQTT_PASSWORD\"\n");

    // The wrong password reaches acquire only through the environment variable the plan names.
    auto acquire = startAcquire({{"SITE_MQTT_PASSWORD", wrong}});
    // Two refusals show that acquire retries rather than exiting, and it must still be running.
    ASSERT_TRUE(waitUntil([&] { return countOf(log(), "broker refused the connection") >= 2; }, 6000)) << log();
    EXPECT_TRUE(acquire->alive());
    EXPECT_NE(log().find("check username and password"), std::string::npos) << log();
    acquire->stop(SIGTERM);
    // The log and stdout of both runs are gathered to check that neither password ever shows up in
    // them.
    std::string everything = log() + readFile(m_dir.file("stdout.txt"));

    // The right one connects; samples spooled meanwhile arrive.
    Subscriber subscriber(m_broker->port(), "check-password", {"kalvenor/bus1/#"}, "kalvenor", right);
    ASSERT_TRUE(subscriber.waitConnected(5000));
    // The right password now comes from a file; the trailing newline is dropped because only the
    // first line counts.
    m_dir.write("pw", right + "\n");
    writePlan(device.tcpPort(), ThreePoints,
        "url = \"" + m_broker->url() + "\"\nusername = \"kalvenor\"\npassword_file = \"" + m_dir.file("pw") + "\"\n");
    acquire = startAcquire();
    ASSERT_TRUE(waitUntil([&] { return countOf(log(), "mqtt: connected") >= 1; }, 5000)) << log();
    ASSERT_TRUE(waitUntil([&] { return !subscriber.on("kalvenor/bus1/meter/a").empty(); }, 5000));
    // seq 1 first means the samples spooled while the broker refused the first run go out before
    // newer ones.
    EXPECT_EQ(json::parse(subscriber.on("kalvenor/bus1/meter/a").front().payload)["seq"], 1)
        << "the first run's samples come first";
    acquire->stop(SIGTERM);
    everything += log() + readFile(m_dir.file("stdout.txt"));
    EXPECT_EQ(everything.find(wrong), std::string::npos);
    EXPECT_EQ(everything.find(right), std::string::npos);
}

// A CA and a certificate for 127.0.0.1 it signed, made with the openssl program.
bool makeCertificate(const TempDir& dir, const std::string& ca, const std::string& server)
{
    const std::string d = dir.path() + "/";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    std::string commands = "cd " + d + " && openssl req -x509" + ec + "-keyout " + ca + ".key -out " + ca
        + ".pem -days 2 -subj /CN=" + ca + " 2>/dev/null";
    if (!server.empty()) {
        commands += " && openssl req" + ec + "-keyout " + server + ".key -out " + server
            + ".csr -subj /CN=127.0.0.1 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
            + " && openssl x509 -req -in " + server + ".csr -CA " + ca + ".pem -CAkey " + ca
            + ".key -CAcreateserial -out " + server + ".pem -days 2 -extfile san.ext 2>/dev/null";
    }
    return std::system(commands.c_str()) == 0;
}

TEST_F(MqttProgram, TlsFailuresAreToldAndRetriedAndTheRightCaConnects)
{
    ASSERT_TRUE(makeCertificate(m_dir, "ca1", "server"));
    ASSERT_TRUE(makeCertificate(m_dir, "ca2", ""));
    // The TLS broker presents server.pem, signed by ca1; ca2 signed nothing the broker uses.
    startBroker({"", m_dir.file("server.pem"), m_dir.file("server.key")});
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    const std::string tlsUrl = "mqtts://127.0.0.1:" + std::to_string(m_broker->port());

    // A CA that did not sign the broker's certificate.
    writePlan(device.tcpPort(), ThreePoints, "url = \"" + tlsUrl + "\"\nca_file = \"" + m_dir.file("ca2.pem") + "\"\n");
    auto acquire = startAcquire();
    // Two failed attempts, with the verification failure in the log, show the error is reported
    // and retried.
    ASSERT_TRUE(waitUntil([&] { return countOf(log(), "cannot connect to " + tlsUrl + ": TLS failed") >= 2; }, 6000))
        << log();
    EXPECT_NE(log().find("certificate verify failed"), std::string::npos) << log();
    EXPECT_TRUE(acquire->alive());
    acquire->stop(SIGTERM);

    // TLS to a port that speaks plain MQTT.
    Broker plain(m_dir);
    // A broker made with default options speaks plain MQTT, so a TLS handshake with it cannot
    // succeed.
    ASSERT_TRUE(plain.start(error)) << error;
    const std::string wrongPort = "mqtts://127.0.0.1:" + std::to_string(plain.port());
    writePlan(device.tcpPort(), ThreePoints, "url = \"" + wrongPort + "\"\nca_file = \"" + m_dir.file("ca1.pem") + "\"\n");
    // Only log text written after this offset counts, so the first run's failures are not counted
    // again.
    const std::size_t logBefore = log().size();
    acquire = startAcquire();
    ASSERT_TRUE(waitUntil([&] { return countOf(log().substr(logBefore), "cannot connect to " + wrongPort) >= 2; }, 6000))
        << log();
    EXPECT_TRUE(acquire->alive());
    acquire->stop(SIGTERM);
    plain.stop();

    // The CA that signed it: connected, and the spooled samples of both failed runs arrive.
    writePlan(device.tcpPort(), ThreePoints, "url = \"" + tlsUrl + "\"\nca_file = \"" + m_dir.file("ca1.pem") + "\"\n");
    const std::size_t logBeforeGood = log().size();
    acquire = startAcquire();
    // Connected with the right CA, the third run must drain the spool, including the samples both
    // failed runs left, before its clean exit.
    ASSERT_TRUE(waitUntil([&] { return log().find("mqtt: connected to " + tlsUrl, logBeforeGood) != std::string::npos; }, 5000))
        << log();
    const int status = acquire->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
    EXPECT_NE(log().find("0 left in the spool", logBeforeGood), std::string::npos) << log();
}

// Home Assistant discovery of a plan larger than the window of unconfirmed announcements: every
// point is announced; after a reload, the points the plan dropped, and one that became another
// kind of entity, are withdrawn with an empty retained configuration.
TEST_F(MqttProgram, DiscoveryAnnouncesEveryPointAndAReloadWithdrawsTheDroppedOnes)
{
    startBroker();
    demo::DemoDevice device;
    std::string error;
    ASSERT_TRUE(device.startTcp("127.0.0.1", 0, error)) << error;
    // Builds n holding-register points p0 to p(n-1) at addresses 0 to n-1. firstWritable makes p0
    // writable, which turns its discovery entity into a number.
    auto points = [](int n, bool firstWritable) {
        std::string text;
        for (int i = 0; i < n; ++i) {
            text += "    [[line.device.point]]\n    name = \"p" + std::to_string(i) + "\"\n    table = \"holding\"\n"
                + "    address = " + std::to_string(i) + "\n" + (i == 0 && firstWritable ? "    writable = true\n" : "");
        }
        return text;
    };
    const std::string mqtt = "url = \"" + m_broker->url() + "\"\ndiscovery = true\ninstance = \"plant\"\n";
    const std::string line = "interval_ms = 1000\ntimeout_ms = 500\n";
    Subscriber subscriber(m_broker->port(), "check-discovery", {"homeassistant/#"});
    ASSERT_TRUE(subscriber.waitConnected(5000));
    writePlan(device.tcpPort(), points(600, false), mqtt, line);
    auto acquire = startAcquire();
    const std::string prefix = "homeassistant/sensor/plant_bus1_meter/";
    // Topics with a non-empty payload are announcements; the set counts each topic once even if it
    // came several times.
    auto announced = [&] {
        std::set<std::string> topics;
        for (const ReceivedMessage& m : subscriber.messages()) {
            if (!m.payload.empty())
                topics.insert(m.topic);
        }
        return topics;
    };
    ASSERT_TRUE(waitUntil([&] { return announced().size() >= 600; }, 10000)) << announced().size() << "\n" << log();
    EXPECT_EQ(announced().count(prefix + "p599/config"), 1u);

    // Clearing first means every empty payload counted below must come from the reload.
    subscriber.clear();
    // The rewritten plan is loaded by the running process on SIGHUP.
    writePlan(device.tcpPort(), points(500, true), mqtt, line);
    ::kill(acquire->pid(), SIGHUP);
    auto withdrawn = [&] {
        std::set<std::string> topics;
        for (const ReceivedMessage& m : subscriber.messages()) {
            if (m.payload.empty())
                topics.insert(m.topic);
        }
        return topics;
    };
    // 101 is the 100 points p500 to p599 that the plan dropped, plus p0's old sensor
    // configuration.
    ASSERT_TRUE(waitUntil([&] { return withdrawn().size() >= 101 && announced().size() >= 500; }, 10000))
        << withdrawn().size() << " withdrawn, " << announced().size() << " announced\n" << log();
    const std::set<std::string> gone = withdrawn();
    EXPECT_EQ(gone.size(), 101u);
    EXPECT_EQ(gone.count(prefix + "p0/config"), 1u) << "p0 is a number now, no longer a sensor";
    for (int i = 500; i < 600; ++i)
        EXPECT_EQ(gone.count(prefix + "p" + std::to_string(i) + "/config"), 1u) << i;
    EXPECT_EQ(announced().count("homeassistant/number/plant_bus1_meter/p0/config"), 1u);
    EXPECT_EQ(announced().count(prefix + "p1/config"), 1u);
    EXPECT_NE(log().find("mqtt: discovery: 101 configurations the plan no longer has withdrawn"), std::string::npos)
        << log();
    const int status = acquire->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
}

// On an RS-485 line with its character timing, the demo device answering units 1 and 2: unit 1
// is switched dead and alive again, and its availability topic follows while unit 2's stays
// online.
TEST_F(MqttProgram, AvailabilityFollowsAUnitSwitchedDeadAndAliveOnTheSimulatedLine)
{
    startBroker();
    demo::DemoDevice device;
    // The demo device answers units 1 and 2, each with the three points, behind a simulated line
    // at 19200 baud, 8 data bits, even parity and 1 stop bit.
    device.setRtuUnits({1, 2});
    std::string error;
    ASSERT_TRUE(device.startRtu(error)) << error;
    // LineSimulator stands between acquire's serial path and the device, and can make one unit
    // stop answering.
    LineSimulator line(LineFraming {19200, 8, 'E', 1});
    ASSERT_GE(line.addDevice(device.rtuPath(), error), 0) << error;
    ASSERT_TRUE(line.start(error)) << error;
    Subscriber subscriber(m_broker->port(), "check-availability",
        {"kalvenor/bus1/meter/availability", "kalvenor/bus1/other/availability", "kalvenor/bus1/meter/a"});
    ASSERT_TRUE(subscriber.waitConnected(5000));
    // retries = 0 and short backoffs let a dead unit be marked offline, and then online again,
    // within the 5 s waits.
    m_dir.write("site.toml", "[[line]]\nname = \"bus1\"\nrtu = \"" + line.masterPath()
            + "\"\nbaud = 19200\nparity = \"even\"\ninterval_ms = 100\ntimeout_ms = 200\nretries = 0\n"
              "backoff_min_ms = 200\nbackoff_max_ms = 400\n  [[line.device]]\n  name = \"meter\"\n  unit = 1\n"
            + ThreePoints + "  [[line.device]]\n  name = \"other\"\n  unit = 2\n" + ThreePoints + "\n[mqtt]\nurl = \""
            + m_broker->url() + "\"\n[spool]\npath = \"" + m_dir.file("spool.db") + "\"\n");
    auto acquire = startAcquire();
    // Returns the full history of availability payloads for a device; comparing whole vectors
    // rules out repeated or missing transitions.
    auto states = [&](const std::string& device) {
        std::vector<std::string> out;
        for (const ReceivedMessage& m : subscriber.on("kalvenor/bus1/" + device + "/availability"))
            out.push_back(m.payload);
        return out;
    };
    const std::vector<std::string> online {"online"};
    ASSERT_TRUE(waitUntil([&] { return states("meter") == online && states("other") == online; }, 5000)) << log();

    line.setUnitAlive(1, false);
    ASSERT_TRUE(waitUntil([&] { return states("meter") == std::vector<std::string> {"online", "offline"}; }, 5000))
        << log();
    // While it is away its points say why.
    ASSERT_TRUE(waitUntil(
        [&] {
            // A read that timed out still publishes a message for its point, with quality timeout.
            const auto got = subscriber.on("kalvenor/bus1/meter/a");
            return !got.empty() && json::parse(got.back().payload).value("quality", "") == "timeout";
        },
        3000));

    line.setUnitAlive(1, true);
    ASSERT_TRUE(waitUntil(
        [&] { return states("meter") == std::vector<std::string> {"online", "offline", "online"}; }, 5000))
        << log();
    EXPECT_EQ(states("other"), online) << "the neighbour on the line stayed online";
    const int status = acquire->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log();
}

} // namespace
