/*
 * Test harness for MQTT sinks: it starts a mosquitto broker from a configuration written into a
 * TempDir, runs a libmosquitto subscriber, and runs another program as a child process. waitUntil
 * is the polling loop under waitForListener, Subscriber::waitConnected and AcquireProcess::stop.
 * The subscriber's callbacks run on the library's network thread and share m_messages and
 * m_connected with the test thread through m_mutex. Broker keeps a reference to its TempDir, so
 * the folder must outlive the broker. Children are stopped by pid with a signal, then reaped with
 * waitpid.
 */
#include "tests/sinks/mqtt_support.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kalvenor::test {

std::int64_t wallUsNow()
{
    // Wall clock rather than steady clock, so values can be compared with timestamps written by
    // other processes, though they may jump.
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TempDir::TempDir()
{
    char pattern[] = "/tmp/kalvenor-mqtt-XXXXXX";
    // mkdtemp fills in the XXXXXX in place; on failure m_path stays empty and the destructor
    // removes nothing.
    if (mkdtemp(pattern))
        m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code error;
    if (!m_path.empty())
        std::filesystem::remove_all(m_path, error);
}

void TempDir::write(const std::string& name, const std::string& text) const
{
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete when write returns; an existing file is truncated.
    std::ofstream(file(name), std::ios::binary) << text;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // When the file cannot be opened, nothing is copied and the result is empty.
    text << in.rdbuf();
    return text.str();
}

int freeLoopbackPort()
{
    // Binding port 0 lets the kernel choose a free port, which getsockname reads back; 0 is
    // returned when either call fails.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

bool waitForListener(int port, int timeoutMs)
{
    return waitUntil(
        [port] {
            // Each probe uses a fresh socket, because a socket whose connect failed is not reused.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return ok;
        },
        timeoutMs, 20);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs)
{
    // The steady clock keeps wall clock changes from shortening or stretching the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
}

Broker::Broker(const TempDir& dir, Options options)
    : m_dir(dir)
    , m_options(std::move(options))
    , m_port(freeLoopbackPort())
{
}

Broker::~Broker() { stop(); }

bool Broker::start(std::string& error)
{
    // An already running broker is left alone and its configuration is not rewritten.
    if (m_pid > 0)
        return true;
    std::ostringstream conf;
    conf << "listener " << m_port << " 127.0.0.1\n";
    if (m_options.passwordFile.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\npassword_file " << m_options.passwordFile << "\n";
    }
    if (!m_options.certFile.empty())
        conf << "certfile " << m_options.certFile << "\nkeyfile " << m_options.keyFile << "\n";
    // A large queue limit, and 0 for no in-flight limit, keep the broker from dropping QoS 1
    // messages queued for an offline persistent subscriber.
    conf << "persistence true\npersistence_location " << m_dir.path() << "/\n"
         << "max_queued_messages 1000000\nmax_inflight_messages 0\n"
         << "log_dest file " << m_dir.file("mosquitto.log") << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    // As root, mosquitto would change to the user "mosquitto", which cannot write here.
    if (geteuid() == 0)
        conf << "user root\n";
    m_dir.write("mosquitto.conf", conf.str());
    const std::string confPath = m_dir.file("mosquitto.conf");
    m_pid = fork();
    if (m_pid == 0) {
        // In the child, all three standard streams go to /dev/null, because the broker logs to its
        // own file.
        const int devNull = ::open("/dev/null", O_RDWR);
        dup2(devNull, 0);
        dup2(devNull, 1);
        dup2(devNull, 2);
        execl("/usr/sbin/mosquitto", "mosquitto", "-c", confPath.c_str(), static_cast<char*>(nullptr));
        // _exit, not exit, so a failed exec does not run the parent's atexit handlers or flush its
        // copied stdio buffers.
        _exit(127);
    }
    // A failed exec only shows up as a missing listener after 5000 ms, so the log is what explains
    // it.
    if (m_pid < 0 || !waitForListener(m_port, 5000)) {
        error = "mosquitto did not listen on 127.0.0.1:" + std::to_string(m_port) + ": "
            + readFile(m_dir.file("mosquitto.log"));
        stop();
        return false;
    }
    return true;
}

void Broker::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    // Up to 500 polls of 10 ms, about 5 s, for SIGTERM to let the broker save its persistent
    // state, then SIGKILL.
    for (int i = 0; i < 500; ++i) {
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    // The blocking wait reaps the killed child so no zombie is left.
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

Subscriber::Subscriber(int port, const std::string& clientId, std::vector<std::string> filters,
    const std::string& username, const std::string& password)
    : m_filters(std::move(filters))
{
    mosquitto_lib_init();
    // clean_session false keeps the session on the broker; `this` becomes the self argument of
    // every callback.
    m_client = mosquitto_new(clientId.c_str(), false, this);
    if (!username.empty())
        mosquitto_username_pw_set(m_client, username.c_str(), password.c_str());
    mosquitto_message_callback_set(m_client, &Subscriber::onMessage);
    mosquitto_connect_callback_set(m_client, &Subscriber::onConnect);
    mosquitto_disconnect_callback_set(m_client, &Subscriber::onDisconnect);
    mosquitto_reconnect_delay_set(m_client, 1, 1, false);
    mosquitto_max_inflight_messages_set(m_client, 0);
    // Keepalive of 5 s. The loop thread started next performs the connect and every reconnect,
    // retrying each second.
    mosquitto_connect_async(m_client, "127.0.0.1", port, 5);
    mosquitto_loop_start(m_client);
}

Subscriber::~Subscriber()
{
    // The loop thread is joined before destroy, so no callback can reach this object after it is
    // gone.
    mosquitto_disconnect(m_client);
    mosquitto_loop_stop(m_client, true);
    mosquitto_destroy(m_client);
}

void Subscriber::onConnect(mosquitto* client, void* self, int rc)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    if (rc != 0)
        return;
    // Filters are resubscribed on every connect. m_filters is read without the lock because it is
    // never changed after construction.
    for (const std::string& filter : subscriber->m_filters)
        mosquitto_subscribe(client, nullptr, filter.c_str(), 1);
    std::lock_guard<std::mutex> guard(subscriber->m_mutex);
    // Connected is set once the subscribe requests are sent, before the broker grants them.
    subscriber->m_connected = true;
}

void Subscriber::onDisconnect(mosquitto*, void* self, int)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    std::lock_guard<std::mutex> guard(subscriber->m_mutex);
    subscriber->m_connected = false;
}

void Subscriber::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* subscriber = static_cast<Subscriber*>(self);
    ReceivedMessage received;
    received.topic = message->topic;
    // A zero-length message may have a null payload; payloadlen is copied so binary bytes,
    // including NULs, are kept.
    if (message->payload)
        received.payload.assign(static_cast<const char*>(message->payload),
            static_cast<std::size_t>(message->payloadlen));
    received.retained = message->retain;
    received.receivedUs = wallUsNow();
    std::lock_guard<std::mutex> guard(subscriber->m_mutex);
    subscriber->m_messages.push_back(std::move(received));
}

bool Subscriber::connected() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connected;
}

bool Subscriber::waitConnected(int timeoutMs)
{
    // The subscription is sent from the connect callback; give it a moment to be granted.
    const bool ok = waitUntil([this] { return connected(); }, timeoutMs);
    // The 100 ms sleep happens even after a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return ok;
}

std::vector<ReceivedMessage> Subscriber::messages() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // Returns a copy, so the caller can iterate while the callback thread keeps appending.
    return m_messages;
}

std::vector<ReceivedMessage> Subscriber::on(const std::string& topic) const
{
    std::vector<ReceivedMessage> out;
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const ReceivedMessage& message : m_messages) {
        if (message.topic == topic)
            out.push_back(message);
    }
    return out;
}

std::size_t Subscriber::count(const std::function<bool(const ReceivedMessage&)>& match) const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    std::size_t n = 0;
    // match runs under m_mutex, so it must not call methods of this Subscriber that lock it;
    // std::mutex is not recursive.
    for (const ReceivedMessage& message : m_messages)
        n += match(message) ? 1 : 0;
    return n;
}

bool Subscriber::publish(const std::string& topic, const std::string& payload, bool retain)
{
    // Success only means the library accepted the message for sending, not that the broker
    // delivered it.
    return mosquitto_publish(m_client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
               payload.data(), 1, retain)
        == MOSQ_ERR_SUCCESS;
}

void Subscriber::clear()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_messages.clear();
}

AcquireProcess::AcquireProcess(const std::string& program, const std::vector<std::string>& args,
    const std::string& stdoutFile, const std::string& logFile,
    const std::map<std::string, std::string>& env)
    : m_logFile(logFile)
{
    // execv needs non-const char*, so argv points into local copies that stay alive until exec.
    std::vector<std::string> copies = args;
    std::string path = program;
    std::vector<char*> argv {path.data()};
    for (auto& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // setenv runs only in the child, so the test's own environment is unchanged.
        for (const auto& [name, value] : env)
            setenv(name.c_str(), value.c_str(), 1);
        const int devNull = ::open("/dev/null", O_RDONLY);
        // Append mode keeps earlier output when a test runs the program several times with the
        // same files.
        const int out = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int err = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(devNull, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
}

AcquireProcess::~AcquireProcess()
{
    if (m_pid > 0)
        stop(SIGKILL, 5000);
}

bool AcquireProcess::alive()
{
    if (m_pid <= 0)
        return false;
    int status = 0;
    // WNOHANG reaps an exited child without blocking; after that, m_pid -1 makes stop() and
    // alive() return at once.
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return false;
    }
    return true;
}

int AcquireProcess::stop(int signal, int timeoutMs)
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    int status = 0;
    // waitpid inside the poll both detects the end and reaps the child.
    const bool ended = waitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, timeoutMs, 10);
    if (!ended) {
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return -1;
    }
    m_pid = -1;
    // The raw wait status; decode it with WIFEXITED, WEXITSTATUS or WIFSIGNALED.
    return status;
}

std::vector<nlohmann::json> jsonLinesOf(const std::string& text)
{
    std::vector<nlohmann::json> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // With no callback and exceptions off, a bad line, such as an empty line or a half-written
        // last line, gives a discarded value that is skipped.
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (!j.is_discarded())
            out.push_back(std::move(j));
    }
    return out;
}

} // namespace kalvenor::test
