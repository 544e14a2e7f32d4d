#pragma once

// What the MQTT tests and benchmarks run against: a mosquitto broker of their own on a free
// loopback port with its files in a temporary folder, a subscriber that keeps what arrives,
// and kalvenor-acquire as a child process. Every process is stopped by its id.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace kalvenor::test {

// A folder under /tmp, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    void write(const std::string& name, const std::string& text) const;

private:
    std::string m_path;
};

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, within timeoutMs.
bool waitForListener(int port, int timeoutMs);
// Reads a whole file; empty when it cannot.
std::string readFile(const std::string& path);
// Polls until done() or the time is up; the last answer.
bool waitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs = 20);

// /usr/sbin/mosquitto with a configuration of its own. Persistence is on, so a subscriber's
// session and the messages queued for it survive a stop and start of the broker.
class Broker
{
public:
    struct Options
    {
        std::string passwordFile; // empty: anonymous clients allowed
        std::string certFile; // with keyFile: the listener speaks TLS
        std::string keyFile;
    };

    explicit Broker(const TempDir& dir, Options options = {});
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // Starts it and waits until it listens; false with the reason (its log) in error.
    bool start(std::string& error);
    // SIGTERM and wait: it saves its persistent state on the way out.
    void stop();
    int port() const { return m_port; }
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(m_port); }

private:
    const TempDir& m_dir;
    Options m_options;
    int m_port = 0;
    pid_t m_pid = -1;
};

struct ReceivedMessage
{
    std::string topic;
    std::string payload;
    bool retained = false;
    std::int64_t receivedUs = 0; // wall clock
};

// A libmosquitto client of the test's own: a persistent session (clean_session false, QoS 1),
// reconnecting by itself while the broker is away, keeping every message it gets.
class Subscriber
{
public:
    Subscriber(int port, const std::string& clientId, std::vector<std::string> filters,
        const std::string& username = {}, const std::string& password = {});
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    bool connected() const;
    bool waitConnected(int timeoutMs);
    std::vector<ReceivedMessage> messages() const;
    std::vector<ReceivedMessage> on(const std::string& topic) const;
    std::size_t count(const std::function<bool(const ReceivedMessage&)>& match) const;
    // Publishes through the subscriber's own connection, QoS 1.
    bool publish(const std::string& topic, const std::string& payload, bool retain = false);
    void clear();

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);

    mosquitto* m_client = nullptr;
    std::vector<std::string> m_filters;
    mutable std::mutex m_mutex;
    std::vector<ReceivedMessage> m_messages;
    bool m_connected = false;
};

// kalvenor-acquire (path given) as a child: its standard output to a file, its log (stderr)
// to another, environment variables added.
class AcquireProcess
{
public:
    AcquireProcess(const std::string& program, const std::vector<std::string>& args,
        const std::string& stdoutFile, const std::string& logFile,
        const std::map<std::string, std::string>& env = {});
    ~AcquireProcess();
    AcquireProcess(const AcquireProcess&) = delete;
    AcquireProcess& operator=(const AcquireProcess&) = delete;

    pid_t pid() const { return m_pid; }
    bool alive();
    // Sends the signal and waits for the end at most timeoutMs; the wait status, -1 when it
    // did not end (then it is killed).
    int stop(int signal, int timeoutMs = 10000);
    std::string log() const { return readFile(m_logFile); }

private:
    pid_t m_pid = -1;
    std::string m_logFile;
};

// The JSON objects of a JSON Lines file, the lines that do not parse left out.
std::vector<nlohmann::json> jsonLinesOf(const std::string& text);

std::int64_t wallUsNow();

} // namespace kalvenor::test
