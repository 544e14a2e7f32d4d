#pragma once

// Where the samples go besides JSON Lines: the plan's top-level [mqtt], [influxdb],
// [prometheus] and [spool] tables. Paths are resolved against the plan file's folder by the
// reader; secrets are never in the plan itself, only where to find them (a file or an
// environment variable), so the plan can be shown and logged.

#include "acquire/source_position.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kalvenor::acquire {

enum class MqttProtocol
{
    V311, // "3.1.1"
    V5, // "5"
};

enum class MqttPayload
{
    Json, // {"value":230.1,"time":"...","quality":"ok","seq":17}
    Plain, // 230.1
};

struct MqttPlan
{
    std::string url = "mqtt://127.0.0.1:1883"; // as written, for messages
    // From url: mqtt:// is plain TCP (1883 by default), mqtts:// TLS (8883 by default).
    std::string host = "127.0.0.1";
    int port = 1883;
    bool tls = false;
    std::string clientId; // empty: "kalvenor-<instance>"
    std::string username;
    std::string passwordFile; // its first line is the password
    std::string passwordEnv; // the name of an environment variable holding it
    std::string caFile; // mqtts: the CA that signed the broker; empty: the system's CAs
    std::string certFile; // mqtts: a client certificate, with keyFile
    std::string keyFile;
    MqttProtocol protocol = MqttProtocol::V311;
    int keepaliveS = 30;
    int qos = 1;
    bool retain = false;
    MqttPayload payload = MqttPayload::Json;
    // State topics; {instance} {line} {device} {point} are replaced.
    std::string topic = "kalvenor/{line}/{device}/{point}";
    std::string instance; // empty: the plan file's name without .toml
    bool discovery = false; // Home Assistant MQTT discovery
    std::string discoveryPrefix = "homeassistant";
    int maxInflight = 100; // QoS 1/2 messages sent and not yet acknowledged
    std::int64_t reconnectMaxMs = 60000; // back-off between attempts grows from 1 s to this
    SourcePosition position;
};

struct SpoolPlan
{
    // Empty: $STATE_DIRECTORY/<plan name>.spool under systemd, else beside the plan file.
    std::string path;
    double maxMb = 100; // per output
    double maxAgeH = 168; // a week
    SourcePosition position;
};

struct InfluxPlan
{
    std::string url; // http://host:8086
    std::string database;
    std::string username;
    std::string passwordFile;
    std::string passwordEnv;
    std::string measurement = "modbus";
    std::string file; // line protocol to this file, or "-" for standard output
    int batchSize = 5000;
    std::int64_t batchMs = 1000;
    // values = "typed": each value in its own line protocol type (float, integer, boolean,
    // string) instead of numbers and booleans as floats.
    bool typedValues = false;
    std::int64_t timeoutMs = 10000; // connect, send, answer: each
    SourcePosition position;
};

struct PrometheusPlan
{
    std::string listen = "127.0.0.1:9464";
    SourcePosition position;
};

struct OutputsPlan
{
    std::optional<MqttPlan> mqtt;
    std::optional<InfluxPlan> influx;
    std::optional<PrometheusPlan> prometheus;
    SpoolPlan spool;
};

// A topic template with {instance} {line} {device} {point} replaced; other text is kept.
inline std::string expandTopic(const std::string& pattern, const std::string& instance,
    const std::string& line, const std::string& device, const std::string& point)
{
    std::string out;
    out.reserve(pattern.size() + 32);
    for (std::size_t i = 0; i < pattern.size();) {
        bool replaced = false;
        for (auto [name, value] : {std::pair {"{instance}", &instance}, {"{line}", &line},
                 {"{device}", &device}, {"{point}", &point}}) {
            const std::string_view placeholder(name);
            if (pattern.compare(i, placeholder.size(), placeholder) == 0) {
                out += *value;
                i += placeholder.size();
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += pattern[i++];
    }
    return out;
}

} // namespace kalvenor::acquire
