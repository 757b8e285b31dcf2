// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What tests and benchmarks watch and change of the workers, as seams that only the
// testing library (imaging/testing/isolationtesting.cpp) defines: in the program they
// are not linked in at all.

#include <string>
#include <vector>

namespace imaging::isolation::seams {

// Called with the worker's process id and the job's name once the job is given.
[[gnu::weak]] void jobGiven(int pid, const std::string &job);
// Entries ("NAME=value") for the workers' environment besides the fixed ones.
[[gnu::weak]] std::vector<std::string> extraEnvironment();

} // namespace imaging::isolation::seams
