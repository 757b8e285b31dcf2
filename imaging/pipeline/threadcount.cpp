// SPDX-License-Identifier: GPL-3.0-or-later
#include "threadcount.h"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace imaging {

// Sizes the work bands: the process's affinity mask, where readable, overrides the hardware count,
// and the result stays between 1 and 8.
unsigned usableThreads()
{
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = unsigned(std::max(1, CPU_COUNT(&set)));
    return std::min(cores, 8u);
}

unsigned rowsPerThread(unsigned rows)
{
    const unsigned workers = std::max(1u, std::min(usableThreads(), rows));
    // Rounded up: 100 rows for 8 workers give 13.
    return (rows + workers - 1) / workers;
}

} // namespace imaging
