#pragma once

// A real InfluxDB 1.x server (Debian's influxd) for the tests: its own folder, HTTP on a free
// loopback port and nothing else listening beyond loopback, stopped and started again on the
// same data and port to play an outage, or frozen with SIGSTOP to play one that hangs.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kalvenor::test {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();

class InfluxServer
{
public:
    // dir is made and holds the configuration, the data and the log. With auth, the server
    // asks for a user, and the first one, made by createAdmin(), needs none to be made.
    explicit InfluxServer(std::filesystem::path dir, bool auth = false);
    ~InfluxServer();
    InfluxServer(const InfluxServer&) = delete;
    InfluxServer& operator=(const InfluxServer&) = delete;

    static std::string programPath() { return "/usr/bin/influxd"; }

    // Starts the server and waits until it answers /ping; false with what it logged when not.
    bool start(std::string& error);
    // SIGTERM to the server's pid, and waits for it.
    void stop();
    void freeze(); // SIGSTOP
    void thaw(); // SIGCONT
    bool running() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }

    int port() const { return m_httpPort; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_httpPort); }

    // A query through /query; the JSON answer, or null when there was none.
    nlohmann::json query(const std::string& q, const std::string& database = {},
        const std::string& user = {}, const std::string& password = {}) const;
    // The first number of the first series of a query's answer: a count(...), say; -1 if none.
    long long number(const std::string& q, const std::string& database) const;
    bool createDatabase(const std::string& name, const std::string& user = {},
        const std::string& password = {}) const;
    bool createAdmin(const std::string& user, const std::string& password) const;
    std::string log() const;

private:
    std::filesystem::path m_dir;
    bool m_auth;
    int m_httpPort = 0;
    int m_rpcPort = 0;
    pid_t m_pid = -1;
};

} // namespace kalvenor::test
