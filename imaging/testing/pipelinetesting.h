// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What tests and benchmarks change in the pipeline's parallel loops, and the program
// never does: the number of threads, and thread starts that the system refuses.

namespace imaging::testing {

// Every loop runs on this many threads from now on, whatever the cores; 0 goes back
// to the cores this process may use.
void setThreadCount(unsigned count);

// From now on, thread starts first to first + count - 1 (the next one is 1) fail as
// when the system has no thread to give; refuseThreadStarts(0, 0) ends this.
void refuseThreadStarts(unsigned first, unsigned count);

// Thread starts tried since the last refuseThreadStarts().
unsigned threadStartsTried();

// From now on our Bayer development runs its plain loops, not the AVX2 ones, even where
// the processor has AVX2 (false goes back).
void usePlainDevelopment(bool plain);

} // namespace imaging::testing
