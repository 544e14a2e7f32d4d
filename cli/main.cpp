#include "cli/options.h"
#include "cli/runner.h"

#include <csignal>
#include <iostream>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

} // namespace

int main(int argc, char** argv)
{
    const auto parsed = kalvenor::cli::parseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.run)
        return parsed.exitCode;

    // Ctrl+C and SIGTERM end a poll loop or scan after the request in flight, with the summary.
    struct sigaction action
    {
    };
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    return kalvenor::cli::runCommand(parsed.options, std::cout, std::cerr, stopRequested);
}
