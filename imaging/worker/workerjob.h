// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The worker's side of isolation.h; the jobs and their rules are in workerprotocol.h.

#include "velloran/imaging.h"
#include "workerprotocol.h"

#include <functional>
#include <string>
#include <vector>

namespace imaging::worker {

// A job as received. Its input (and, for a develop job, its output) is open at
// protocol::inputFd (protocol::outputFd) while the job is served.
struct Job {
    int channel = -1;
    std::string name;
    std::vector<std::string> arguments;
    std::size_t descriptors = 0;
};

// Reads the command line, limits and confines this process and answers the parent's
// jobs with the pipeline until the parent closes the channel or a job ends the worker.
// Answers the exit status for main: 2 for a command line that is not the parent's,
// 3 when the confinement cannot be set up. A given answerJob sees every job first and
// may answer it itself (by returning true).
int serveJobs(int argc, char **argv,
              const std::function<bool(const Job &job)> &answerJob = nullptr);

void reportResult(const Job &job, Error result);
// The same with the flags of workerprotocol.h beside the Error.
void reportAnswer(const Job &job, std::uint32_t code);

} // namespace imaging::worker
