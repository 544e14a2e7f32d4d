#pragma once

// Samples to an MQTT broker, through the spool so that none is lost while the broker is away
// or kalvenor-acquire restarts; writes taken back from `<topic>/set`. docs/acquisition-mqtt.md
// is the user's side of it.
//
// Two threads: the stream's pump thread (consume, idle) turns samples into messages and
// appends them to the spool's "mqtt" channel in batches; the output's own thread owns the
// libmosquitto client, polls its socket, sends the oldest spooled messages and acknowledges
// them in the spool when the broker confirms them (PUBACK or PUBCOMP; at QoS 0 once written).
// At most max_inflight are unconfirmed at a time; the rest wait on disk, not in memory.
//
// Each connection gets a fresh client with a clean session: whatever was in flight on a lost
// connection is sent again from the spool, in order, and /set commands that arrived while
// kalvenor-acquire was away are not run late. Retained state, birth and last will:
//
//   kalvenor/<instance>/status                  "online" / "offline" (the will), retained
//   <template with {point} = availability>      per device, "online" / "offline", retained
//   <point topic>                               {"value":230.1,"time":"...","quality":"ok","seq":17}
//   <point topic>/set            (subscribed)   21.5  or  {"value":21.5,"id":"7"}
//   <point topic>/set/result                    {"status":"ok","detail":"FC06 215",...}

#include "acquire/log.h"
#include "acquire/outputs_plan.h"
#include "acquire/records.h"
#include "acquire/scheduler.h"
#include "acquire/spool.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kalvenor::acquire {

// What a /set message asks: the value as text for Runtime::submitWrite, and the caller's id.
struct SetCommand
{
    std::string value;
    std::string id;
};
// A /set payload: a plain value ("21.5", "true") or a JSON object {"value": ..., "id": ...};
// the reason when it is neither.
std::optional<std::string> parseSetPayload(std::string_view payload, SetCommand& out);

// The state payload of a sample: JSON with seq, or the plain value (nullopt for a sample that
// has no value, which plain payloads leave out).
std::optional<std::string> mqttSamplePayload(const Sample& sample, MqttPayload form, std::uint64_t seq);

// Home Assistant's device class and state class for a unit of measure ("" when none fits).
struct HaClasses
{
    std::string deviceClass;
    std::string stateClass;
};
HaClasses haClassesForUnit(std::string_view unit);

// The password for a plan's [mqtt] (or any table with password_file and password_env): the
// file's first line, or the variable's value; false with the reason, which never holds the
// password itself.
bool readSecret(const std::string& file, const std::string& env, std::string& secret, std::string& error);

struct MqttStats
{
    std::uint64_t enqueued = 0; // samples appended to the spool
    std::uint64_t spoolFailures = 0; // samples lost because the spool could not be written
    std::uint64_t published = 0; // spooled messages handed to the broker (resends included)
    std::uint64_t confirmed = 0; // and confirmed by it
    std::uint64_t connects = 0; // connections that got a CONNACK
    std::uint64_t setCommands = 0; // /set messages received
    bool connected = false;
};

// Submits a write the way Runtime::submitWrite does.
using WriteSubmitter = std::function<void(WriteRequest, WriteCallback)>;

class MqttOutput final : public RecordConsumer
{
public:
    static constexpr std::string_view Channel = "mqtt";

    MqttOutput(MqttPlan settings, std::string password, Spool& spool, Logger& log);
    ~MqttOutput() override;
    MqttOutput(const MqttOutput&) = delete;
    MqttOutput& operator=(const MqttOutput&) = delete;

    // The plan whose points are subscribed to for writes and announced to Home Assistant;
    // again after a reload. Any thread.
    void setPlan(std::shared_ptr<const Plan> plan);
    // Where /set commands go; none: every /set is answered "invalid".
    void setWriter(WriteSubmitter writer);

    // Starts the network thread; it connects and keeps reconnecting until stop().
    void start();
    // Publishes every known device and the instance "offline", sends what the broker will
    // still take within timeoutMs, disconnects and joins the thread. What is not confirmed
    // stays in the spool for the next start.
    void stop(std::int64_t timeoutMs = 2000);

    void consume(const Record& record) override;
    void idle() override;

    MqttStats stats() const;
    const MqttPlan& settings() const { return m_settings; }
    std::string clientId() const { return m_clientId; }

private:
    struct PointTopics
    {
        std::string state;
        std::uint64_t* seq = nullptr; // in m_seqByTopic, so a reload carries it on
    };
    struct Direct
    {
        std::string topic;
        std::string payload;
        bool retain = false;
    };
    struct Writable
    {
        std::string line;
        std::string device;
        std::string point;
    };

    // Pump thread.
    void flushBatch();
    const PointTopics* topicsFor(const PlanPlace& place);
    void deviceChanged(const DeviceEvent& event);

    // Network thread.
    void run();
    void connect(std::int64_t nowMs);
    void dropConnection(const std::string& why, std::int64_t nowMs);
    void onConnected();
    void sendSpooled();
    void sendDirect();
    // Deletes the samples the broker confirmed from the spool, in one commit.
    void flushAcks();
    // After a connect or a plan change: availability, the /set subscriptions, discovery.
    void announce();
    void continueAnnouncing();
    void withdrawRemoved(const Plan& plan);
    void subscribeWritable(const Plan& plan);
    std::string discoveryTopic(const LinePlan& line, const DevicePlan& device, const PointPlan& point) const;
    std::string discoveryConfig(const LinePlan& line, const DevicePlan& device, const PointPlan& point) const;
    // The message id, -1 when it was not sent.
    int publishNow(const std::string& topic, const std::string& payload, bool retain);
    void wake();
    std::string availabilityTopic(const std::string& line, const std::string& device) const;

    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onLog(mosquitto* client, void* self, int level, const char* text);
    // Why a connection failed, from a libmosquitto result, the CONNACK and its log.
    std::string failure(int rc) const;
    void handleSet(const std::string& topic, std::string_view payload);

    const MqttPlan m_settings;
    const std::string m_password;
    const std::string m_clientId;
    const std::string m_statusTopic;
    Spool& m_spool;
    Logger& m_log;

    // Pump thread only.
    std::vector<SpooledMessage> m_batch;
    std::int64_t m_batchStartUs = 0;
    std::shared_ptr<const Plan> m_topicPlan;
    std::unordered_map<const PointPlan*, PointTopics> m_topics;
    std::unordered_map<std::string, std::uint64_t> m_seqByTopic;

    // Shared, under m_mutex.
    mutable std::mutex m_mutex;
    std::shared_ptr<const Plan> m_plan;
    bool m_planChanged = false;
    WriteSubmitter m_writer;
    std::deque<Direct> m_direct;
    // Device availability by topic, republished on every connect.
    std::unordered_map<std::string, bool> m_availability;
    MqttStats m_stats;

    // Network thread only.
    mosquitto* m_client = nullptr;
    enum class State
    {
        Idle,
        Connecting,
        Connected,
    } m_state = State::Idle;
    std::int64_t m_connectDeadlineMs = 0;
    std::int64_t m_nextAttemptMs = 0;
    std::int64_t m_backoffMs = 1000;
    int m_failures = 0;
    std::string m_lastFailure;
    std::string m_libraryError; // the last error libmosquitto logged, for the next message
    int m_connackCode = -1;
    std::int64_t m_afterId = 0;
    std::unordered_map<int, std::int64_t> m_inflight; // mid -> spool id
    std::vector<std::int64_t> m_acked;
    std::vector<int> m_earlyMids; // confirmed within mosquitto_publish, before its mid was known
    bool m_inSpoolPublish = false;
    std::vector<int> m_goodbyeMids; // the offline states sent on stop, not yet confirmed
    std::unordered_map<std::string, Writable> m_setTopics;
    // Discovery: the plan being announced and the next point of it, the configurations not yet
    // confirmed, and the plan last announced (whose points a new plan may have dropped).
    std::shared_ptr<const Plan> m_announcing;
    struct Cursor
    {
        std::size_t line = 0;
        std::size_t device = 0;
        std::size_t point = 0;
    } m_cursor;
    std::unordered_set<int> m_announceMids;
    std::shared_ptr<const Plan> m_announcedPlan;
    std::atomic<bool> m_running {false};
    std::atomic<bool> m_stopping {false};
    std::int64_t m_stopDeadlineMs = 0;
    int m_wakeFd = -1;
    std::thread m_thread;
};

} // namespace kalvenor::acquire
