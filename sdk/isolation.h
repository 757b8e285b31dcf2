#pragma once

// Decoding and developing a RAW file run in a worker process of their own: LibRaw
// has a long record of crashes and endless loops on damaged files, and a crash or a
// hang inside the program would take the user's queue and log with it. The worker
// runs under limits on memory, CPU time and output size; the parent ends it after a
// wall-clock time limit. A worker that crashes, is killed or runs out of time is one
// failed file with Error::DamagedFile.

#include "imagingsdk.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace imaging::isolation {

struct Limits {
    std::uint32_t timeLimitMs;          // wall clock, from start to result
    std::uint32_t cpuSeconds;           // all the worker's threads together
    std::uint64_t addressSpaceBytes;    // 0: no limit
    std::uint64_t outputBytes;          // the largest file the worker may write
};

// The build-time defaults (generous for a real file), and the limits in force. A
// worker keeps the limits that were in force when it started.
Limits defaultLimits();
Limits limits();
void setLimits(const Limits &limits);

// The worker executable: the one set here, else velloran-imaging-worker in the folder
// of the running executable, else the one in the build tree.
std::string workerExecutable();
void setWorkerExecutable(const std::string &path);

// Runs one job (its name and arguments, see worker/workerjob.h) in a fresh worker
// and answers the worker's result, DamagedFile when the worker ended abnormally or
// out of time, or Internal when it could not be started.
Error runJob(const std::vector<std::string> &job);

// The pipeline's entry points (rawpipeline.h), each run in a worker. A failed
// developAndSave leaves nothing at outputPath.
Error probeRawFile(const std::string &inputPath);
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality);

// Counts over the life of the process, for the benchmarks.
struct WorkerStatistics {
    std::uint64_t started;
    std::uint64_t crashed;      // ended by a signal, a limit or without a valid result
    std::uint64_t timedOut;     // ended by the parent at the time limit
};
WorkerStatistics workerStatistics();

// For tests: called in the parent with the worker's process id once it runs.
void setWorkerStartedHook(std::function<void(int pid)> hook);

} // namespace imaging::isolation
