// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the tests' library changes in the parallel loops (see pipelinetesting.h); the
// program itself never does.

#include <atomic>

namespace imaging::threadingseam {

// Threads for every loop instead of the usable cores' count; 0 for the cores.
extern std::atomic<unsigned> threadCount;
// Thread starts numbered from 1 since the last reset; those in [refusedFirst,
// refusedFirst + refusedCount) fail as when the system has no thread to give.
extern std::atomic<unsigned> starts;
extern std::atomic<unsigned> refusedFirst;
extern std::atomic<unsigned> refusedCount;

} // namespace imaging::threadingseam
