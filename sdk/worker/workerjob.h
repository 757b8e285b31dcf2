#pragma once

// The worker's side of isolation.h. The parent starts the worker as
//
//   velloran-imaging-worker CHANNEL_FD CPU_SECONDS ADDRESS_SPACE_BYTES OUTPUT_BYTES
//
// where CHANNEL_FD is one end of a sequenced-packet socket pair. Each message on it
// is one job, its fields separated by NUL bytes:
//
//   probe INPUT
//   develop INPUT OUTPUT TARGET_TYPE JPEG_QUALITY
//
// The worker answers each job with its Error as one message of four bytes. A worker
// serves one image: it checks the file first, and it ends after a develop job, so
// that the parent can tell a clean end from a crash once the output is written. It
// also ends when the parent closes its end. Anything else it does is not looked at:
// a worker that does not answer a job with its four bytes has failed.

#include "imagingsdk.h"

#include <string>
#include <vector>

namespace imaging::worker {

struct Job {
    int channel = -1;
    std::string name;
    std::vector<std::string> arguments;
};

// Reads the command line and limits this process. False for a command line that is
// not the parent's.
bool startWorker(int argc, char **argv, int *channel);

// Waits for the next job. False when the parent has closed the channel or sent
// something that is no job.
bool receiveJob(int channel, Job *job);

// The pipeline jobs, "probe" and "develop"; BadArgument for anything else.
Error runPipelineJob(const Job &job);

void reportResult(const Job &job, Error result);

// Whether the worker ends once it has answered this job.
bool endsWorker(const Job &job);

} // namespace imaging::worker
