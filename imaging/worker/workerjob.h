// SPDX-License-Identifier: GPL-3.0-or-later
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

#include "velloran/imaging.h"

#include <functional>
#include <string>
#include <vector>

namespace imaging::worker {

struct Job {
    int channel = -1;
    std::string name;
    std::vector<std::string> arguments;
};

// Reads the command line, limits this process and answers the parent's jobs with the
// pipeline until the parent closes the channel or a job ends the worker. Answers the
// exit status for main: 2 for a command line that is not the parent's. A given
// answerJob sees every job first and may answer it itself (by returning true).
int serveJobs(int argc, char **argv,
              const std::function<bool(const Job &job)> &answerJob = nullptr);

void reportResult(const Job &job, Error result);

} // namespace imaging::worker
