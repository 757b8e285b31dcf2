// SPDX-License-Identifier: GPL-3.0-or-later
#include "workerjob.h"

#include "rawpipeline.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>

// AddressSanitizer reserves terabytes of address space for its shadow memory, so an
// address-space limit would stop a sanitized worker before it starts.
#if defined(__SANITIZE_ADDRESS__)
#define VELLORAN_ADDRESS_SPACE_LIMIT_WORKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLORAN_ADDRESS_SPACE_LIMIT_WORKS 0
#endif
#endif
#ifndef VELLORAN_ADDRESS_SPACE_LIMIT_WORKS
#define VELLORAN_ADDRESS_SPACE_LIMIT_WORKS 1
#endif

namespace imaging::worker {

namespace {

bool parseNumber(const char *text, unsigned long long *value)
{
    if (!text || !*text)
        return false;
    char *end = nullptr;
    errno = 0;
    *value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

bool limit(int resource, rlim_t value)
{
    const rlimit bounds{value, value};
    return setrlimit(resource, &bounds) == 0;
}

bool startWorker(int argc, char **argv, int *channel)
{
    unsigned long long channelFd = 0, cpuSeconds = 0, addressSpace = 0, outputBytes = 0;
    if (argc != 5 || !parseNumber(argv[1], &channelFd) || !parseNumber(argv[2], &cpuSeconds)
        || !parseNumber(argv[3], &addressSpace) || !parseNumber(argv[4], &outputBytes))
        return false;

    // A worker must not outlive the program that waits for it, and a crashed one
    // leaves no core file, not even through a core_pattern pipe, which ignores
    // RLIMIT_CORE.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    // Every decoding thread would otherwise reserve an arena of 64 MiB of address
    // space; on a machine with many cores that alone would reach the limit.
    mallopt(M_ARENA_MAX, 4);

    // The soft CPU limit sends SIGXCPU, which ends the process; the output limit sends
    // SIGXFSZ. Neither leaves a core file behind.
    if (!limit(RLIMIT_CORE, 0) || !limit(RLIMIT_CPU, cpuSeconds ? cpuSeconds : RLIM_INFINITY)
        || !limit(RLIMIT_FSIZE, outputBytes ? outputBytes : RLIM_INFINITY))
        return false;
    if (VELLORAN_ADDRESS_SPACE_LIMIT_WORKS && addressSpace && !limit(RLIMIT_AS, addressSpace))
        return false;

    *channel = static_cast<int>(channelFd);
    return true;
}

bool receiveJob(int channel, Job *job)
{
    // Room for a job with two paths of the longest length Linux allows.
    std::vector<char> message(3 * 4096 + 64);
    ssize_t received;
    do
        received = recv(channel, message.data(), message.size(), MSG_TRUNC);
    while (received < 0 && errno == EINTR);
    if (received <= 0 || static_cast<std::size_t>(received) > message.size()
        || message[static_cast<std::size_t>(received) - 1] != '\0')
        return false;

    std::vector<std::string> fields;
    for (const char *field = message.data(); field < message.data() + received;
         field += fields.back().size() + 1)
        fields.emplace_back(field);
    job->channel = channel;
    job->name = fields.front();
    job->arguments.assign(fields.begin() + 1, fields.end());
    return true;
}

Error runPipelineJob(const Job &job)
{
    const std::vector<std::string> &arguments = job.arguments;
    if (job.name == "probe" && arguments.size() == 1)
        return pipeline::probeRawFile(arguments[0]);

    unsigned long long type = 0, quality = 0;
    if (job.name == "develop" && arguments.size() == 4 && parseNumber(arguments[2].c_str(), &type)
        && parseNumber(arguments[3].c_str(), &quality)
        && (type == static_cast<unsigned>(TargetType::Jpeg)
            || type == static_cast<unsigned>(TargetType::Tiff)))
        return pipeline::developAndSave(arguments[0], arguments[1], static_cast<TargetType>(type),
                                        static_cast<std::uint32_t>(quality));
    return Error::BadArgument;
}

bool endsWorker(const Job &job)
{
    return job.name != "probe";
}

} // namespace

int serveJobs(int argc, char **argv, const std::function<bool(const Job &job)> &answerJob)
{
    int channel = -1;
    if (!startWorker(argc, argv, &channel))
        return 2;
    Job job;
    while (receiveJob(channel, &job)) {
        if (!answerJob || !answerJob(job))
            reportResult(job, runPipelineJob(job));
        if (endsWorker(job))
            break;
    }
    return 0;
}

void reportResult(const Job &job, Error result)
{
    const auto code = static_cast<std::uint32_t>(result);
    ssize_t written;
    do
        written = send(job.channel, &code, sizeof code, MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
}

} // namespace imaging::worker
