// kalvenor-acquire: polls the devices of a plan around the clock and writes their samples as
// JSON Lines. Runs in the foreground under a service manager: the log goes to stderr with
// journal level prefixes, SIGHUP reloads the plan, SIGTERM and SIGINT stop cleanly.

#include "acquire/check.h"
#include "acquire/control.h"
#include "acquire/influx_output.h"
#include "acquire/json_lines.h"
#include "acquire/log.h"
#include "acquire/mqtt_output.h"
#include "acquire/plan_reader.h"
#include "acquire/prometheus_output.h"
#include "acquire/record_stream.h"
#include "acquire/runtime.h"
#include "acquire/spool.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <memory>

namespace {

using namespace kalvenor::acquire;

// Exit codes. 0 is a clean stop. 1 is a failure to open or keep an output, spool or listener. 2 is
// a bad command line, plan, secret, InfluxDB setting or control input.
constexpr int ExitOk = 0;
constexpr int ExitFatal = 1;
constexpr int ExitUsage = 2;

// The plan as --check reads it: the checks are the reader's, so one read both judges the file
// and yields what runs, with no second read that could see a file changed in between.
std::shared_ptr<const Plan> loadPlan(const std::string& path, Logger& log)
{
    // Each error the reader returns is logged on its own line, so one failed start or reload
    // reports all of them together.
    PlanReadResult result = readPlanFile(path);
    if (!result.ok()) {
        for (const PlanError& error : result.errors)
            log.error(formatPlanError(error));
        return nullptr;
    }
    // Held as a shared const plan so the runtime, the MQTT output and a later reload can each keep
    // it. A plan replaced on SIGHUP lives on until its last holder lets go.
    return std::make_shared<const Plan>(std::move(result.plan));
}

// The spool's file: the plan's [spool] path, else the service's state directory (systemd's
// StateDirectory=), else beside the plan.
std::string spoolPath(const Plan& plan)
{
    // A path given in the plan is used exactly as written, relative paths included.
    if (!plan.outputs.spool.path.empty())
        return plan.outputs.spool.path;
    const std::filesystem::path planFile(plan.file);
    // The spool is named after the plan file's stem: /etc/x/site.toml gives site.spool.
    const std::string name = planFile.stem().string() + ".spool";
    if (const char* state = std::getenv("STATE_DIRECTORY"); state && *state) {
        // Several directories may be listed, separated by colons; the first is ours.
        const std::string first = std::string(state).substr(0, std::string(state).find(':'));
        return (std::filesystem::path(first) / name).string();
    }
    // For a plan given as a bare file name, parent_path is empty and the spool lands in the
    // working directory.
    return (planFile.parent_path() / name).string();
}

// Converts the plan's megabytes to bytes and hours to milliseconds: maxMb 100 gives 104857600
// bytes and maxAgeH 24 gives 86400000 ms.
SpoolLimits spoolLimits(const SpoolPlan& plan)
{
    return {static_cast<std::int64_t>(plan.maxMb * 1024 * 1024),
        static_cast<std::int64_t>(plan.maxAgeH * 3600 * 1000)};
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
    std::size_t queue = 0; // 0: sized from the plan
    app.add_flag("--check", check, "Check the plan and print the requests it makes; open nothing");
    app.add_option("PLAN", planPath, "The plan file (TOML)")->required();
    app.add_option("-o,--output", outputPath,
           "Append JSON Lines to FILE instead of standard output; none for no JSON Lines")
        ->type_name("FILE");
    app.add_option("--control", controlPath,
           "Read write commands, one JSON object a line, from FILE (a FIFO; - for standard input)")
        ->type_name("FILE");
    app.add_option("--log-level", levelText, "error, warning, info (default) or debug")
        ->type_name("LEVEL")
        ->check([](const std::string& text) {
            // An empty string accepts the text and anything else is the error shown. Because of
            // this check, the later dereference of parseLogLevel's result always finds a level.
            return parseLogLevel(text) ? std::string() : "not a log level: " + text;
        });
    app.add_option("--queue", queue,
           "Records held for a slow output before they are dropped (default: two seconds of the "
           "plan's samples, at least 10000 and at most 100000)")
        ->type_name("N")
        ->check(CLI::Range(std::size_t {1}, std::size_t {10000000}));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. --help and --version return 0
        // and end with ExitOk; a real parse error ends with ExitUsage.
        return app.exit(e) == 0 ? ExitOk : ExitUsage;
    }
    // This returns before the signal mask is set and before any output, spool, listener or thread
    // is made.
    if (check)
        return runCheck(planPath, std::cout, std::cerr);

    // A thread per line, mostly asleep: a couple of malloc arenas serve them all, where one per
    // thread would reserve 64 MiB of address space each and keep freed memory apart.
    mallopt(M_ARENA_MAX, 2);

    Logger log(std::cerr, *parseLogLevel(levelText));

    // Signals are taken by this thread alone, with sigtimedwait; every thread started below
    // inherits the mask. A reader that goes away is a write error, not a silent death.
    sigset_t signals;
    // The mask must be in place before the first thread starts. A thread created earlier would
    // keep these signals unblocked and could receive them itself, with their default action.
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The plan is read after the mask is set. A SIGHUP or SIGTERM that arrives during the read
    // stays pending and is taken by the first sigtimedwait below.
    std::shared_ptr<const Plan> plan = loadPlan(planPath, log);
    if (!plan) {
        log.error(planPath + ": not started, the plan has errors");
        return ExitUsage;
    }

    JsonLinesOutput output;
    // "none" turns JSON Lines off. An empty path or "-" opens no file, and the start message then
    // reports standard output.
    const bool jsonLines = outputPath != "none";
    if (jsonLines && !outputPath.empty() && outputPath != "-") {
        std::string why;
        if (!output.openFile(outputPath, why)) {
            log.error("output: " + why);
            return ExitFatal;
        }
    }
    // The outputs that must not lose samples share one spool. Its settings, and the [mqtt]
    // table, are read at start only: a reload changes what is polled, not where it goes.
    std::unique_ptr<Spool> spool;
    std::unique_ptr<MqttOutput> mqtt;
    if (plan->outputs.mqtt) {
        // The spool is opened before the secret is read, so a spool that cannot be opened ends
        // with ExitFatal even when the password is also missing.
        const std::string path = spoolPath(*plan);
        std::string why;
        spool = Spool::open(path, spoolLimits(plan->outputs.spool), why, &log);
        if (!spool) {
            log.error(why);
            return ExitFatal;
        }
        const MqttPlan& settings = *plan->outputs.mqtt;
        std::string password;
        if (!readSecret(settings.passwordFile, settings.passwordEnv, password, why)) {
            log.error("mqtt: " + why);
            return ExitUsage;
        }
        mqtt = std::make_unique<MqttOutput>(settings, std::move(password), *spool, log);
        // The plan is given before start, so the first connection already has points to announce
        // and topics to publish on.
        mqtt->setPlan(plan);
        log.info("mqtt: " + settings.url + ", client id " + mqtt->clientId() + ", QoS "
            + std::to_string(settings.qos) + "; spool " + path + " ("
            + std::to_string(spool->depth(MqttOutput::Channel)) + " samples waiting)");
    }
    // InfluxDB: line protocol to a file, or to a server through the spool.
    std::unique_ptr<InfluxFileOutput> influxFile;
    std::unique_ptr<InfluxHttpOutput> influx;
    if (plan->outputs.influx) {
        const InfluxPlan& settings = *plan->outputs.influx;
        const InfluxValues values = settings.typedValues ? InfluxValues::Typed : InfluxValues::Float;
        std::string why;
        if (!settings.file.empty()) {
            // Line protocol and JSON Lines on the same standard output would interleave two
            // formats in one stream, so that combination is refused at start.
            if (settings.file == "-" && jsonLines && (outputPath.empty() || outputPath == "-")) {
                log.error("influxdb: file = \"-\" and JSON Lines both on standard output: give "
                          "--output FILE or --output none");
                return ExitUsage;
            }
            influxFile = std::make_unique<InfluxFileOutput>(settings.measurement, values);
            if (!influxFile->open(settings.file, why)) {
                log.error("influxdb: " + why);
                return ExitFatal;
            }
            log.info("influxdb: line protocol to "
                + (settings.file == "-" ? std::string("standard output") : settings.file));
        } else {
            InfluxSettings http;
            http.url = settings.url;
            http.database = settings.database;
            http.username = settings.username;
            http.measurement = settings.measurement;
            http.values = values;
            http.batchSize = static_cast<std::size_t>(settings.batchSize);
            http.batchMs = settings.batchMs;
            http.timeoutMs = settings.timeoutMs;
            if (!readSecret(settings.passwordFile, settings.passwordEnv, http.password, why)) {
                log.error("influxdb: " + why);
                return ExitUsage;
            }
            if (!InfluxHttpOutput::validate(http, why)) {
                log.error("influxdb: " + why);
                return ExitUsage;
            }
            // MQTT and HTTP InfluxDB share one spool, each reading its own channel. The spool is
            // opened here only when the MQTT step did not open it.
            if (!spool) {
                spool = Spool::open(spoolPath(*plan), spoolLimits(plan->outputs.spool), why, &log);
                if (!spool) {
                    log.error(why);
                    return ExitFatal;
                }
            }
            influx = std::make_unique<InfluxHttpOutput>(std::move(http), *spool, log);
            log.info("influxdb: spool " + spool->path() + " ("
                + std::to_string(spool->depth(InfluxHttpOutput::Channel)) + " samples waiting)");
        }
    }
    // Prometheus: read at every scrape, fed by the stream and by every line's transactions.
    std::unique_ptr<PrometheusOutput> prometheus;
    if (plan->outputs.prometheus) {
        prometheus = std::make_unique<PrometheusOutput>(log);
        prometheus->setPlan(*plan);
        // The page is given only the channels of the outputs that were made, so it reports spool
        // depth just for channels in use.
        std::vector<std::string> channels;
        if (mqtt)
            channels.emplace_back(MqttOutput::Channel);
        if (influx) {
            channels.emplace_back(InfluxHttpOutput::Channel);
            prometheus->setInflux(&influx->stats());
        }
        prometheus->setSpool(spool.get(), std::move(channels));
    }

    // Only the enabled outputs are listed. With --output none and no other output, the pump has no
    // consumers.
    std::vector<RecordConsumer*> consumers;
    if (jsonLines)
        consumers.push_back(&output);
    if (mqtt)
        consumers.push_back(mqtt.get());
    if (influxFile)
        consumers.push_back(influxFile.get());
    if (influx)
        consumers.push_back(influx.get());
    if (prometheus)
        consumers.push_back(prometheus.get());

    // Remembered so that a reload resizes the queue only when --queue was not given on the command
    // line.
    const bool queueFromPlan = queue == 0;
    RecordStream stream(queueFromPlan ? defaultQueueCapacity(*plan) : queue);
    StreamPump pump(stream, consumers);
    // The pump is started before the runtime is made and started, so the stream has a reader
    // before the first record is published.
    pump.start();
    RuntimeOptions runtimeOptions;
    runtimeOptions.observer = prometheus.get();
    Runtime runtime(stream, log, runtimeOptions);
    if (influx)
        influx->start();
    // The page reads the stream: it stops serving before the stream goes, however main ends.
    struct StopServing
    {
        PrometheusOutput* page;
        ~StopServing()
        {
            if (page)
                page->stop();
        }
    } stopServing {prometheus.get()};
    if (prometheus) {
        // The stream is set before start, so the first scrape already reads it.
        prometheus->setStream(&stream);
        std::string why;
        if (!prometheus->start(plan->outputs.prometheus->listen, why)) {
            log.error("prometheus: " + why);
            return ExitFatal;
        }
    }
    if (mqtt) {
        // The writer is set before start, so a /set command that arrives on the first connection
        // already reaches the runtime. The result comes back through the callback.
        mqtt->setWriter([&runtime](WriteRequest request, WriteCallback done) {
            runtime.submitWrite(std::move(request), std::move(done));
        });
        mqtt->start();
    }

    ControlInput control(runtime, stream, log);
    if (!controlPath.empty()) {
        std::string why;
        if (!control.open(controlPath, why)) {
            log.error("control: " + why);
            return ExitUsage;
        }
    }
    log.info(std::string("kalvenor-acquire ") + KALVENOR_VERSION + " started: plan " + planPath
        + ", output " + (!jsonLines ? "none" : outputPath.empty() ? "standard output" : outputPath));
    // The runtime starts only after every output and the control input are ready, so no record is
    // produced before its consumers exist. The control input starts after it, so commands find
    // lines running.
    runtime.start(plan);
    control.start();

    int exitCode = ExitOk;
    std::uint64_t droppedReported = 0;
    for (;;) {
        // Waits at most half a second. Output failures and drops below are therefore checked twice
        // a second even when no signal comes; on a timeout sigtimedwait returns -1, which matches
        // no branch.
        const timespec wait {0, 500 * 1000 * 1000};
        const int sig = sigtimedwait(&signals, nullptr, &wait);
        if (sig == SIGTERM || sig == SIGINT) {
            log.info(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
            break;
        }
        if (sig == SIGHUP) {
            log.info("SIGHUP: reloading " + planPath);
            if (std::shared_ptr<const Plan> next = loadPlan(planPath, log)) {
                // Before the new lines run: what they report is known to the page at once.
                if (prometheus)
                    prometheus->setPlan(*next);
                // Resized before the new lines start, so the capacity already fits their rate.
                if (queueFromPlan)
                    stream.setCapacity(defaultQueueCapacity(*next));
                runtime.start(next);
                // setPlan marks the plan as changed. On its next round the MQTT thread then
                // resubscribes /set topics, withdraws configurations the new plan dropped, and
                // announces again.
                if (mqtt)
                    mqtt->setPlan(next);
                log.info("reloaded " + planPath);
            } else {
                log.error("reload refused: " + planPath + " has errors; the running plan goes on");
            }
            // Reopening is requested on every SIGHUP, even when the reload was refused, so output
            // files can be rotated whatever the state of the plan.
            output.requestReopen();
            if (influxFile)
                influxFile->requestReopen();
        }
        if (output.failed()) {
            log.error(output.error() + "; stopping");
            exitCode = ExitFatal;
            break;
        }
        if (influxFile && influxFile->failed()) {
            log.error(influxFile->error() + "; stopping");
            exitCode = ExitFatal;
            break;
        }
        // dropped is a running total, and only the increase since the last warning is reported.
        // For example, 120 and then 150 logs "30 records dropped (150 in all)"; no warning is
        // logged while nothing new is lost.
        if (const std::uint64_t dropped = stream.dropped(); dropped > droppedReported) {
            log.warning("output behind: " + std::to_string(dropped - droppedReported)
                + " records dropped (" + std::to_string(dropped) + " in all)");
            droppedReported = dropped;
        }
    }

    // Shutdown order: the control input stops first so no new writes are submitted, then the
    // runtime so no new records are published, then the pump is finished. Only then are the
    // network outputs stopped, so records already published can still reach them.
    control.stop();
    runtime.stop();
    pump.finish();
    if (mqtt) {
        mqtt->stop();
        const MqttStats m = mqtt->stats();
        log.info("summary: mqtt samples spooled " + std::to_string(m.enqueued) + ", published "
            + std::to_string(m.published) + ", confirmed " + std::to_string(m.confirmed)
            + ", lost to spool errors " + std::to_string(m.spoolFailures) + ", connections "
            + std::to_string(m.connects) + ", set commands " + std::to_string(m.setCommands)
            + "; " + std::to_string(spool->depth(MqttOutput::Channel)) + " left in the spool, "
            + std::to_string(spool->dropped(MqttOutput::Channel)) + " dropped by its limits");
    }
    if (influx) {
        influx->stop();
        const InfluxStats& i = influx->stats();
        log.info("summary: influx samples written " + std::to_string(i.written.load())
            + ", rejected " + std::to_string(i.rejected.load()) + ", failed attempts "
            + std::to_string(i.failedPosts.load()) + ", lost to spool errors "
            + std::to_string(i.spoolFailures.load()) + "; "
            + std::to_string(spool->depth(InfluxHttpOutput::Channel)) + " left in the spool, "
            + std::to_string(spool->dropped(InfluxHttpOutput::Channel)) + " dropped by its limits");
    }
    if (prometheus)
        prometheus->stop();
    for (const std::string& line : runtime.summary())
        log.info("summary: " + line);
    log.info("summary: records " + std::to_string(stream.published()) + ", dropped "
        + std::to_string(stream.dropped()) + ", most waiting at once "
        + std::to_string(stream.highWater()));
    // Also catches a failure that happened during shutdown. Checking exitCode first keeps a
    // failure already logged in the loop from being logged twice.
    if (exitCode == ExitOk && output.failed()) {
        log.error(output.error());
        exitCode = ExitFatal;
    }
    if (exitCode == ExitOk && influxFile && influxFile->failed()) {
        log.error(influxFile->error());
        exitCode = ExitFatal;
    }
    return exitCode;
}
