// kalvenor-acquire: polls the devices of a plan around the clock and writes their samples as
// JSON Lines. Runs in the foreground under a service manager: the log goes to stderr with
// journal level prefixes, SIGHUP reloads the plan, SIGTERM and SIGINT stop cleanly.

#include "acquire/check.h"
#include "acquire/control.h"
#include "acquire/json_lines.h"
#include "acquire/log.h"
#include "acquire/plan_reader.h"
#include "acquire/record_stream.h"
#include "acquire/runtime.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <malloc.h>
#include <memory>
#include <sstream>

namespace {

using namespace kalvenor::acquire;

constexpr int ExitOk = 0;
constexpr int ExitFatal = 1;
constexpr int ExitUsage = 2;

// The plan, if it passes the same check as --check; otherwise every reason is logged.
std::shared_ptr<const Plan> loadPlan(const std::string& path, Logger& log)
{
    std::ostringstream report;
    std::ostringstream errors;
    if (runCheck(path, report, errors) != 0) {
        std::istringstream lines(errors.str());
        for (std::string line; std::getline(lines, line);)
            log.error(line);
        return nullptr;
    }
    PlanReadResult result = readPlanFile(path);
    if (!result.ok()) {
        for (const PlanError& error : result.errors)
            log.error(formatPlanError(error));
        return nullptr;
    }
    return std::make_shared<const Plan>(std::move(result.plan));
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app {"kalvenor-acquire: polls Modbus devices by a plan and writes samples as JSON Lines"};
    app.set_version_flag("--version", std::string("kalvenor-acquire ") + KALVENOR_VERSION);
    std::string planPath;
    std::string outputPath;
    std::string controlPath;
    std::string levelText = "info";
    bool check = false;
    std::size_t queue = 10000;
    app.add_flag("--check", check, "Check the plan and print the requests it makes; open nothing");
    app.add_option("PLAN", planPath, "The plan file (TOML)")->required();
    app.add_option("-o,--output", outputPath, "Append JSON Lines to FILE instead of standard output")
        ->type_name("FILE");
    app.add_option("--control", controlPath,
           "Read write commands, one JSON object a line, from FILE (a FIFO; - for standard input)")
        ->type_name("FILE");
    app.add_option("--log-level", levelText, "error, warning, info (default) or debug")
        ->type_name("LEVEL")
        ->check([](const std::string& text) {
            return parseLogLevel(text) ? std::string() : "not a log level: " + text;
        });
    app.add_option("--queue", queue,
           "Records held for a slow output before they are dropped (default 10000)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t {1}, std::size_t {10000000}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? ExitOk : ExitUsage;
    }
    if (check)
        return runCheck(planPath, std::cout, std::cerr);

    // A thread per line, mostly asleep: a couple of malloc arenas serve them all, where one per
    // thread would reserve 64 MiB of address space each and keep freed memory apart.
    mallopt(M_ARENA_MAX, 2);

    Logger log(std::cerr, *parseLogLevel(levelText));

    // Signals are taken by this thread alone, with sigtimedwait; every thread started below
    // inherits the mask. A reader that goes away is a write error, not a silent death.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::shared_ptr<const Plan> plan = loadPlan(planPath, log);
    if (!plan) {
        log.error(planPath + ": not started, the plan has errors");
        return ExitUsage;
    }

    JsonLinesOutput output;
    if (!outputPath.empty() && outputPath != "-") {
        std::string why;
        if (!output.openFile(outputPath, why)) {
            log.error("output: " + why);
            return ExitFatal;
        }
    }
    RecordStream stream(queue);
    StreamPump pump(stream, {&output});
    pump.start();
    Runtime runtime(stream, log);

    ControlInput control(runtime, stream, log);
    if (!controlPath.empty()) {
        std::string why;
        if (!control.open(controlPath, why)) {
            log.error("control: " + why);
            return ExitUsage;
        }
    }
    log.info(std::string("kalvenor-acquire ") + KALVENOR_VERSION + " started: plan " + planPath
        + ", output " + (outputPath.empty() ? "standard output" : outputPath));
    runtime.start(plan);
    control.start();

    int exitCode = ExitOk;
    std::uint64_t droppedReported = 0;
    for (;;) {
        const timespec wait {0, 500 * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT) {
            log.info(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
            break;
        }
        if (sig == SIGHUP) {
            log.info("SIGHUP: reloading " + planPath);
            if (std::shared_ptr<const Plan> next = loadPlan(planPath, log)) {
                runtime.start(next);
                log.info("reloaded " + planPath);
            } else {
                log.error("reload refused: " + planPath + " has errors; the running plan goes on");
            }
            output.requestReopen();
        }
        if (output.failed()) {
            log.error(output.error() + "; stopping");
            exitCode = ExitFatal;
            break;
        }
        if (const std::uint64_t dropped = stream.dropped(); dropped > droppedReported) {
            log.warning("output behind: " + std::to_string(dropped - droppedReported)
                + " records dropped (" + std::to_string(dropped) + " in all)");
            droppedReported = dropped;
        }
    }

    control.stop();
    runtime.stop();
    pump.finish();
    for (const std::string& line : runtime.summary())
        log.info("summary: " + line);
    log.info("summary: records " + std::to_string(stream.published()) + ", dropped "
        + std::to_string(stream.dropped()) + ", most waiting at once "
        + std::to_string(stream.highWater()));
    if (exitCode == ExitOk && output.failed()) {
        log.error(output.error());
        exitCode = ExitFatal;
    }
    return exitCode;
}
