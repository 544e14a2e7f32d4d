#include "cli/options.h"
#include "cli/runner.h"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

} // namespace

int main(int argc, char** argv)
{
    // Into a pipe or a file, records go out in large writes, when the poll loop says so; std::cout
    // writes through C's stdout, so its buffer is the one that counts. Before any output.
    const bool outIsTerminal = isatty(STDOUT_FILENO) == 1;
    // glibc takes the size only with a buffer of our own; it outlives every write to stdout.
    static char outBuffer[64 * 1024];
    if (!outIsTerminal)
        std::setvbuf(stdout, outBuffer, _IOFBF, sizeof outBuffer);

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

    return kalvenor::cli::runCommand(
        parsed.options, std::cout, std::cerr, stopRequested, outIsTerminal);
}
