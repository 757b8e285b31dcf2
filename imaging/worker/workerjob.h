// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The worker's side of isolation.h; the jobs and their rules are in workerprotocol.h.

#include "velloran/imaging.h"
#include "workerprotocol.h"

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

// The worker: reads the command line, limits and confines this process and answers the
// parent's jobs with the pipeline until the parent closes the channel or a job ends the
// worker. Answers the exit status for main: 2 for a command line that is not the
// parent's, 3 when the confinement cannot be set up.
int serveJobs(int argc, char **argv);

// Its steps, for workers that tests build of their own.
// Reads the command line and sets the limits; answers 0 and the channel, or the exit
// status for a worker that must not go on.
int startWorker(int argc, char **argv, int *channel);
// Confines this process (sandbox.h), except in a sanitized build, whose reports the
// confinement would stop; false when it could not be set up.
bool confineWorker();
// Waits for the next job; false once the parent has closed its end or sent no job.
bool receiveJob(int channel, Job *job);
// Answers the job with the pipeline's result and, for a failure, its cause.
void answerWithPipeline(const Job &job);
// answerWithPipeline for every job, until a job ends the worker; answers 0.
int answerJobs(int channel);
// The one reply to a job: the code with the flags of workerprotocol.h beside it
// (sidecarIgnored), and the cause of a failure.
void reportResult(const Job &job, Error result, const std::string &detail = std::string(),
                  std::uint32_t flags = 0);

} // namespace imaging::worker
