// kalvenor-cli measured as its users run it: a process started with its arguments, against the
// demo device, beside libmodbus's own client and, for reference, pymodbus's client and mbpoll.
//
//   kalvenor-bench-cli [--cli PATH] [--runs R] [--blocks K] [--reads B] [--skip-cadence]
//                      [--skip-scan] [--skip-back-to-back] [--polls N]
//
// 1. Back to back: FC03 reads of 125 registers over loopback TCP and over the demo device's
//    pty. kalvenor-cli runs as one process per block (`read holding -n 125 -i 0 -c B -f jsonl`,
//    each reply's latency taken from its JSON line); libmodbus's client does B calls of
//    modbus_read_registers in this process, connected once. The two take turns in K blocks,
//    the order turning round every block, so that the processors' idle states and load from
//    elsewhere fall on both alike; the figures are medians of block medians and of block p99s,
//    and the whole is repeated R times to show the spread. System calls per transaction come
//    from `strace -c -f` over a run of B reads less a run of one read, so start-up is not
//    counted; CPU per transaction likewise.
// 2. Cadence: `-i 100 -c 600` through a relay that stamps each request as it arrives (to the
//    microsecond), and from the JSON Lines time stamps (to the millisecond): drift of the last
//    poll from its schedule, jitter, processor time per poll. mbpoll (`-l 100`) through the same
//    relay for reference.
// 3. Scan: 1..247 on the pty with slaves 1, 2 and 3 present, against 244 time-outs plus what
//    the three found units cost when scanned alone.
//
// The demo device runs in a child process, so the CPU time measured is the clients' own.
#include "bench/support/device_process.h"
#include "demo/demo_device.h"
#include "protocol/modbus_client.h"
#include "protocol/modbus_pdu.h"

#include <modbus/modbus.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono;
using kalvenor::bench::DeviceInfo;
using kalvenor::bench::startDeviceProcess;
using kalvenor::bench::stopDeviceProcess;

constexpr int Quantity = 125;

// ---------------------------------------------------------------------------------------------
// Figures

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const double rank = std::ceil(p / 100.0 * static_cast<double>(v.size()));
    const std::size_t at = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return v[std::min(at, v.size() - 1)];
}

double median(const std::vector<double>& v) { return percentile(v, 50); }

double cpuSeconds(const rusage& r)
{
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec)
        + static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
}

double processCpuSeconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ---------------------------------------------------------------------------------------------
// Child processes

std::string tempDir;

struct Outcome
{
    int status = -1; // exit status, or 128 + signal
    double cpuS = 0; // user + system of the child
    double wallS = 0;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Starts argv with stdin from /dev/null and stdout and stderr into files of the temp dir.
pid_t spawn(const std::vector<std::string>& argv, const std::string& tag)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = tempDir + "/" + tag + ".out";
    const std::string err = tempDir + "/" + tag + ".err";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(rc));
        return -1;
    }
    return pid;
}

Outcome finish(pid_t pid, const std::string& tag, steady_clock::time_point started)
{
    Outcome o;
    int status = 0;
    rusage usage {};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.cpuS = cpuSeconds(usage);
    }
    o.wallS = duration<double>(steady_clock::now() - started).count();
    o.out = slurp(tempDir + "/" + tag + ".out");
    o.err = slurp(tempDir + "/" + tag + ".err");
    return o;
}

Outcome run(const std::vector<std::string>& argv, const std::string& tag = "run")
{
    const auto started = steady_clock::now();
    return finish(spawn(argv, tag), tag, started);
}

bool haveProgram(const char* name)
{
    return run({"sh", "-c", std::string("command -v ") + name + " >/dev/null"}).status == 0;
}

// ---------------------------------------------------------------------------------------------
// A TCP relay in front of the device that notes when each request arrives (wall clock, the
// same clock as the command line's time stamps), so the cadence is measured on the wire.

class StampingRelay
{
public:
    explicit StampingRelay(int upstreamPort)
        : m_upstream(upstreamPort)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::listen(m_listen, 4) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::perror("relay");
            std::exit(1);
        }
        m_port = ntohs(addr.sin_port);
        m_wake = ::eventfd(0, EFD_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    ~StampingRelay()
    {
        std::uint64_t one = 1;
        (void)!::write(m_wake, &one, sizeof one);
        m_thread.join();
        ::close(m_listen);
        ::close(m_wake);
    }
    int port() const { return m_port; }
    // Microseconds since the epoch at which each request's first bytes arrived.
    std::vector<double> stamps()
    {
        std::lock_guard lock(m_mutex);
        return m_stamps;
    }
    std::size_t count() const { return m_count.load(); }
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_stamps.clear();
        m_count = 0;
    }

private:
    void run()
    {
        int client = -1;
        int upstream = -1;
        std::uint8_t buf[4096];
        auto drop = [&] {
            if (client >= 0)
                ::close(client);
            if (upstream >= 0)
                ::close(upstream);
            client = upstream = -1;
        };
        for (;;) {
            pollfd fds[4] = {{m_wake, POLLIN, 0}, {m_listen, POLLIN, 0}, {client, POLLIN, 0},
                {upstream, POLLIN, 0}};
            if (::poll(fds, client >= 0 ? 4 : 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN) {
                drop();
                client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in addr {};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<std::uint16_t>(m_upstream));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                    drop();
                int on = 1;
                for (int fd : {client, upstream})
                    if (fd >= 0)
                        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                continue;
            }
            if (client >= 0 && fds[2].revents) {
                timespec now {};
                ::clock_gettime(CLOCK_REALTIME, &now);
                ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) {
                    drop();
                    continue;
                }
                {
                    std::lock_guard lock(m_mutex);
                    m_stamps.push_back(static_cast<double>(now.tv_sec) * 1e6
                        + static_cast<double>(now.tv_nsec) / 1e3);
                }
                ++m_count;
                (void)::send(upstream, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
            if (upstream >= 0 && fds[3].revents) {
                ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
                if (n <= 0) {
                    drop();
                    continue;
                }
                (void)::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
            }
        }
        drop();
    }

    int m_upstream;
    int m_listen = -1;
    int m_wake = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<double> m_stamps;
    std::atomic<std::size_t> m_count {0};
};

// ---------------------------------------------------------------------------------------------
// The clients

struct Link
{
    const char* name; // "TCP" or "RTU"
    bool tcp;
};

std::string cliPath;
DeviceInfo device;
double cliStartupCpuS = 0; // CPU of a kalvenor-cli process making one read over TCP

std::vector<std::string> cliLinkArgs(const Link& link)
{
    if (link.tcp)
        return {"--tcp", "127.0.0.1:" + std::to_string(device.port)};
    return {"--rtu", device.path, "--baud", "115200"};
}

std::vector<std::string> cliReadArgs(const Link& link, int count)
{
    std::vector<std::string> a {cliPath, "read", "holding"};
    for (const std::string& s : cliLinkArgs(link))
        a.push_back(s);
    for (const char* s : {"-u", "1", "-a", "0", "-n", "125", "-i", "0", "-c"})
        a.push_back(s);
    a.push_back(std::to_string(count));
    a.push_back("-f");
    a.push_back("jsonl");
    return a;
}

// The number after each "key": in JSON Lines output.
std::vector<double> jsonNumbers(const std::string& text, const std::string& key)
{
    std::vector<double> values;
    const std::string needle = "\"" + key + "\":";
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        const char* p = text.c_str() + at + needle.size();
        while (*p == ' ')
            ++p;
        values.push_back(std::strtod(p, nullptr));
    }
    return values;
}

// The string after each "key": in JSON Lines output.
std::vector<std::string> jsonStrings(const std::string& text, const std::string& key)
{
    std::vector<std::string> values;
    const std::string needle = "\"" + key + "\":\"";
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        const std::size_t from = at + needle.size();
        values.push_back(text.substr(from, text.find('"', from) - from));
    }
    return values;
}

// "2026-12-12T15:04:05.123+01:00" as microseconds since the epoch; NAN when it is not one.
double isoMicros(const std::string& s)
{
    int y, mo, d, h, mi, sec, ms, oh, om;
    char sign;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d.%d%c%d:%d", &y, &mo, &d, &h, &mi, &sec, &ms,
            &sign, &oh, &om)
        != 10)
        return NAN;
    std::tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = sec;
    const double offset = (sign == '-' ? -1 : 1) * (oh * 3600.0 + om * 60.0);
    return (static_cast<double>(::timegm(&t)) - offset) * 1e6 + ms * 1e3;
}

// One block's latencies in microseconds.
struct Block
{
    std::vector<double> latUs;
    double firstUs = NAN; // kalvenor-cli: the first read of its process, not in latUs
    double cpuS = 0;
    double wallS = 0;
    int errors = 0;
};

Block cliBlock(const Link& link, int reads)
{
    Outcome o = run(cliReadArgs(link, reads), "cli");
    Block b;
    for (double ms : jsonNumbers(o.out, "latency_ms"))
        b.latUs.push_back(ms * 1000.0);
    b.errors = reads - static_cast<int>(b.latUs.size());
    // The first read of a fresh process also pays for its connection and cold caches; it is
    // reported apart, and the block's figures are the warm reads, as libmodbus's are.
    if (b.latUs.size() > 1) {
        b.firstUs = b.latUs.front();
        b.latUs.erase(b.latUs.begin());
    }
    if (o.status != 0 && b.errors == 0)
        b.errors = 1;
    if (o.status != 0 || b.errors)
        std::fprintf(stderr, "kalvenor-cli exit %d, %d of %d replies: %s\n", o.status,
            static_cast<int>(b.latUs.size()), reads, o.err.substr(0, 300).c_str());
    b.cpuS = o.cpuS;
    b.wallS = o.wallS;
    return b;
}

modbus_t* libmodbusConnect(const Link& link)
{
    modbus_t* ctx = link.tcp ? modbus_new_tcp("127.0.0.1", device.port)
                             : modbus_new_rtu(device.path.c_str(), 115200, 'N', 8, 1);
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    if (modbus_connect(ctx) != 0) {
        std::fprintf(
            stderr, "libmodbus cannot connect over %s: %s\n", link.name, modbus_strerror(errno));
        std::exit(1);
    }
    return ctx;
}

// Runs f while libmodbus has let go of the pty: kalvenor-cli, like any careful serial program,
// does not open a port that another process holds. Over TCP f just runs.
template <class F> auto withPtyLetGo(modbus_t* ctx, const Link& link, F&& f)
{
    if (!link.tcp)
        modbus_close(ctx);
    auto result = f();
    if (!link.tcp && modbus_connect(ctx) != 0) {
        std::fprintf(
            stderr, "libmodbus cannot reconnect over %s: %s\n", link.name, modbus_strerror(errno));
        std::exit(1);
    }
    return result;
}

// Times `reads` calls of readOnce, which returns whether the registers came back right: the
// latency of each good one, the errors, and the block's wall and processor time.
template <class F> Block timedReads(int reads, F&& readOnce)
{
    Block b;
    const double cpu0 = processCpuSeconds();
    const auto wall0 = steady_clock::now();
    for (int i = 0; i < reads; ++i) {
        const auto t0 = steady_clock::now();
        const bool right = readOnce();
        const auto t1 = steady_clock::now();
        if (right)
            b.latUs.push_back(duration<double, std::micro>(t1 - t0).count());
        else
            ++b.errors;
    }
    b.wallS = duration<double>(steady_clock::now() - wall0).count();
    b.cpuS = processCpuSeconds() - cpu0;
    return b;
}

Block libmodbusBlock(modbus_t* ctx, int reads)
{
    std::uint16_t regs[Quantity];
    return timedReads(reads, [&] {
        return modbus_read_registers(ctx, 0, Quantity, regs) == Quantity && regs[124] == 124;
    });
}

// Kalvenor's engine in this process, the way libmodbus's client runs: opened for the block
// (a pty is locked while open, and kalvenor-cli needs it between blocks), one read to settle,
// then the timed reads.
Block engineBlock(const Link& link, int reads)
{
    kalvenor::Failure failure;
    std::unique_ptr<kalvenor::ModbusClient> client;
    if (link.tcp) {
        client = kalvenor::openTcpClient("127.0.0.1", device.port, 2000, failure);
    } else {
        kalvenor::SerialPortConfig config;
        config.name = device.path;
        config.baudRate = 115200;
        client = kalvenor::openRtuClient(config, false, failure);
    }
    if (!client) {
        std::fprintf(stderr, "engine cannot open %s: %s\n", link.name, failure.detail.c_str());
        Block b;
        b.errors = reads;
        return b;
    }
    const kalvenor::Pdu request
        = kalvenor::pduReadRegisters(kalvenor::fcReadHoldingRegisters, 0, Quantity);
    kalvenor::ModbusReply reply;
    (void)client->request(1, request, reply);
    return timedReads(reads, [&] {
        return !client->request(1, request, reply) && reply.registers.size() == Quantity
            && reply.registers[124] == 124;
    });
}

// ---------------------------------------------------------------------------------------------
// System calls per transaction with strace -c -f: a run of n reads less a run of one.

std::map<std::string, double> straceCounts(const std::vector<std::string>& argv)
{
    const std::string file = tempDir + "/strace.txt";
    std::vector<std::string> a {"strace", "-f", "-c", "-o", file};
    a.insert(a.end(), argv.begin(), argv.end());
    (void)run(a, "strace");
    std::map<std::string, double> calls;
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string s; words >> s;)
            w.push_back(s);
        // % time, seconds, usecs/call, calls, [errors], syscall
        if (w.size() < 5 || !std::isdigit(static_cast<unsigned char>(w[0][0])))
            continue;
        calls[w.back()] = std::atof(w[3].c_str());
    }
    return calls;
}

std::string perTransaction(const std::map<std::string, double>& many,
    const std::map<std::string, double>& one, int n, double& total)
{
    std::vector<std::pair<double, std::string>> rows;
    total = 0;
    for (const auto& [name, count] : many) {
        if (name == "total")
            continue;
        const auto it = one.find(name);
        const double per = (count - (it == one.end() ? 0 : it->second)) / (n - 1);
        if (per >= 0.05)
            rows.push_back({per, name});
        total += per;
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    char buf[64];
    for (const auto& [per, name] : rows) {
        std::snprintf(buf, sizeof buf, "%s%s %.2f", text.empty() ? "" : ", ", name.c_str(), per);
        text += buf;
    }
    return text;
}

std::string selfPath;

// The libmodbus loop alone, as a process of its own, for strace.
int libmodbusLoopMain(const std::string& linkName, int port, const std::string& path, int n)
{
    device.port = port;
    device.path = path;
    const Link link {linkName == "tcp" ? "TCP" : "RTU", linkName == "tcp"};
    modbus_t* ctx = libmodbusConnect(link);
    Block b = libmodbusBlock(ctx, n);
    modbus_close(ctx);
    modbus_free(ctx);
    return b.errors == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------

struct RunFigures
{
    double med = 0; // median of the block medians
    double p99 = 0; // median of the block p99s
};

RunFigures summarise(const std::vector<Block>& blocks)
{
    std::vector<double> meds;
    std::vector<double> p99s;
    for (const Block& b : blocks) {
        meds.push_back(median(b.latUs));
        p99s.push_back(percentile(b.latUs, 99));
    }
    return {median(meds), median(p99s)};
}

void backToBack(
    const Link& link, int runs, int blocks, int reads, bool haveStrace, bool havePymodbus)
{
    std::printf("\n== Back-to-back FC03 reads of 125 registers over %s (%s) ==\n", link.name,
        link.tcp ? ("127.0.0.1:" + std::to_string(device.port)).c_str() : device.path.c_str());
    std::printf("%d runs; each %d blocks of %d reads per client, the clients taking turns.\n"
                "Latency per transaction in us: median of the block medians / median of the "
                "block p99s.\n",
        runs, blocks, reads);

    // Start-up of a kalvenor-cli process (one read), to take out of its CPU per transaction.
    std::vector<double> startupCpu;
    std::vector<double> startupWall;
    for (int i = 0; i < 5; ++i) {
        Block one = cliBlock(link, 1);
        startupCpu.push_back(one.cpuS);
        startupWall.push_back(one.wallS);
    }
    const double cliStartCpu = median(startupCpu);
    if (link.tcp)
        cliStartupCpuS = cliStartCpu;

    modbus_t* ctx = libmodbusConnect(link);
    {
        Block warm = libmodbusBlock(ctx, 50);
        (void)warm;
    }
    std::vector<double> cliMeds, cliP99s, libMeds, libP99s, engMeds, engP99s, cliFirst;
    int cliErrors = 0;
    int libErrors = 0;
    int engErrors = 0;
    std::printf("%-5s %24s %24s %24s %10s\n", "run", "kalvenor-cli med / p99",
        "libmodbus med / p99", "engine med / p99", "cli vs lib");
    for (int r = 0; r < runs; ++r) {
        std::vector<Block> cliBlocks;
        std::vector<Block> libBlocks;
        std::vector<Block> engBlocks;
        for (int k = 0; k < blocks; ++k) {
            for (int turn = 0; turn < 3; ++turn) {
                switch ((turn + k) % 3) {
                case 0:
                    cliBlocks.push_back(
                        withPtyLetGo(ctx, link, [&] { return cliBlock(link, reads); }));
                    cliErrors += cliBlocks.back().errors;
                    cliFirst.push_back(cliBlocks.back().firstUs);
                    break;
                case 1:
                    libBlocks.push_back(libmodbusBlock(ctx, reads));
                    libErrors += libBlocks.back().errors;
                    break;
                default:
                    engBlocks.push_back(engineBlock(link, reads));
                    engErrors += engBlocks.back().errors;
                    break;
                }
            }
        }
        const RunFigures c = summarise(cliBlocks);
        const RunFigures l = summarise(libBlocks);
        const RunFigures e = summarise(engBlocks);
        cliMeds.push_back(c.med);
        cliP99s.push_back(c.p99);
        libMeds.push_back(l.med);
        libP99s.push_back(l.p99);
        engMeds.push_back(e.med);
        engP99s.push_back(e.p99);
        std::printf("%-5d %11.1f / %10.1f %11.1f / %10.1f %11.1f / %10.1f %10s\n", r + 1, c.med,
            c.p99, l.med, l.p99, e.med, e.p99,
            c.med <= l.med && c.p99 <= l.p99 ? "<= both" : "not both");
        std::fflush(stdout);
    }

    auto spread = [](const std::vector<double>& v) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.1f (%.1f..%.1f)", median(v),
            *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
        return std::string(buf);
    };
    int metRuns = 0;
    for (int r = 0; r < runs; ++r)
        metRuns += cliMeds[static_cast<std::size_t>(r)] <= libMeds[static_cast<std::size_t>(r)]
            && cliP99s[static_cast<std::size_t>(r)] <= libP99s[static_cast<std::size_t>(r)];
    std::printf("over the runs, median (min..max):\n");
    std::printf("  kalvenor-cli  latency median %s us, p99 %s us, errors %d; the first read of "
                "each process (connection, cold caches; left out above) %.1f us median\n",
        spread(cliMeds).c_str(), spread(cliP99s).c_str(), cliErrors, median(cliFirst));
    std::printf("  libmodbus     latency median %s us, p99 %s us, errors %d\n",
        spread(libMeds).c_str(), spread(libP99s).c_str(), libErrors);
    std::printf("  engine        latency median %s us, p99 %s us, errors %d (Kalvenor's "
                "ModbusClient in this process, as libmodbus; no command line around it)\n",
        spread(engMeds).c_str(), spread(engP99s).c_str(), engErrors);
    std::printf("  goal kalvenor-cli <= libmodbus at median and p99: met in %d of %d runs\n",
        metRuns, runs);
    std::printf("  kalvenor-cli process start-up with one read: %.2f ms wall, %.2f ms CPU "
                "(median of 5)\n",
        median(startupWall) * 1e3, cliStartCpu * 1e3);

    // Processor time per transaction over long runs: kalvenor-cli less its start-up (a run of
    // one read), libmodbus in this process.
    {
        const int n = 5000;
        std::vector<double> cliCpu;
        std::vector<double> libCpu;
        std::vector<double> engCpu;
        for (int r = 0; r < 4; ++r) {
            Outcome o = withPtyLetGo(ctx, link, [&] { return run(cliReadArgs(link, n), "cpu"); });
            if (o.status != 0)
                std::fprintf(stderr, "kalvenor-cli exit %d in the CPU run: %s\n", o.status,
                    o.err.substr(0, 300).c_str());
            cliCpu.push_back((o.cpuS - cliStartCpu) * 1e6 / (n - 1));
            // Each goes first in every other run: in a fixed order the kernel's share of a
            // loopback round trip followed the order more than the client.
            const auto timeLib = [&] { libCpu.push_back(libmodbusBlock(ctx, n).cpuS * 1e6 / n); };
            const auto timeEngine
                = [&] { engCpu.push_back(engineBlock(link, n).cpuS * 1e6 / n); };
            if (r % 2 == 0) {
                timeLib();
                timeEngine();
            } else {
                timeEngine();
                timeLib();
            }
        }
        std::printf("  CPU per transaction, runs of %d reads, 4 each, median (min..max): "
                    "kalvenor-cli %s us (start-up taken out), libmodbus %s us, engine %s us\n",
            n, spread(cliCpu).c_str(), spread(libCpu).c_str(), spread(engCpu).c_str());
    }
    modbus_close(ctx);
    modbus_free(ctx);

    if (haveStrace) {
        const int n = 200;
        double cliTotal = 0;
        double libTotal = 0;
        const std::string cliCalls = perTransaction(
            straceCounts(cliReadArgs(link, n)), straceCounts(cliReadArgs(link, 1)), n, cliTotal);
        auto loop = [&](int count) {
            return std::vector<std::string> {selfPath, "--libmodbus-loop", link.tcp ? "tcp" : "rtu",
                std::to_string(device.port), device.path, std::to_string(count)};
        };
        const std::string libCalls
            = perTransaction(straceCounts(loop(n)), straceCounts(loop(1)), n, libTotal);
        std::printf("  system calls per transaction (strace -c -f, %d reads less 1):\n", n);
        std::printf("    kalvenor-cli %.2f: %s\n", cliTotal, cliCalls.c_str());
        std::printf("    libmodbus    %.2f: %s\n", libTotal, libCalls.c_str());
    } else {
        std::printf("  system calls: strace is not installed, not counted\n");
    }

    // References: pymodbus's client and mbpoll, one process each.
    if (havePymodbus) {
        std::vector<std::string> a {"/usr/bin/python3", PYMODBUS_CLIENT};
        if (link.tcp) {
            a.insert(a.end(), {"tcp", "127.0.0.1", std::to_string(device.port)});
        } else {
            a.insert(a.end(), {"rtu", device.path});
        }
        a.push_back(std::to_string(reads * 2));
        Outcome o = run(a, "pymodbus");
        std::istringstream in(o.out);
        std::string word;
        double cpu = 0;
        int errors = 0;
        in >> word >> cpu >> word >> errors;
        std::vector<double> lat;
        for (double v; in >> v;)
            lat.push_back(v);
        if (o.status == 0 && !lat.empty()) {
            std::printf("  reference pymodbus client (%zu reads, one process): latency median "
                        "%.1f us, p99 %.1f us, CPU %.1f us/transaction, errors %d\n",
                lat.size(), median(lat), percentile(lat, 99), cpu * 1e6 / lat.size(), errors);
        } else {
            std::printf("  reference pymodbus client: failed (exit %d): %s\n", o.status,
                o.err.substr(0, 200).c_str());
        }
    }
    std::vector<double> mbpollWall;
    std::vector<double> mbpollCpu;
    int mbpollFailed = 0;
    for (int i = 0; i < 10; ++i) {
        std::vector<std::string> a {"mbpoll", "-m", link.tcp ? "tcp" : "rtu", "-a", "1", "-0", "-r",
            "0", "-c", "125", "-1", "-o", "1"};
        if (link.tcp)
            a.insert(a.end(), {"-p", std::to_string(device.port), "127.0.0.1"});
        else
            a.insert(a.end(), {"-b", "115200", "-P", "none", device.path});
        Outcome o = run(a, "mbpoll");
        if (o.status != 0)
            ++mbpollFailed;
        mbpollWall.push_back(o.wallS);
        mbpollCpu.push_back(o.cpuS);
    }
    std::printf("  reference mbpoll (no back-to-back mode: one process per read, -1): %.2f ms "
                "wall, %.2f ms CPU per read (median of 10, %d failed); kalvenor-cli the same "
                "way: %.2f ms wall, %.2f ms CPU\n",
        median(mbpollWall) * 1e3, median(mbpollCpu) * 1e3, mbpollFailed, median(startupWall) * 1e3,
        cliStartCpu * 1e3);
}

// How stamps (us) keep to the grid first + n * interval. kalvenor-cli skips a slot that a poll
// overran rather than making up for it with a burst, so each poll is held against the slot
// nearest to it; the skipped slots are counted, and "poll k against slot k" is shown as well,
// which is what a program that drifts (mbpoll sleeps after each poll) loses.
void cadenceFigures(
    const char* who, const std::vector<double>& stamps, double intervalUs, const char* resolution)
{
    if (stamps.size() < 2) {
        std::printf("  %-28s too few polls (%zu)\n", who, stamps.size());
        return;
    }
    std::vector<double> dev;
    std::vector<double> gaps;
    for (std::size_t k = 0; k < stamps.size(); ++k) {
        const double since = stamps[k] - stamps[0];
        dev.push_back(std::fabs(since - std::round(since / intervalUs) * intervalUs));
        if (k > 0)
            gaps.push_back(std::fabs(stamps[k] - stamps[k - 1] - intervalUs));
    }
    const double span = stamps.back() - stamps[0];
    const double lastFromSlot = span - std::round(span / intervalUs) * intervalUs;
    const double lastFromK = span - static_cast<double>(stamps.size() - 1) * intervalUs;
    const long skipped = std::lround(span / intervalUs) - static_cast<long>(stamps.size() - 1);
    std::printf("  %-28s %zu polls; last poll %+.3f ms from its slot; from the schedule median "
                "%.3f ms, p99 %.3f ms, max %.3f ms; interval error p99 %.3f ms; slots skipped "
                "%ld; poll k against slot k at the end %+.3f ms (%s)\n",
        who, stamps.size(), lastFromSlot / 1e3, median(dev) / 1e3, percentile(dev, 99) / 1e3,
        *std::max_element(dev.begin(), dev.end()) / 1e3, percentile(gaps, 99) / 1e3, skipped,
        lastFromK / 1e3, resolution);
}

// kalvenor-cli and mbpoll poll at the same time, each through a relay of its own, so that both
// meet the same load from elsewhere on the machine.
void cadence(int polls)
{
    std::printf("\n== Polling cadence: FC03 125 registers over TCP, -i 100 -c %d; mbpoll -l 100 "
                "alongside ==\n",
        polls);
    StampingRelay relay(device.port);
    StampingRelay mbpollRelay(device.port);
    const auto started = steady_clock::now();
    pid_t mbpoll = spawn({"mbpoll", "-m", "tcp", "-p", std::to_string(mbpollRelay.port()), "-a",
                             "1", "-0", "-r", "0", "-c", "125", "-l", "100", "127.0.0.1"},
        "mbpoll-cadence");
    std::vector<std::string> a {cliPath, "read", "holding", "--tcp",
        "127.0.0.1:" + std::to_string(relay.port()), "-u", "1", "-a", "0", "-n", "125", "-i", "100",
        "-c", std::to_string(polls), "-f", "jsonl"};
    Outcome o = run(a, "cadence");
    // mbpoll polls until stopped: once its relay has seen as many requests.
    while (mbpollRelay.count() < static_cast<std::size_t>(polls)
        && steady_clock::now() - started < seconds(polls / 5 + 30))
        std::this_thread::sleep_for(milliseconds(20));
    if (mbpoll > 0)
        ::kill(mbpoll, SIGTERM);
    Outcome m = finish(mbpoll, "mbpoll-cadence", started);

    std::vector<double> wire = relay.stamps();
    std::vector<double> json;
    for (const std::string& t : jsonStrings(o.out, "time"))
        json.push_back(isoMicros(t));
    std::printf("  kalvenor-cli exit %d, %.1f s wall, CPU %.3f ms in all: %.1f us per poll, "
                "%.1f us without the start-up (%.2f ms); %.4f %% of the run\n",
        o.status, o.wallS, o.cpuS * 1e3, o.cpuS * 1e6 / polls,
        (o.cpuS - cliStartupCpuS) * 1e6 / polls, cliStartupCpuS * 1e3, o.cpuS / o.wallS * 100);
    cadenceFigures("kalvenor-cli, on the wire", wire, 100000, "relay stamps, us");
    cadenceFigures("kalvenor-cli, JSON time", json, 100000, "time stamps, ms");
    std::vector<double> mb = mbpollRelay.stamps();
    if (mb.size() > static_cast<std::size_t>(polls))
        mb.resize(static_cast<std::size_t>(polls));
    std::printf("  reference mbpoll -l 100: CPU %.3f ms over %.1f s = %.1f us per poll\n",
        m.cpuS * 1e3, m.wallS,
        m.cpuS * 1e6 / static_cast<double>(std::max<std::size_t>(mb.size(), 1)));
    cadenceFigures("mbpoll -l 100, on the wire", mb, 100000, "relay stamps, us");
}

void scan()
{
    std::printf("\n== Scan 1..247 on the pty, slaves 1, 2 and 3 present ==\n");
    for (const char* timeout : {"", "20"}) {
        std::vector<std::string> all {cliPath, "scan", "--rtu", device.path, "--baud", "115200"};
        if (*timeout) {
            all.push_back("--timeout");
            all.push_back(timeout);
        }
        std::vector<std::string> found = all;
        found.insert(found.end(), {"-u", "1-3"});
        Outcome f = run(found, "scan-found");
        Outcome o = run(all, "scan-all");
        // The time-out per id as the program names it on stderr ("..., 52 ms an id").
        double perIdMs = std::atof(timeout);
        const std::size_t at = o.err.find(" ms an id");
        if (at != std::string::npos)
            perIdMs = std::atof(o.err.c_str() + o.err.rfind(' ', at - 1) + 1);
        std::printf("  scan%s: exit %d, %.3f s for 1..247; the three found ones alone (-u 1-3) "
                    "%.3f s\n",
            *timeout ? (std::string(" --timeout ") + timeout).c_str() : " (derived time-out)",
            o.status, o.wallS, f.wallS);
        const double expected = 244 * perIdMs / 1e3 + f.wallS;
        std::printf("    expected 244 x %.0f ms + %.3f s = %.3f s; measured %.3f s, %+.3f s "
                    "(%+.2f ms per silent id)\n",
            perIdMs, f.wallS, expected, o.wallS, o.wallS - expected,
            (o.wallS - expected) * 1e3 / 244);
        std::printf("    found:\n%s", o.out.substr(0, 600).c_str());
        if (o.out.empty() || o.out.back() != '\n')
            std::printf("\n");
    }
    std::printf("  reference: neither mbpoll nor pymodbus's client has a scan\n");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::string(argv[1]) == "--libmodbus-loop")
        return libmodbusLoopMain(argv[2], std::atoi(argv[3]), argv[4], std::atoi(argv[5]));

    cliPath = KALVENOR_CLI;
    int runs = 5;
    int blocks = 10;
    int reads = 200;
    bool doCadence = true;
    bool doScan = true;
    bool doBackToBack = true;
    int polls = 600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--cli")
            cliPath = next();
        else if (a == "--runs")
            runs = std::max(1, std::atoi(next().c_str()));
        else if (a == "--blocks")
            blocks = std::max(1, std::atoi(next().c_str()));
        else if (a == "--reads")
            reads = std::max(2, std::atoi(next().c_str()));
        else if (a == "--polls")
            polls = std::max(2, std::atoi(next().c_str()));
        else if (a == "--skip-cadence")
            doCadence = false;
        else if (a == "--skip-scan")
            doScan = false;
        else if (a == "--skip-back-to-back")
            doBackToBack = false;
        else {
            std::fprintf(stderr,
                "usage: %s [--cli PATH] [--runs R] [--blocks K] [--reads B] [--polls N] "
                "[--skip-cadence] [--skip-scan] [--skip-back-to-back]\n",
                argv[0]);
            return 2;
        }
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) > 0)
        selfPath = self;
    char dir[] = "/tmp/kalvenor-bench-cli.XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    tempDir = dir;
    std::signal(SIGPIPE, SIG_IGN);

    device = startDeviceProcess();
    double load[3] = {};
    (void)::getloadavg(load, 3);
    const std::time_t now = std::time(nullptr);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", std::localtime(&now));
    std::printf("kalvenor-cli benchmark, %s; %ld processors, load average %.2f %.2f %.2f\n", when,
        ::sysconf(_SC_NPROCESSORS_ONLN), load[0], load[1], load[2]);
    std::printf("kalvenor-cli: %s\ndemo device in child process %d: TCP 127.0.0.1:%d, RTU %s\n",
        cliPath.c_str(), static_cast<int>(device.pid), device.port, device.path.c_str());
    if (::access(cliPath.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "no kalvenor-cli at %s (build it, or give --cli)\n", cliPath.c_str());
        return 1;
    }
    const bool haveStrace = haveProgram("strace");
    const bool havePymodbus
        = run({"/usr/bin/python3", "-c", "import pymodbus.client"}, "probe").status == 0;
    std::fflush(stdout);

    for (const Link& link : {Link {"TCP", true}, Link {"RTU", false}}) {
        if (!doBackToBack)
            break;
        backToBack(link, runs, blocks, reads, haveStrace, havePymodbus);
        std::fflush(stdout);
    }
    if (doCadence)
        cadence(polls);
    std::fflush(stdout);
    if (doScan)
        scan();

    stopDeviceProcess(device);
    std::error_code ignored;
    std::filesystem::remove_all(tempDir, ignored);
    return 0;
}
