// SPDX-License-Identifier: GPL-3.0-or-later
#include "workerjob.h"

#include "parallelfor.h"
#include "rawpipeline.h"
#include "sandbox.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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
// The sanitizers write their reports to files and trace the process for leaks, which
// the confinement forbids; a sanitized worker runs with its limits alone.
#if VELLORAN_ADDRESS_SPACE_LIMIT_WORKS
#define VELLORAN_SANDBOX_WORKS 1
#else
#define VELLORAN_SANDBOX_WORKS 0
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

// Within the limit the worker inherited: a lower one set for the whole program (a hard
// ulimit) holds for the worker as well, and is no reason to refuse to start.
bool limit(int resource, rlim_t value)
{
    rlimit inherited{};
    if (getrlimit(resource, &inherited) == 0 && inherited.rlim_max != RLIM_INFINITY
        && (value == RLIM_INFINITY || value > inherited.rlim_max))
        value = inherited.rlim_max;
    const rlimit bounds{value, value};
    return setrlimit(resource, &bounds) == 0;
}

} // namespace

int startWorker(int argc, char **argv, int *channel)
{
    unsigned long long channelFd = 0, cpuSeconds = 0, addressSpace = 0, outputBytes = 0;
    if (argc != 5 || !parseNumber(argv[1], &channelFd) || !parseNumber(argv[2], &cpuSeconds)
        || !parseNumber(argv[3], &addressSpace) || !parseNumber(argv[4], &outputBytes)
        || channelFd != unsigned(protocol::channelFd))
        return 2;

    // A worker must not outlive the program that waits for it, and a crashed one
    // leaves no core file, not even through a core_pattern pipe, which ignores
    // RLIMIT_CORE.
    // Where memory runs out, the kernel ends a worker first rather than the program
    // that waits for it, which then reports that one file and goes on. Raising one's
    // own score needs no privilege, but the file is the owner's only while the process
    // is still dumpable, and names are refused once the worker is confined.
    if (const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); score >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(score, "1000", 4);
        ::close(score);
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_DUMPABLE, 0);
    // Every decoding thread would otherwise reserve an arena of 64 MiB of address
    // space; on a machine with many cores that alone would reach the limit.
    mallopt(M_ARENA_MAX, 4);

    // The soft CPU limit sends SIGXCPU, which ends the process; the output limit sends
    // SIGXFSZ. Neither leaves a core file behind.
    if (!limit(RLIMIT_CORE, 0) || !limit(RLIMIT_CPU, cpuSeconds ? cpuSeconds : RLIM_INFINITY)
        || !limit(RLIMIT_FSIZE, outputBytes ? outputBytes : RLIM_INFINITY))
        return 2;
    if (VELLORAN_ADDRESS_SPACE_LIMIT_WORKS && addressSpace && !limit(RLIMIT_AS, addressSpace))
        return 2;
    // The program's working folder is none of the worker's business.
    if (chdir("/") != 0)
        return 2;
    *channel = static_cast<int>(channelFd);
    return 0;
}

bool confineWorker()
{
    return !VELLORAN_SANDBOX_WORKS || enterSandbox();
}

namespace {

// Moves the job's descriptors to their fixed places; answers false for a message that
// does not carry one to protocol::maxDescriptors of them.
bool placeDescriptors(msghdr &header, Job *job)
{
    std::vector<int> received;
    for (cmsghdr *part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
        if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(part) + i * sizeof(int), sizeof fd);
            received.push_back(fd);
        }
    }
    const bool fits = !(header.msg_flags & MSG_CTRUNC) && !received.empty()
        && received.size() <= protocol::maxDescriptors;
    const int places[] = {protocol::inputFd, protocol::outputFd, protocol::firstSidecarFd,
                          protocol::firstSidecarFd + 1};
    static_assert(sizeof places / sizeof *places == protocol::maxDescriptors);
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (fits && received[i] != places[i])
            dup3(received[i], places[i], O_CLOEXEC);
        if (!fits || received[i] != places[i])
            close(received[i]);
    }
    // A probe leaves no output behind for the develop to find.
    if (fits && received.size() < protocol::developDescriptors)
        close(protocol::outputFd);
    job->descriptors = fits ? received.size() : 0;
    return fits;
}

} // namespace

bool receiveJob(int channel, Job *job)
{
    std::vector<char> message(protocol::jobRoom);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * (protocol::maxDescriptors + 2))];
    iovec part{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t received;
    do
        received = recvmsg(channel, &header, MSG_CMSG_CLOEXEC);
    while (received < 0 && errno == EINTR);
    if (received <= 0 || (header.msg_flags & MSG_TRUNC) || !placeDescriptors(header, job)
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

namespace {

// The job's Error; for a develop job also whether a sidecar was left out.
Error runPipelineJob(const Job &job, std::string &detail, bool *sidecarIgnored)
{
    const std::vector<std::string> &arguments = job.arguments;
    if (job.name == protocol::probeJob && arguments.empty()
        && job.descriptors == protocol::probeDescriptors)
        return pipeline::probeRawFile(protocol::inputFd, detail);

    unsigned long long type = 0, quality = 0, bits = 0, compression = 0, threads = 0;
    if (job.name == protocol::developJob
        && (arguments.size() == 2 || arguments.size() == 4 || arguments.size() == 5)
        && job.descriptors >= protocol::developDescriptors
        && parseNumber(arguments[0].c_str(), &type) && parseNumber(arguments[1].c_str(), &quality)
        && (arguments.size() == 2
            || (parseNumber(arguments[2].c_str(), &bits)
                && parseNumber(arguments[3].c_str(), &compression)))
        && (arguments.size() < 5
            || (parseNumber(arguments[4].c_str(), &threads) && threads >= 1
                && threads <= protocol::maxThreads))
        && (type == static_cast<unsigned>(TargetType::Jpeg)
            || type == static_cast<unsigned>(TargetType::Tiff))
        && quality <= 10 && bits <= 16 && compression <= 16) {
        limitThreads(static_cast<unsigned>(threads));
        std::vector<int> sidecars;
        for (std::size_t i = protocol::developDescriptors; i < job.descriptors; ++i)
            sidecars.push_back(protocol::firstSidecarFd + int(i - protocol::developDescriptors));
        return pipeline::developAndSave(
                protocol::inputFd, protocol::outputFd, static_cast<TargetType>(type),
                SaveSettings{static_cast<std::uint32_t>(quality), static_cast<std::uint32_t>(bits),
                             static_cast<std::uint32_t>(compression)},
                sidecars, sidecarIgnored, detail);
    }
    return Error::BadArgument;
}

} // namespace

void answerWithPipeline(const Job &job)
{
    std::string detail;
    bool sidecarIgnored = false;
    const Error result = runPipelineJob(job, detail, &sidecarIgnored);
    reportResult(job, result, result == Error::Ok ? std::string() : detail,
                 sidecarIgnored ? protocol::sidecarIgnored : 0);
}

int answerJobs(int channel)
{
    Job job;
    while (receiveJob(channel, &job)) {
        answerWithPipeline(job);
        if (protocol::endsWorker(job.name))
            break;
    }
    return 0;
}

int serveJobs(int argc, char **argv)
{
    int channel = -1;
    if (const int status = startWorker(argc, argv, &channel); status != 0)
        return status;
    if (!confineWorker())
        return 3;
    return answerJobs(channel);
}

void reportResult(const Job &job, Error result, const std::string &detail, std::uint32_t flags)
{
    const std::uint32_t code = static_cast<std::uint32_t>(result) | flags;
    static_assert(sizeof code == protocol::replySize);
    std::string reply(reinterpret_cast<const char *>(&code), sizeof code);
    reply += protocol::cleanDetail(detail);
    ssize_t written;
    do
        written = send(job.channel, reply.data(), reply.size(), MSG_NOSIGNAL);
    while (written < 0 && errno == EINTR);
}

} // namespace imaging::worker
