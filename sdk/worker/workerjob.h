#pragma once

// The worker's side of isolation.h. The parent starts the worker as
//
//   velloran-imaging-worker RESULT_FD CPU_SECONDS ADDRESS_SPACE_BYTES OUTPUT_BYTES JOB ARG...
//
// with the jobs
//
//   probe INPUT
//   develop INPUT OUTPUT TARGET_TYPE JPEG_QUALITY
//
// The worker puts the limits on itself first (posix_spawn cannot), runs the job and
// writes the job's Error as four bytes to RESULT_FD. Anything else it does is not
// looked at: a worker that ends without its four bytes has failed.

#include "imagingsdk.h"

#include <string>
#include <vector>

namespace imaging::worker {

struct Job {
    int resultFd = -1;
    std::string name;
    std::vector<std::string> arguments;
};

// Reads the command line and limits this process. False for a command line that is
// not the parent's.
bool startJob(int argc, char **argv, Job *job);

// The pipeline jobs, "probe" and "develop"; BadArgument for anything else.
Error runPipelineJob(const Job &job);

void reportResult(const Job &job, Error result);

} // namespace imaging::worker
