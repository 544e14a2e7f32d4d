/*
 * Reads a process's stat file in one piece and adds its utime and stime fields. Both count clock
 * ticks, so the sum is divided by the tick rate from sysconf to give seconds.
 */
#include "bench/support/proc_stat.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

namespace kalvenor::bench {

double procCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces; the fields follow the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Adding 2 skips the ')' and the blank after it, so the first field read is field 3. That is
    // why the counter starts at 3 and fields 14 and 15 are utime and stime.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

} // namespace kalvenor::bench
