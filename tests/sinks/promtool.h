#pragma once

// promtool's `check metrics` on a page: the exposition format and its naming rules as
// Prometheus itself reads them.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace kalvenor::test {

inline std::string promtoolPath() { return "/usr/bin/promtool"; }

struct PromtoolResult
{
    int status = -1; // promtool's exit status
    std::string output; // what it said, stdout and stderr together
};

// Feeds page to `promtool check metrics` on its standard input; dir holds the files between.
inline PromtoolResult promtoolCheck(const std::string& page, const std::filesystem::path& dir)
{
    const std::filesystem::path in = dir / "metrics.txt";
    const std::filesystem::path out = dir / "promtool.txt";
    std::ofstream(in, std::ios::binary) << page;
    const std::string command = promtoolPath() + " check metrics < '" + in.string() + "' > '"
        + out.string() + "' 2>&1";
    PromtoolResult result;
    const int status = std::system(command.c_str());
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream said(out);
    std::ostringstream text;
    text << said.rdbuf();
    result.output = text.str();
    return result;
}

} // namespace kalvenor::test
