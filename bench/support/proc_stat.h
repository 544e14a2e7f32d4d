#pragma once

#include <sys/types.h>

namespace kalvenor::bench {

// User and system processor time of a process (any process, this one included) from
// /proc/<pid>/stat, in seconds; 0 when it cannot be read.
double procCpuSeconds(pid_t pid);

} // namespace kalvenor::bench
