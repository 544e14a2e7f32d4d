#include "cli/options.h"

#include <iostream>

int main(int argc, char** argv)
{
    const auto parsed = kalvenor::cli::parseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.run)
        return parsed.exitCode;
    return 0;
}
