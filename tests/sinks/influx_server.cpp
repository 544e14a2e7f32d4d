/*
 * Runs a real influxd as a child process for tests. The constructor writes a configuration file
 * into the folder naming two free loopback ports; start() forks and execs the program and polls
 * /ping until it answers; stop(), freeze() and thaw() signal the child by its saved pid. query()
 * and the helpers built on it post to /query on the HTTP port, with a fresh client per call. An
 * m_pid above zero means a child is running: every signalling method checks it first, and stop()
 * resets it to -1.
 */
#include "tests/sinks/influx_server.h"

#include <httplib.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kalvenor::test {

int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

InfluxServer::InfluxServer(std::filesystem::path dir, bool auth)
    : m_dir(std::move(dir))
    , m_auth(auth)
{
    std::filesystem::create_directories(m_dir);
    // Both ports are picked once here, so every later stop() and start() on this object reuses the
    // same ports.
    m_httpPort = freeLoopbackPort();
    m_rpcPort = freeLoopbackPort();
    // Every service but HTTP is off; the backup and restore service cannot be, so it listens
    // on loopback at a free port of its own. No usage reports leave the machine.
    const std::string d = m_dir.string();
    // The meta, data and wal directories all lie under dir, so a restart finds the same databases.
    // auth-enabled follows the constructor's flag.
    std::ofstream(m_dir / "influxdb.conf") << "reporting-enabled = false\n"
        << "bind-address = \"127.0.0.1:" << m_rpcPort << "\"\n"
        << "[meta]\n  dir = \"" << d << "/meta\"\n  logging-enabled = false\n"
        << "[data]\n  dir = \"" << d << "/data\"\n  wal-dir = \"" << d << "/wal\"\n"
        << "  query-log-enabled = false\n"
        << "[monitor]\n  store-enabled = false\n"
        << "[subscriber]\n  enabled = false\n"
        << "[retention]\n  enabled = false\n"
        << "[shard-precreation]\n  enabled = false\n"
        << "[continuous_queries]\n  enabled = false\n"
        << "[http]\n  enabled = true\n  bind-address = \"127.0.0.1:" << m_httpPort << "\"\n"
        << "  auth-enabled = " << (m_auth ? "true" : "false") << "\n"
        << "  log-enabled = false\n  pprof-enabled = false\n"
        << "[logging]\n  level = \"warn\"\n";
}

InfluxServer::~InfluxServer()
{
    // A frozen child keeps SIGTERM pending until it is continued, so it is thawed first. Otherwise
    // stop() would wait its full 15 s and fall back to SIGKILL.
    if (m_pid > 0) {
        thaw();
        stop();
    }
}

bool InfluxServer::start(std::string& error)
{
    // Calling start() on a running server does nothing and reports success.
    if (m_pid > 0)
        return true;
    const std::string config = (m_dir / "influxdb.conf").string();
    const std::string logPath = (m_dir / "influxd.log").string();
    m_pid = ::fork();
    // In the child, stdin comes from /dev/null and stdout and stderr are appended to influxd.log,
    // which log() reads back for error texts. If execl returns, the program could not be run, and
    // the child leaves with 127 through _exit, skipping the parent's atexit handlers and stdio
    // flushing.
    if (m_pid == 0) {
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int none = ::open("/dev/null", O_RDONLY);
        ::dup2(none, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        const std::string program = programPath();
        ::execl(program.c_str(), "influxd", "run", "-config", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (m_pid < 0) {
        error = "fork failed";
        return false;
    }
    // Polls every 50 ms for up to 30 s, giving each connection attempt 200 ms. A child that has
    // already exited is reaped with WNOHANG and reported with its log, instead of waiting out the
    // deadline.
    httplib::Client client("127.0.0.1", m_httpPort);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            error = "influxd ended at start: " + log();
            return false;
        }
        // influxd answers a ready /ping with 204 No Content.
        if (auto result = client.Get("/ping"); result && result->status == 204)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error = "influxd did not answer /ping within 30 s: " + log();
    // The child is still alive but never answered, so it is terminated before returning false.
    stop();
    return false;
}

void InfluxServer::stop()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    int status = 0;
    // Polls every 20 ms. After 15 s without an exit, the child gets SIGKILL and a blocking
    // waitpid, so it is always reaped before m_pid is cleared.
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Cleared so that a repeated stop(), freeze() or thaw() does nothing.
    m_pid = -1;
}

void InfluxServer::freeze()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void InfluxServer::thaw()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

nlohmann::json InfluxServer::query(const std::string& q, const std::string& database,
    const std::string& user, const std::string& password) const
{
    // Credentials go out only when a user is given, and db only when a database is given. The
    // request body is form-encoded.
    httplib::Client client("127.0.0.1", m_httpPort);
    client.set_read_timeout(std::chrono::seconds(20));
    if (!user.empty())
        client.set_basic_auth(user, password);
    httplib::Params params {{"q", q}};
    if (!database.empty())
        params.emplace("db", database);
    auto result = client.Post("/query", params);
    // No HTTP response gives null. A body that is not JSON gives a discarded value, since parse is
    // told not to throw.
    if (!result)
        return nullptr;
    return nlohmann::json::parse(result->body, nullptr, false);
}

long long InfluxServer::number(const std::string& q, const std::string& database) const
{
    const nlohmann::json answer = query(q, database);
    try {
        // Walks results[0].series[0].values[0][1], where column 0 of a row is its time and column
        // 1 the first value. A null or discarded answer, an answer without series, or a value that
        // is not an integer all throw here and give -1.
        return answer.at("results").at(0).at("series").at(0).at("values").at(0).at(1).get<long long>();
    } catch (const nlohmann::json::exception&) {
        return -1;
    }
}

bool InfluxServer::createDatabase(
    const std::string& name, const std::string& user, const std::string& password) const
{
    const nlohmann::json answer = query("CREATE DATABASE \"" + name + "\"", {}, user, password);
    // Success means an object answer whose serialized text contains no quoted "error" anywhere.
    // That covers a top-level error as well as one inside results.
    return answer.is_object() && answer.dump().find("\"error\"") == std::string::npos;
}

bool InfluxServer::createAdmin(const std::string& user, const std::string& password) const
{
    const nlohmann::json answer
        = query("CREATE USER \"" + user + "\" WITH PASSWORD '" + password + "' WITH ALL PRIVILEGES");
    return answer.is_object() && answer.dump().find("\"error\"") == std::string::npos;
}

std::string InfluxServer::log() const
{
    // Returns everything the child has written so far; since the file is opened for append, this
    // spans every start() in this folder.
    std::ifstream in(m_dir / "influxd.log");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace kalvenor::test
