// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What tests and benchmarks use of the worker handling, and the program never does.
// Linking velloran_imaging_testing also makes the worker built beside the tests the
// one that is started, since the program's own rule (the worker beside the running
// executable, nothing else) finds none there.

#include "isolation.h"

#include <functional>
#include <string>
#include <vector>

namespace imaging::isolation {

// The worker executable of this build, and a worker built for measurements only that
// does the same without its confinement.
std::string builtWorker();
std::string unconfinedWorker();

// One job in a worker of its own, on files named by path, with the worker's detail()
// of a failure. developAndSave creates or empties outputPath and removes it again on
// failure.
Error probeRawFile(const std::string &inputPath, std::string *detail = nullptr);
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality, std::string *detail = nullptr);

using WorkerStatistics = WorkerCounts;
WorkerStatistics workerStatistics();

// Called in the parent with the worker's process id and the job's name ("probe" or
// "develop") as soon as the job has been given to the worker.
void setJobHook(std::function<void(int pid, const std::string &job)> hook);

// Entries ("NAME=value") that workers started from now on find in their environment
// besides the fixed ones, e.g. OMP_NUM_THREADS for a benchmark that runs many at once.
void setWorkerEnvironment(const std::vector<std::string> &entries);

} // namespace imaging::isolation
