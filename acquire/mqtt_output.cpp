/*
 * Publishes the stream's samples to an MQTT broker through a disk spool, so that a slow or absent
 * broker costs no samples. Two threads share the object. On the pump thread, consume and idle turn
 * samples into payloads, batch them into the spool's channel and queue availability changes. On
 * the network thread, run connects with back-off, announces discovery configurations, publishes
 * queued direct messages and a window of spooled ones, and deletes from the spool only what the
 * broker confirmed. The plan, availability map, direct queue, writer and stats are shared under
 * m_mutex, and an eventfd wakes the network thread whenever either side adds work; /set messages
 * go to the writer and its results come back as /result messages.
 */
#include "acquire/mqtt_output.h"

#include "acquire/json_lines.h"
#include "link/clock.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kalvenor::acquire {

namespace {

using Json = nlohmann::ordered_json;

// A batch goes to the spool when it is this large or this old, whichever comes first, even
// while the stream keeps the pump busy: what is not yet in the spool is what kill -9 takes.
constexpr std::size_t BatchMessages = 1000;
// 200 ms in microseconds. The age is checked only as a sample is added; a quiet stream's batch is
// written when idle is called.
constexpr std::int64_t BatchUs = 200'000;
// Availability changes and write results waiting for the connection; older ones give way.
constexpr std::size_t DirectQueue = 1000;
// Discovery configurations unconfirmed at a time, so a plan of thousands of points is
// announced at the pace of the broker, not into memory.
constexpr std::size_t AnnounceInflight = 200;
// A /set payload is a value; anything longer is refused unread.
constexpr std::size_t MaxSetPayload = 4096;
// CONNACK must come within this after the connection was opened.
constexpr std::int64_t ConnectTimeoutMs = 10'000;

// System clock, not monotonic. It is used for the batch age and as the time of a write result that
// carries none.
std::int64_t wallUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// monostate becomes null. NaN and the infinities become the strings "nan", "inf" and "-inf", since
// JSON has no numbers for them. Every other alternative keeps its own JSON type.
Json valueJson(const SampleValue& value)
{
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, double>) {
                if (std::isnan(v))
                    return "nan";
                if (std::isinf(v))
                    return v > 0 ? "inf" : "-inf";
                return v;
            } else {
                return v;
            }
        },
        value);
}

// Compact single-line text (indent -1). Non-ASCII UTF-8 is left as it is, not escaped.
std::string dump(const Json& j)
{
    // Text from a device may hold anything; what is not UTF-8 is replaced, never thrown on.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Home Assistant's ids take letters, digits, '_' and '-'.
std::string haId(std::string_view text)
{
    // Each byte outside the set becomes one underscore, including each byte of a multi-byte
    // character. For example, "plant 1/meter.A" gives "plant_1_meter_A".
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out += (std::isalnum(c) || c == '_' || c == '-') ? static_cast<char>(c) : '_';
    return out;
}

// Version 5 reason codes and 3.1.1 CONNACK codes are separate sets, so both the text and the
// credential test are chosen by protocol.
std::string connectRefusal(MqttProtocol protocol, int rc)
{
    std::string text = protocol == MqttProtocol::V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc);
    const bool credentials = protocol == MqttProtocol::V5
        ? (rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD || rc == MQTT_RC_NOT_AUTHORIZED)
        : (rc == CONNACK_REFUSED_BAD_USERNAME_PASSWORD || rc == CONNACK_REFUSED_NOT_AUTHORIZED);
    if (credentials)
        text += " (check username and password_file or password_env)";
    return "broker refused the connection: " + text;
}

// The range HA's number entity offers: the plan's write range, else what the type holds.
std::pair<double, double> numberRange(const PointPlan& point)
{
    // The defaults of 0..65535 stand for U16 and for any type not listed. A bit field instead
    // spans 0..2^bitWidth-1: bitWidth 4 gives 0..15.
    double low = 0;
    double high = 65535;
    if (point.bitWidth > 0) {
        high = std::ldexp(1.0, point.bitWidth) - 1;
    } else {
        switch (point.type) {
        case DataType::S16:
            low = -32768;
            high = 32767;
            break;
        case DataType::U32:
            high = 4294967295.0;
            break;
        case DataType::S32:
            low = -2147483648.0;
            high = 2147483647.0;
            break;
        case DataType::U64:
        case DataType::S64:
        case DataType::F32:
        case DataType::F64:
            low = -1e9;
            high = 1e9;
            break;
        default:
            break;
        }
    }
    // The raw range is mapped through scale and offset for every non-float type, 64-bit ones
    // included. S16 with scale 0.1 gives -3276.8..3276.7; a negative scale reverses the ends,
    // hence the swap.
    if (point.type != DataType::F32 && point.type != DataType::F64) {
        low = low * point.scale + point.offset;
        high = high * point.scale + point.offset;
        if (low > high)
            std::swap(low, high);
    }
    // writeMin and writeMax each replace one end on their own.
    return {point.writeMin.value_or(low), point.writeMax.value_or(high)};
}

// Hex, Bin and Ascii points in a register table without a bit field are text. They are offered as
// sensors even when they are writable.
bool isTextPoint(const PointPlan& point)
{
    return !isBitTable(point.table) && point.bitWidth == 0
        && (point.type == DataType::Hex || point.type == DataType::Bin || point.type == DataType::Ascii);
}

// The kind of Home Assistant entity a point becomes.
const char* haComponent(const PointPlan& point)
{
    // The component is part of the discovery topic, so a point whose writability changes moves to
    // a new topic.
    if (isBitTable(point.table))
        return point.writable ? "switch" : "binary_sensor";
    return point.writable && !isTextPoint(point) ? "number" : "sensor";
}

} // namespace

// Returns the refusal text, or nullopt with out filled in. A payload is either a plain value or a
// JSON object with "value" and an optional "id": "  21.5\n" gives value "21.5", and
// {"id":7,"value":true} gives id "7" and value "true".
std::optional<std::string> parseSetPayload(std::string_view payload, SetCommand& out)
{
    // Reset first, so a refused payload never leaves part of an earlier command behind.
    out = SetCommand {};
    // The limit counts the raw payload, surrounding whitespace included.
    if (payload.size() > MaxSetPayload)
        return "payload of " + std::to_string(payload.size()) + " bytes; a value is at most "
            + std::to_string(MaxSetPayload);
    const auto first = payload.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return std::string("empty payload: send the value, or {\"value\": ...}");
    const auto last = payload.find_last_not_of(" \t\r\n");
    const std::string_view text = payload.substr(first, last - first + 1);
    // Anything not starting with '{' is taken as plain text, brackets or quotes included. Inner
    // spaces are kept; control characters are not.
    if (text.front() != '{') {
        for (unsigned char c : text) {
            if (c < 0x20 || c == 0x7F)
                return std::string("control characters in the value");
        }
        out.value = std::string(text);
        return std::nullopt;
    }
    // With exceptions off, bad JSON gives a discarded value instead of throwing.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::string("not a JSON object, nor a plain value");
    auto textOf = [](const nlohmann::json& v, std::string& to) {
        if (v.is_string())
            to = v.get<std::string>();
        else if (v.is_boolean())
            to = v.get<bool>() ? "true" : "false";
        else if (v.is_number())
            to = v.dump();
        else
            return false;
        return true;
    };
    // An absent id leaves out.id empty.
    if (auto id = j.find("id"); id != j.end() && !textOf(*id, out.id))
        return std::string("\"id\" is neither a string nor a number");
    auto value = j.find("value");
    if (value == j.end())
        return std::string("\"value\" missing");
    if (!textOf(*value, out.value))
        return std::string("\"value\" is neither a number, true/false nor a string");
    return std::nullopt;
}

std::optional<std::string> mqttSamplePayload(const Sample& sample, MqttPayload form, std::uint64_t seq)
{
    // Plain form publishes only good samples, bare. Strings go out as they are and other values as
    // their JSON text: 21.5 gives 21.5 and NaN gives "nan" with its quotes.
    if (form == MqttPayload::Plain) {
        if (sample.quality != Quality::Ok)
            return std::nullopt;
        if (const std::string* text = std::get_if<std::string>(&sample.value))
            return *text;
        return dump(valueJson(sample.value));
    }
    // The JSON is ordered, so the keys always appear as value, time, quality and seq, followed by
    // the optional ones.
    Json j;
    j["value"] = valueJson(sample.value);
    j["time"] = isoTimeUtc(sample.timeUs);
    j["quality"] = qualityName(sample.quality);
    j["seq"] = seq;
    if (sample.quality == Quality::Exception)
        j["exception"] = sample.exceptionCode;
    if (!sample.detail.empty())
        j["detail"] = sample.detail;
    return dump(j);
}

// The match is exact and case-sensitive, so "kwh" finds nothing. An unknown unit returns both
// classes empty and neither is sent; "%" and "rpm" get only a state class.
HaClasses haClassesForUnit(std::string_view unit)
{
    struct Entry
    {
        std::string_view unit;
        std::string_view deviceClass;
        std::string_view stateClass;
    };
    static constexpr Entry table[] = {
        {"V", "voltage", "measurement"},
        {"mV", "voltage", "measurement"},
        {"kV", "voltage", "measurement"},
        {"A", "current", "measurement"},
        {"mA", "current", "measurement"},
        {"W", "power", "measurement"},
        {"kW", "power", "measurement"},
        {"MW", "power", "measurement"},
        {"VA", "apparent_power", "measurement"},
        {"kVA", "apparent_power", "measurement"},
        {"var", "reactive_power", "measurement"},
        {"VAR", "reactive_power", "measurement"},
        {"kvar", "reactive_power", "measurement"},
        {"Wh", "energy", "total_increasing"},
        {"kWh", "energy", "total_increasing"},
        {"MWh", "energy", "total_increasing"},
        {"°C", "temperature", "measurement"},
        {"°F", "temperature", "measurement"},
        {"K", "temperature", "measurement"},
        {"Hz", "frequency", "measurement"},
        {"Pa", "pressure", "measurement"},
        {"hPa", "pressure", "measurement"},
        {"kPa", "pressure", "measurement"},
        {"bar", "pressure", "measurement"},
        {"mbar", "pressure", "measurement"},
        {"psi", "pressure", "measurement"},
        {"m³", "volume", "total_increasing"},
        {"L", "volume", "total_increasing"},
        {"m³/h", "volume_flow_rate", "measurement"},
        {"L/min", "volume_flow_rate", "measurement"},
        {"%", "", "measurement"},
        {"rpm", "", "measurement"},
        {"s", "duration", "measurement"},
        {"h", "duration", "measurement"},
    };
    for (const Entry& entry : table) {
        if (entry.unit == unit)
            return {std::string(entry.deviceClass), std::string(entry.stateClass)};
    }
    return {};
}

bool readSecret(const std::string& file, const std::string& env, std::string& secret, std::string& error)
{
    // A password file wins over the environment. If neither is given, the result is true with an
    // empty secret, which means no password.
    secret.clear();
    if (!file.empty()) {
        // errno is cleared so the message shows this open's own error, or a plain text when the
        // stream failed without setting one.
        errno = 0;
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            error = "password_file " + file + ": " + (errno ? std::strerror(errno) : "cannot be read");
            return false;
        }
        // Only the first line is used, with the carriage return of a CRLF file removed.
        std::getline(in, secret);
        if (!secret.empty() && secret.back() == '\r')
            secret.pop_back();
        if (secret.empty()) {
            error = "password_file " + file + ": the first line is empty";
            return false;
        }
        return true;
    }
    if (!env.empty()) {
        const char* value = std::getenv(env.c_str());
        if (!value || !*value) {
            error = "password_env " + env + ": not set in the environment";
            return false;
        }
        secret = value;
    }
    return true;
}

MqttOutput::MqttOutput(MqttPlan settings, std::string password, Spool& spool, Logger& log)
    : m_settings(std::move(settings))
    , m_password(std::move(password))
    , m_clientId(m_settings.clientId.empty() ? "kalvenor-" + m_settings.instance : m_settings.clientId)
    , m_statusTopic("kalvenor/" + m_settings.instance + "/status")
    , m_spool(spool)
    , m_log(log)
{
    static std::once_flag init;
    // Library initialisation runs once per process, whichever instance is made first.
    std::call_once(init, [] { mosquitto_lib_init(); });
    // Non-blocking, so wake never blocks and run can drain the counter until a read fails.
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_batch.reserve(BatchMessages);
}

MqttOutput::~MqttOutput()
{
    // A zero timeout skips draining the spool. The goodbye and the disconnect still get their
    // grace of up to 1.5 s in run.
    stop(0);
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void MqttOutput::setPlan(std::shared_ptr<const Plan> plan)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_plan = std::move(plan);
    // The flag, not the pointer, is what the network thread's announce round reacts to.
    m_planChanged = true;
    wake();
}

void MqttOutput::setWriter(WriteSubmitter writer)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writer = std::move(writer);
}

MqttStats MqttOutput::stats() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_stats;
}

void MqttOutput::wake()
{
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0 && ::write(m_wakeFd, &one, sizeof one) < 0) {
        // The counter is full: the thread has plenty of wake-ups waiting already.
    }
}

std::string MqttOutput::availabilityTopic(const std::string& line, const std::string& device) const
{
    // The sample topic template is used with "availability" in the point's place.
    return expandTopic(m_settings.topic, m_settings.instance, line, device, "availability");
}

// ---- pump thread ------------------------------------------------------------------------

const MqttOutput::PointTopics* MqttOutput::topicsFor(const PlanPlace& place)
{
    // Runs on the pump thread only. The cache is keyed by PointPlan address within one plan and is
    // rebuilt when a sample from another plan object arrives.
    if (!place.plan || !place.point || !place.line || !place.device)
        return nullptr;
    if (place.plan != m_topicPlan) {
        // A new plan (a reload): topics again, sequence numbers carried on by topic.
        m_topics.clear();
        m_topicPlan = place.plan;
        for (const LinePlan& line : m_topicPlan->lines) {
            for (const DevicePlan& device : line.devices) {
                for (const PointPlan& point : device.points) {
                    PointTopics& topics = m_topics[&point];
                    topics.state = expandTopic(point.topic.empty() ? m_settings.topic : point.topic,
                        m_settings.instance, line.name, device.name, point.name);
                    // Counters are kept by topic text, so a point that keeps its topic across a
                    // reload continues its numbering.
                    topics.seq = &m_seqByTopic[topics.state];
                }
            }
        }
    }
    auto it = m_topics.find(place.point);
    return it == m_topics.end() ? nullptr : &it->second;
}

void MqttOutput::consume(const Record& record)
{
    if (const Sample* sample = std::get_if<Sample>(&record.body)) {
        const PointTopics* topics = topicsFor(sample->place);
        if (!topics)
            return;
        // The next number is offered, but the counter advances only once a payload exists, so
        // skipped Plain samples leave no gap: counter 41 gives seq 42 and then stores 42.
        std::optional<std::string> payload = mqttSamplePayload(*sample, m_settings.payload, *topics->seq + 1);
        if (!payload)
            return;
        ++*topics->seq;
        if (m_batch.empty())
            m_batchStartUs = wallUs();
        m_batch.push_back({0, topics->state, std::move(*payload), sample->timeUs});
        if (m_batch.size() >= BatchMessages || wallUs() - m_batchStartUs >= BatchUs)
            flushBatch();
    } else if (const DeviceEvent* event = std::get_if<DeviceEvent>(&record.body)) {
        deviceChanged(*event);
    }
}

void MqttOutput::idle() { flushBatch(); }

void MqttOutput::flushBatch()
{
    if (m_batch.empty())
        return;
    // A failed append is counted as lost and the batch is cleared all the same; it is not retried.
    const bool ok = m_spool.append(Channel, m_batch);
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        (ok ? m_stats.enqueued : m_stats.spoolFailures) += m_batch.size();
    }
    m_batch.clear();
    // Wakes the network thread so the new spool messages are sent without waiting for the poll
    // timeout.
    wake();
}

void MqttOutput::deviceChanged(const DeviceEvent& event)
{
    if (!event.place.line || !event.place.device)
        return;
    const std::string topic = availabilityTopic(event.place.line->name, event.place.device->name);
    std::lock_guard<std::mutex> guard(m_mutex);
    // Only a change of a device's state is queued; a repeat of the stored state is ignored.
    auto [it, inserted] = m_availability.emplace(topic, event.online);
    if (!inserted && it->second == event.online)
        return;
    it->second = event.online;
    // The queue is bounded, and at 1000 entries the oldest message gives way.
    if (m_direct.size() >= DirectQueue)
        m_direct.pop_front();
    m_direct.push_back({topic, event.online ? "online" : "offline", true});
    wake();
}

// ---- network thread ---------------------------------------------------------------------

void MqttOutput::start()
{
    // A second start while the thread runs does nothing.
    if (m_thread.joinable())
        return;
    m_running = true;
    m_stopping = false;
    m_thread = std::thread([this] { run(); });
}

void MqttOutput::stop(std::int64_t timeoutMs)
{
    if (!m_thread.joinable())
        return;
    // The deadline is stored before m_stopping is set, so run never sees a stop request with a
    // stale deadline.
    m_stopDeadlineMs = monotonicMs() + timeoutMs;
    m_stopping = true;
    wake();
    m_thread.join();
    m_running = false;
}

void MqttOutput::connect(std::int64_t nowMs)
{
    // A new client with a clean session is made for each attempt. dropConnection destroys it.
    m_client = mosquitto_new(m_clientId.c_str(), true, this);
    if (!m_client) {
        dropConnection("cannot make a client: " + std::string(std::strerror(errno)), nowMs);
        return;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION,
        m_settings.protocol == MqttProtocol::V5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m_client, &MqttOutput::onConnect);
    mosquitto_disconnect_callback_set(m_client, &MqttOutput::onDisconnect);
    mosquitto_publish_callback_set(m_client, &MqttOutput::onPublish);
    mosquitto_message_callback_set(m_client, &MqttOutput::onMessage);
    mosquitto_log_callback_set(m_client, &MqttOutput::onLog);
    // The library keeps its own limit on top of ours; announcements and results come on top
    // of the samples' window.
    mosquitto_max_inflight_messages_set(m_client,
        static_cast<unsigned>(m_settings.maxInflight) + AnnounceInflight + DirectQueue);
    // The retained QoS 1 will sets the status to "offline" if the connection dies; 7 is the length
    // of "offline".
    mosquitto_will_set(m_client, m_statusTopic.c_str(), 7, "offline", 1, true);
    if (!m_settings.username.empty()) {
        mosquitto_username_pw_set(m_client, m_settings.username.c_str(),
            m_password.empty() ? nullptr : m_password.c_str());
    }
    if (m_settings.tls) {
        const char* ca = m_settings.caFile.empty() ? nullptr : m_settings.caFile.c_str();
        // Without a ca_file, the system CA directory is used.
        const int rc = mosquitto_tls_set(m_client, ca, ca ? nullptr : "/etc/ssl/certs",
            m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
            m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            dropConnection("TLS settings refused (" + std::string(mosquitto_strerror(rc))
                    + "): check that ca_file, cert_file and key_file can be read",
                nowMs);
            return;
        }
    }
    // The saved error line and CONNACK code are reset so failure describes this attempt only; -1
    // means no CONNACK has come yet.
    m_libraryError.clear();
    m_connackCode = -1;
    errno = 0;
    const int rc = mosquitto_connect_async(m_client, m_settings.host.c_str(), m_settings.port, m_settings.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        dropConnection(failure(rc), nowMs);
        return;
    }
    // connect_async only starts the connection. Connected is reached through onConnect during a
    // later loop_read, and run enforces the deadline.
    m_state = State::Connecting;
    m_connectDeadlineMs = nowMs + ConnectTimeoutMs;
}

void MqttOutput::dropConnection(const std::string& why, std::int64_t nowMs)
{
    const bool wasConnected = m_state == State::Connected;
    // Confirmations already received are committed before the in-flight map is cleared; otherwise
    // those samples would be sent again.
    flushAcks();
    if (m_client) {
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    m_state = State::Idle;
    // Whatever was in flight is sent again, from the spool and in order, on the next connection.
    m_inflight.clear();
    m_afterId = 0;
    // Subscriptions die with the client, so the next connection subscribes everything again.
    m_setTopics.clear();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stats.connected = false;
    }
    if (m_stopping)
        return;
    // After a lost connection the wait starts at 1 s. Each failure then doubles it up to
    // reconnectMaxMs, so a maximum of 60000 gives waits of 1, 2, 4, 8, 16, 32, 60, 60 s.
    if (wasConnected)
        m_backoffMs = 1000;
    m_nextAttemptMs = nowMs + m_backoffMs;
    ++m_failures;
    const std::string waiting = std::to_string(m_spool.depth(Channel)) + " samples waiting in the spool";
    const std::string retry = "next attempt in " + std::to_string(m_backoffMs / 1000) + " s";
    if (wasConnected) {
        m_log.warning("mqtt: connection to " + m_settings.url + " lost: " + why + "; " + waiting + "; " + retry);
    } else if (why != m_lastFailure || m_failures <= 3 || m_backoffMs >= m_settings.reconnectMaxMs) {
        // Repeats of one reason are told while the back-off grows, then once per longest wait.
        m_log.warning("mqtt: cannot connect to " + m_settings.url + ": " + why + "; " + waiting + "; " + retry);
    }
    m_lastFailure = why;
    m_backoffMs = std::min(m_backoffMs * 2, m_settings.reconnectMaxMs);
}

// Runs on the network thread from within the library's read call.
void MqttOutput::onConnected()
{
    m_state = State::Connected;
    m_failures = 0;
    m_lastFailure.clear();
    m_backoffMs = 1000;
    m_afterId = 0;
    m_inflight.clear();
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stats.connected = true;
        ++m_stats.connects;
        // A clean session starts with no subscriptions, so raising the flag makes announce
        // resubscribe and announce again.
        m_planChanged = true; // announce everything to this fresh session
    }
    // The library formats a line for every packet while a log callback is set; once connected
    // its lines are only wanted for debugging. Why a connection failed comes from its result.
    if (!m_log.enabled(LogLevel::Debug))
        mosquitto_log_callback_set(m_client, nullptr);
    m_log.info("mqtt: connected to " + m_settings.url + " as " + m_clientId + "; "
        + std::to_string(m_spool.depth(Channel)) + " samples waiting in the spool");
    // Retained "online" replaces the will's "offline" on the status topic.
    publishNow(m_statusTopic, "online", true);
}

// Returns the message id, or -1 when there is no connection or the publish fails. Callers use -1
// to stop announcing and to leave a withdrawal or goodbye uncounted.
int MqttOutput::publishNow(const std::string& topic, const std::string& payload, bool retain)
{
    if (!m_client || m_state != State::Connected)
        return -1;
    // State and results at QoS 1 whatever the samples use: they must arrive, and QoS 2's extra
    // round trip buys nothing for a retained state that is sent whole every time.
    int mid = -1;
    if (mosquitto_publish(m_client, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain)
        != MOSQ_ERR_SUCCESS)
        return -1;
    return mid;
}

std::string MqttOutput::discoveryTopic(
    const LinePlan& line, const DevicePlan& device, const PointPlan& point) const
{
    // prefix/component/node/object/config. For example, prefix "p", instance "i", line "l1",
    // device "meter 2" and a writable numeric point "P.total" give
    // "p/number/i_l1_meter_2/P_total/config".
    return m_settings.discoveryPrefix + "/" + haComponent(point) + "/"
        + haId(m_settings.instance + "_" + line.name + "_" + device.name) + "/" + haId(point.name) + "/config";
}

std::string MqttOutput::discoveryConfig(const LinePlan& line, const DevicePlan& device, const PointPlan& point) const
{
    const std::string node = haId(m_settings.instance + "_" + line.name + "_" + device.name);
    const std::string state = expandTopic(point.topic.empty() ? m_settings.topic : point.topic,
        m_settings.instance, line.name, device.name, point.name);
    const bool bit = isBitTable(point.table);
    const bool number = std::string_view(haComponent(point)) == "number";
    Json j;
    j["name"] = point.name;
    j["unique_id"] = "kalvenor_" + node + "_" + haId(point.name);
    j["state_topic"] = state;
    // The value template follows the payload form, and bit points are mapped to ON and OFF.
    const bool json = m_settings.payload == MqttPayload::Json;
    if (bit) {
        j["value_template"] = json ? "{{ 'ON' if value_json.value else 'OFF' }}"
                                   : "{{ 'ON' if value == 'true' else 'OFF' }}";
    } else if (json) {
        j["value_template"] = "{{ value_json.value }}";
    }
    if (!bit && !point.unitOfMeasure.empty()) {
        j["unit_of_measurement"] = point.unitOfMeasure;
        const HaClasses classes = haClassesForUnit(point.unitOfMeasure);
        if (!classes.deviceClass.empty())
            j["device_class"] = classes.deviceClass;
        // Number entities get no state class.
        if (!classes.stateClass.empty() && !bit && !number)
            j["state_class"] = classes.stateClass;
    }
    if (point.writable) {
        // The command topic is the same state + "/set" that subscribeWritable subscribes.
        j["command_topic"] = state + "/set";
        if (bit) {
            j["payload_on"] = "true";
            j["payload_off"] = "false";
        } else if (number) {
            const auto [low, high] = numberRange(point);
            j["min"] = low;
            j["max"] = high;
            // The step is the scale's magnitude for scaled integers and 0.001 for floats.
            j["step"] = (point.type == DataType::F32 || point.type == DataType::F64) ? 0.001 : std::abs(point.scale);
            j["mode"] = "box";
        }
    }
    j["availability"] = Json::array(
        {Json {{"topic", m_statusTopic}}, Json {{"topic", availabilityTopic(line.name, device.name)}}});
    // "all" shows an entity as available only while both the service status and its device are
    // online.
    j["availability_mode"] = "all";
    j["qos"] = m_settings.qos;
    j["device"] = {{"identifiers", Json::array({"kalvenor_" + node})}, {"name", device.name},
        {"manufacturer", "Kalvenor"}, {"model", "Modbus unit " + std::to_string(device.unit) + " on " + line.name}};
    return dump(j);
}

void MqttOutput::announce()
{
    std::shared_ptr<const Plan> plan;
    std::vector<std::pair<std::string, bool>> availability;
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The plan and availability are copied under the lock and published outside it.
        changed = m_planChanged;
        if (changed) {
            m_planChanged = false;
            plan = m_plan;
            availability.assign(m_availability.begin(), m_availability.end());
            // The map holds every device's latest state, published just below; queued changes
            // of it would only repeat an older state after the newer one.
            m_direct.erase(
                std::remove_if(m_direct.begin(), m_direct.end(), [](const Direct& d) { return d.retain; }),
                m_direct.end());
        }
    }
    // When the plan has changed, every device's retained state is published again first, then the
    // /set subscriptions are updated and the announcement cursor restarts.
    if (changed) {
        for (const auto& [topic, online] : availability)
            publishNow(topic, online ? "online" : "offline", true);
        if (plan) {
            subscribeWritable(*plan);
            if (m_settings.discovery)
                withdrawRemoved(*plan);
            // Announced from the first point again, a share at a time (below).
            m_announcing = plan;
            m_announcedPlan = plan;
            m_cursor = {};
            m_announceMids.clear();
        }
    }
    // Runs every connected round, so the window keeps moving as onPublish frees slots.
    if (m_settings.discovery)
        continueAnnouncing();
}

void MqttOutput::continueAnnouncing()
{
    // A plan of thousands of points is announced at the pace the broker confirms, a window of
    // configurations at a time, so the library never holds them all in its queue at once.
    while (m_announcing && m_announceMids.size() < AnnounceInflight) {
        const std::vector<LinePlan>& lines = m_announcing->lines;
        // Once the cursor passes the last line the walk is finished and m_announcing is reset.
        // Devices without points are simply stepped over.
        if (m_cursor.line >= lines.size()) {
            m_announcing.reset();
            return;
        }
        const LinePlan& line = lines[m_cursor.line];
        if (m_cursor.device >= line.devices.size()) {
            m_cursor = {m_cursor.line + 1, 0, 0};
            continue;
        }
        const DevicePlan& device = line.devices[m_cursor.device];
        if (m_cursor.point >= device.points.size()) {
            m_cursor = {m_cursor.line, m_cursor.device + 1, 0};
            continue;
        }
        const PointPlan& point = device.points[m_cursor.point];
        const int mid = publishNow(discoveryTopic(line, device, point), discoveryConfig(line, device, point), true);
        if (mid < 0)
            return; // the connection is going; the next one announces from the start
        m_announceMids.insert(mid);
        ++m_cursor.point;
    }
}

void MqttOutput::withdrawRemoved(const Plan& plan)
{
    // Home Assistant removes an entity whose retained configuration is replaced by an empty
    // message: a point the new plan no longer has (or that became another component) would
    // otherwise stay in it for good, unavailable.
    if (!m_announcedPlan || m_announcedPlan.get() == &plan)
        return;
    // Compared by topic: a renamed point, or one that changed component, has its old topic
    // withdrawn while the new one is announced.
    std::unordered_set<std::string> current;
    for (const LinePlan& line : plan.lines) {
        for (const DevicePlan& device : line.devices) {
            for (const PointPlan& point : device.points)
                current.insert(discoveryTopic(line, device, point));
        }
    }
    std::size_t withdrawn = 0;
    for (const LinePlan& line : m_announcedPlan->lines) {
        for (const DevicePlan& device : line.devices) {
            for (const PointPlan& point : device.points) {
                const std::string topic = discoveryTopic(line, device, point);
                if (!current.count(topic) && publishNow(topic, "", true) >= 0)
                    ++withdrawn;
            }
        }
    }
    if (withdrawn)
        m_log.info("mqtt: discovery: " + std::to_string(withdrawn)
            + " configurations the plan no longer has withdrawn");
}

void MqttOutput::subscribeWritable(const Plan& plan)
{
    // When two points expand to one topic, emplace keeps the first.
    std::unordered_map<std::string, Writable> wanted;
    for (const LinePlan& line : plan.lines) {
        for (const DevicePlan& device : line.devices) {
            for (const PointPlan& point : device.points) {
                if (!point.writable)
                    continue;
                const std::string state = expandTopic(point.topic.empty() ? m_settings.topic : point.topic,
                    m_settings.instance, line.name, device.name, point.name);
                wanted.emplace(state + "/set", Writable {line.name, device.name, point.name});
            }
        }
    }
    // Unsubscribes topics no longer wanted, subscribes new ones and updates the target of kept
    // ones. After a reconnect the map is empty, so every topic is subscribed.
    for (auto it = m_setTopics.begin(); it != m_setTopics.end();) {
        if (!wanted.count(it->first)) {
            mosquitto_unsubscribe(m_client, nullptr, it->first.c_str());
            it = m_setTopics.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& [topic, target] : wanted) {
        if (m_setTopics.emplace(topic, target).second)
            mosquitto_subscribe(m_client, nullptr, topic.c_str(), std::max(m_settings.qos, 1));
        else
            m_setTopics[topic] = target;
    }
}

void MqttOutput::sendDirect()
{
    std::deque<Direct> direct;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The queue is swapped out under the lock and published without holding it.
        direct.swap(m_direct);
    }
    for (const Direct& message : direct)
        publishNow(message.topic, message.payload, message.retain);
}

void MqttOutput::sendSpooled()
{
    const std::size_t window = static_cast<std::size_t>(m_settings.maxInflight);
    if (m_inflight.size() >= window)
        return;
    // Messages are read after the last one sent, up to the free slots: a window of 100 with 40 in
    // flight takes at most 60.
    std::vector<SpooledMessage> messages = m_spool.peek(Channel, m_afterId, window - m_inflight.size());
    std::uint64_t sent = 0;
    for (const SpooledMessage& message : messages) {
        int mid = 0;
        // onPublish records in m_earlyMids only while this flag is set, so an id confirmed inside
        // mosquitto_publish can be matched here.
        m_earlyMids.clear();
        m_inSpoolPublish = true;
        const int rc = mosquitto_publish(m_client, &mid, message.key.c_str(),
            static_cast<int>(message.payload.size()), message.payload.data(), m_settings.qos, m_settings.retain);
        m_inSpoolPublish = false;
        if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_INVAL
            || rc == MOSQ_ERR_MALFORMED_UTF8) {
            // The broker would never take it: out of the spool, or it blocks everything after.
            m_log.error("mqtt: " + message.key + ": not publishable (" + mosquitto_strerror(rc) + "); dropped");
            // Acknowledged without sending, so the message is deleted and the read moves past it.
            m_acked.push_back(message.id);
            m_afterId = message.id;
            continue;
        }
        if (rc != MOSQ_ERR_SUCCESS)
            break; // the connection is going; the loop finds out and reconnects
        m_afterId = message.id;
        ++sent;
        // At QoS 0 the library confirms once the message is written, which may be within the
        // call itself.
        if (std::find(m_earlyMids.begin(), m_earlyMids.end(), mid) != m_earlyMids.end())
            m_acked.push_back(message.id);
        else
            m_inflight.emplace(mid, message.id);
    }
    if (sent) {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_stats.published += sent;
    }
}

void MqttOutput::flushAcks()
{
    if (m_acked.empty())
        return;
    // Every confirmation the last read brought is deleted in one commit before the loop reads
    // on: a confirmed sample is out of the spool before the next one is taken in, so a crash
    // can never send it again. The confirmations of one read come in one go, which keeps it to
    // one commit for many of them when the broker is busy.
    const std::size_t n = m_acked.size();
    m_spool.acknowledge(Channel, m_acked);
    m_acked.clear();
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stats.confirmed += n;
}

void MqttOutput::run()
{
    bool goodbyeSent = false;
    bool disconnecting = false;
    for (;;) {
        // Each round: handle stopping, connect when due, enforce the connect deadline, do the
        // connected work, commit confirmations, then poll on the eventfd and socket and run the
        // library's read, write and housekeeping.
        const std::int64_t now = monotonicMs();
        if (m_stopping) {
            // If no connection is open when stopping, the loop ends at once.
            if (m_state != State::Connected)
                break;
            // Deliver what the broker takes before the deadline, then say goodbye.
            const bool drained = m_inflight.empty() && m_spool.peek(Channel, m_afterId, 1).empty();
            // The goodbye is sent once the spool is drained or the deadline has passed. It
            // publishes "offline" for every device seen and for the status topic.
            if (!goodbyeSent && (drained || now >= m_stopDeadlineMs)) {
                std::vector<std::string> devices;
                {
                    std::lock_guard<std::mutex> guard(m_mutex);
                    for (auto& [topic, online] : m_availability)
                        devices.push_back(topic);
                }
                m_goodbyeMids.clear();
                for (const std::string& topic : devices)
                    m_goodbyeMids.push_back(publishNow(topic, "offline", true));
                m_goodbyeMids.push_back(publishNow(m_statusTopic, "offline", true));
                // Publishes that failed are removed so they are not waited for.
                m_goodbyeMids.erase(std::remove(m_goodbyeMids.begin(), m_goodbyeMids.end(), -1), m_goodbyeMids.end());
                goodbyeSent = true;
            }
            // Disconnect once the broker has the goodbye: a DISCONNECT right behind it could
            // end the session before the messages are through.
            if (goodbyeSent && !disconnecting && (m_goodbyeMids.empty() || now >= m_stopDeadlineMs + 1000)) {
                mosquitto_disconnect(m_client);
                disconnecting = true;
            }
            // The loop ends when the library has nothing left to write, or 1.5 s after the
            // deadline.
            if (disconnecting && (!mosquitto_want_write(m_client) || now >= m_stopDeadlineMs + 1500))
                break;
        }
        if (m_state == State::Idle && !m_stopping && now >= m_nextAttemptMs)
            connect(now);
        if (m_state == State::Connecting && now >= m_connectDeadlineMs)
            dropConnection("no answer from the broker within " + std::to_string(ConnectTimeoutMs / 1000) + " s", now);
        if (m_state == State::Connected && !goodbyeSent) {
            announce();
            sendDirect();
            sendSpooled();
        }
        flushAcks();

        pollfd fds[2] {};
        fds[0].fd = m_wakeFd;
        fds[0].events = POLLIN;
        nfds_t count = 1;
        const int socket = m_client ? mosquitto_socket(m_client) : -1;
        if (socket >= 0) {
            fds[1].fd = socket;
            fds[1].events = POLLIN | (mosquitto_want_write(m_client) ? POLLOUT : 0);
            count = 2;
        }
        // While idle, the wait ends at the next connection attempt; while stopping it is 50 ms, so
        // the stop deadlines are checked often.
        int timeoutMs = 1000; // keep-alive pings are due in seconds
        if (m_state == State::Idle && !m_stopping)
            timeoutMs = static_cast<int>(std::clamp<std::int64_t>(m_nextAttemptMs - now, 0, 1000));
        if (m_stopping)
            timeoutMs = 50;
        ::poll(fds, count, timeoutMs);
        if (fds[0].revents & POLLIN) {
            std::uint64_t value = 0;
            // The counter is drained until the non-blocking read fails.
            while (::read(m_wakeFd, &value, sizeof value) > 0) {
            }
        }
        // There is no client while idle, so there is no socket work.
        if (!m_client)
            continue;
        int rc = MOSQ_ERR_SUCCESS;
        if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            rc = mosquitto_loop_read(m_client, 1000);
        if (rc == MOSQ_ERR_SUCCESS && m_client && count == 2 && (fds[1].revents & POLLOUT))
            rc = mosquitto_loop_write(m_client, 1000);
        // Confirmations brought by this read are committed before the next round reads from the
        // spool again.
        flushAcks();
        if (rc == MOSQ_ERR_SUCCESS && m_client)
            rc = mosquitto_loop_misc(m_client);
        if (!m_client)
            continue;
        // After the goodbye, an error ends the loop instead of starting a reconnect.
        if (goodbyeSent && rc != MOSQ_ERR_SUCCESS)
            break;
        // A socket that is gone while not idle also counts as lost; with rc still
        // MOSQ_ERR_SUCCESS, failure reports it as no answer within the keep-alive.
        if (rc != MOSQ_ERR_SUCCESS || (m_state != State::Idle && mosquitto_socket(m_client) < 0))
            dropConnection(failure(rc), monotonicMs());
    }
    flushAcks();
    if (m_client) {
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    m_state = State::Idle;
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stats.connected = false;
}

std::string MqttOutput::failure(int rc) const
{
    // Precedence: a refused CONNACK, then TLS with hints from the library's last error line, then
    // errno, the keep-alive, or the library's own text, with the error line appended.
    if (m_connackCode > 0)
        return connectRefusal(m_settings.protocol, m_connackCode);
    if (rc == MOSQ_ERR_TLS) {
        std::string why = "TLS failed" + (m_libraryError.empty() ? std::string() : ": " + m_libraryError);
        if (m_libraryError.find("verify failed") != std::string::npos)
            why += " (is ca_file the CA that signed the broker's certificate, for this host name?)";
        else if (m_libraryError.find("unexpected eof") != std::string::npos
            || m_libraryError.find("wrong version number") != std::string::npos)
            why += " (does this port speak TLS? mqtt:// is for a plain one)";
        return why;
    }
    std::string why;
    if (rc == MOSQ_ERR_ERRNO)
        why = std::strerror(errno);
    else if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_SUCCESS)
        why = "no answer within the keep-alive";
    else
        why = mosquitto_strerror(rc);
    if (!m_libraryError.empty())
        why += " (" + m_libraryError + ")";
    return why;
}

void MqttOutput::onConnect(mosquitto*, void* self, int rc)
{
    auto* output = static_cast<MqttOutput*>(self);
    // A non-zero code is kept for failure when the connection then fails.
    if (rc == 0)
        output->onConnected();
    else
        output->m_connackCode = rc;
}

void MqttOutput::onDisconnect(mosquitto*, void*, int) {}

void MqttOutput::onPublish(mosquitto*, void* self, int mid)
{
    auto* output = static_cast<MqttOutput*>(self);
    // An id found in m_inflight is a spooled message, and its spool id is queued for deletion. Any
    // other id is an announcement, a goodbye, a direct message or a QoS 0 spooled publish
    // confirmed inside the call; it is removed from every list that holds it.
    auto it = output->m_inflight.find(mid);
    if (it != output->m_inflight.end()) {
        output->m_acked.push_back(it->second);
        output->m_inflight.erase(it);
    } else {
        if (output->m_inSpoolPublish)
            output->m_earlyMids.push_back(mid);
        output->m_announceMids.erase(mid);
        auto& goodbye = output->m_goodbyeMids;
        goodbye.erase(std::remove(goodbye.begin(), goodbye.end(), mid), goodbye.end());
    }
}

void MqttOutput::onLog(mosquitto*, void* self, int level, const char* text)
{
    auto* output = static_cast<MqttOutput*>(self);
    // The last error-level line is kept for failure. At debug level, every line is also logged.
    if (level & MOSQ_LOG_ERR)
        output->m_libraryError = text ? text : "";
    if (output->m_log.enabled(LogLevel::Debug) && text)
        output->m_log.debug(std::string("mqtt library: ") + text);
}

void MqttOutput::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* output = static_cast<MqttOutput*>(self);
    if (!message || !message->topic)
        return;
    // The payload may be null with length 0, which gives an empty view.
    const std::string_view payload(static_cast<const char*>(message->payload),
        message->payload ? static_cast<std::size_t>(message->payloadlen) : 0);
    output->handleSet(message->topic, payload);
}

void MqttOutput::handleSet(const std::string& topic, std::string_view payload)
{
    // Only subscribed /set topics are handled; any other message is ignored.
    auto target = m_setTopics.find(topic);
    if (target == m_setTopics.end())
        return;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Counted before parsing, so refused commands are counted too.
        ++m_stats.setCommands;
    }
    const std::string resultTopic = topic + "/result";
    // May be called from another thread by the writer, so it queues the result under the lock and
    // wakes the network thread. Results are not retained.
    auto answer = [this, resultTopic](const WriteResult& result) {
        Json j;
        j["status"] = writeStatusName(result.status);
        if (!result.request.id.empty())
            j["id"] = result.request.id;
        j["value"] = result.request.value;
        if (result.status == WriteStatus::Exception)
            j["exception"] = result.exceptionCode;
        if (!result.detail.empty())
            j["detail"] = result.detail;
        // A result time of 0 means none was given, and the wall clock is used instead.
        j["time"] = isoTimeUtc(result.timeUs ? result.timeUs : wallUs());
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_direct.size() >= DirectQueue)
            m_direct.pop_front();
        m_direct.push_back({resultTopic, dump(j), false});
        wake();
    };
    SetCommand command;
    WriteRequest request;
    request.line = target->second.line;
    request.device = target->second.device;
    request.point = target->second.point;
    if (auto why = parseSetPayload(payload, command)) {
        WriteResult result;
        result.request = request;
        result.status = WriteStatus::Invalid;
        result.detail = *why;
        m_log.warning("mqtt: " + topic + ": refused: " + *why);
        answer(result);
        return;
    }
    request.id = command.id;
    request.value = command.value;
    WriteSubmitter writer;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // The writer is copied under the lock and called outside it.
        writer = m_writer;
    }
    if (!writer) {
        WriteResult result;
        result.request = request;
        result.status = WriteStatus::Invalid;
        result.detail = "writes are not taken";
        answer(result);
        return;
    }
    writer(std::move(request), answer);
}

} // namespace kalvenor::acquire
