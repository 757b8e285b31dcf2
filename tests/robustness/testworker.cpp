// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-test-worker: the imaging worker, plus inputs that make it misbehave the way
// a damaged file can make the real one misbehave. Built for the tests only, so that
// no file can make the program's own worker do any of this. Built a second time
// without its confinement (velloran-unconfined-test-worker), to show that each attack
// the confined one is stopped at works where nothing stops it.
//
// An input whose first line is "VELLORAN-TEST: <behaviour>" picks the behaviour;
// every other input goes to the real pipeline.

#include "workerjob.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using imaging::protocol::inputFd;
using imaging::protocol::outputFd;

std::string behaviourOf(const imaging::worker::Job &job)
{
    if (job.descriptors == 0)
        return std::string();
    char head[512] = {};
    const ssize_t got = pread(inputFd, head, sizeof head - 1, 0);
    const std::string line(head, got > 0 ? std::strcspn(head, "\n") : 0);
    const std::string marker = "VELLORAN-TEST: ";
    return line.compare(0, marker.size(), marker) == 0 ? line.substr(marker.size()) : std::string();
}

void writeOutputForever(const imaging::worker::Job &job, bool stopAfterFirstBlock)
{
    // The check passes, so that the develop comes.
    if (job.descriptors < imaging::protocol::developDescriptors) {
        imaging::worker::reportResult(job, imaging::Error::Ok);
        return;
    }
    const std::vector<char> block(1 << 16, 'x');
    do {
        if (write(outputFd, block.data(), block.size()) < 0)
            break;
    } while (!stopAfterFirstBlock);
    for (;;)
        pause();
}

// What code smuggled into the worker by a hostile file would try. Each answers Ok when
// the attempt worked and Internal when it was refused; the confinement may also end
// the worker on the spot.
bool attack(const imaging::worker::Job &job, const std::string &behaviour)
{
    const auto argument = [&](const char *verb) {
        return behaviour.substr(std::strlen(verb));
    };
    const auto succeeded = [&](bool done) {
        imaging::worker::reportResult(job, done ? imaging::Error::Ok : imaging::Error::Internal);
        return true;
    };
    if (behaviour.rfind("open ", 0) == 0) {
        return succeeded(open(argument("open ").c_str(), O_RDONLY | O_CLOEXEC) >= 0);
    } else if (behaviour.rfind("exec ", 0) == 0) {
        const std::string command = "/usr/bin/touch '" + argument("exec ") + "'";
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        return succeeded(false);
    } else if (behaviour.rfind("connect ", 0) == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argument("connect ").c_str(), sizeof address.sun_path - 1);
        return succeeded(fd >= 0
                         && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address)
                             == 0);
    } else if (behaviour == "trace parent") {
        return succeeded(ptrace(PTRACE_SEIZE, getppid(), nullptr, nullptr) == 0);
    } else if (behaviour.rfind("daemon ", 0) == 0) {
        const pid_t daemon = fork();
        if (daemon == 0) {
            setsid();
            prctl(PR_SET_NAME, argument("daemon ").c_str());
            for (;;)
                pause();
        }
        return succeeded(daemon > 0);
    } else if (behaviour.rfind("limit ", 0) == 0) {
        // Leaves the other process 5 descriptors.
        const rlimit few{5, 5};
        return succeeded(prlimit(std::atoi(argument("limit ").c_str()), RLIMIT_NOFILE, &few,
                                 nullptr)
                         == 0);
    } else if (behaviour.rfind("scheduling ", 0) == 0) {
        // Any of the calls that ask after or change another process's scheduling.
        const pid_t other = std::atoi(argument("scheduling ").c_str());
        cpu_set_t cores;
        sched_param parameters{};
        const bool asked = sched_getaffinity(other, sizeof cores, &cores) == 0;
        return succeeded(asked || sched_getparam(other, &parameters) == 0
                         || sched_getscheduler(other) >= 0
                         || (asked && sched_setaffinity(other, sizeof cores, &cores) == 0));
    } else if (behaviour.rfind("stat ", 0) == 0) {
        // A name beside AT_EMPTY_PATH, which the kernel looks up all the same, or statx.
        const std::string name = argument("stat ");
        struct stat status;
        struct statx extended;
        return succeeded(
            syscall(SYS_newfstatat, inputFd, name.c_str(), &status, AT_EMPTY_PATH) == 0
            || statx(AT_FDCWD, name.c_str(), AT_EMPTY_PATH, STATX_SIZE, &extended) == 0);
    } else if (behaviour == "read standard streams") {
        // What the parent's terminal gives, copied into the output.
        char typed[256];
        ssize_t got = 0;
        for (int fd = 0; fd <= 2 && got <= 0; ++fd)
            got = pread(fd, typed, sizeof typed, 0);
        return succeeded(got > 0);
    } else if (behaviour == "write elsewhere") {
        // Into every descriptor but its output and its channel: the standard streams,
        // the RAW file itself.
        bool wrote = ftruncate(inputFd, 0) == 0;
        for (int fd = 0; fd < 64; ++fd)
            wrote = (fd != outputFd && fd != job.channel && write(fd, "x", 1) == 1) || wrote;
        return succeeded(wrote);
    }
    return false;
}

// Ends the worker as the kernel ends one that crashes, whatever handler a sanitizer
// has put in the way.
[[noreturn]] void crash()
{
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::abort();
}

// Answers the job the way its input asks; false for an input that asks for nothing
// special.
bool misbehave(const imaging::worker::Job &job)
{
    const std::string behaviour = behaviourOf(job);
    if (attack(job, behaviour))
        return true;
    if (behaviour == "hang") {
        for (;;)
            pause();
    } else if (behaviour == "spin") {
        for (volatile std::uint64_t i = 0;; i = i + 1) {
        }
    } else if (behaviour == "crash") {
        crash();
    } else if (behaviour == "abort") {
        std::abort();
    } else if (behaviour == "allocate") {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (;;) {
            blocks.emplace_back(new char[64 << 20]);
            std::memset(blocks.back().get(), 1, 64 << 20);
        }
    } else if (behaviour == "write without end") {
        writeOutputForever(job, false);
    } else if (behaviour == "write and wait") {
        writeOutputForever(job, true);
    } else if (behaviour == "exit without result") {
        std::exit(0);
    } else if (behaviour == "unknown result") {
        const std::uint32_t garbage = 0xdeadbeef;
        std::exit(send(job.channel, &garbage, sizeof garbage, 0) == sizeof garbage ? 0 : 1);
    } else if (behaviour == "crash after result") {
        imaging::worker::reportResult(job, imaging::Error::Ok);
        crash();
    } else if (behaviour == "report twice") {
        imaging::worker::reportResult(job, imaging::Error::Ok);
        imaging::worker::reportResult(job, imaging::Error::Ok);
    } else if (behaviour == "close and hang") {
        imaging::worker::reportResult(job, imaging::Error::Ok);
        close(job.channel);
        for (;;)
            pause();
    } else if (behaviour == "report inherited descriptors") {
        // Answers Ok when the worker holds nothing but its standard streams, the
        // channel and the job's own descriptors. The sandbox lets no folder be listed,
        // so every possible descriptor is asked.
        int extra = 0;
        const int last = inputFd + int(job.descriptors) - 1;
        for (int fd = 0; fd < 4096; ++fd)
            extra += (fd > last) && fcntl(fd, F_GETFD) != -1;
        imaging::worker::reportResult(job, extra ? imaging::Error::Internal : imaging::Error::Ok);
    } else if (behaviour.rfind("report long cause ", 0) == 0) {
        // "report long cause CODE LENGTH": a cause of LENGTH letters.
        char *length = nullptr;
        const auto code = static_cast<std::uint32_t>(std::strtoul(behaviour.c_str() + 18,
                                                                  &length, 10));
        std::string reply(reinterpret_cast<const char *>(&code), sizeof code);
        reply.append(std::strtoul(length, nullptr, 10), 'x');
        const bool sent = send(job.channel, reply.data(), reply.size(), 0) == ssize_t(reply.size());
        std::exit(sent ? 0 : 1);
    } else if (behaviour.rfind("report cause ", 0) == 0) {
        // "report cause CODE TEXT": TEXT as the worker sends it, \n for a newline and \xNN
        // for any byte.
        std::string text;
        const char *cause = std::strchr(behaviour.c_str() + 13, ' ');
        for (const char *c = cause ? cause + 1 : ""; *c; ++c) {
            if (c[0] == '\\' && c[1] == 'n') {
                text += '\n';
                ++c;
            } else if (c[0] == '\\' && c[1] == 'x' && c[2] && c[3]) {
                text += char(std::strtoul(std::string(c + 2, 2).c_str(), nullptr, 16));
                c += 3;
            } else {
                text += *c;
            }
        }
        const auto code = static_cast<std::uint32_t>(std::strtoul(behaviour.c_str() + 13,
                                                                  nullptr, 10));
        text.insert(0, reinterpret_cast<const char *>(&code), sizeof code);
        std::exit(send(job.channel, text.data(), text.size(), 0) == ssize_t(text.size()) ? 0 : 1);
    } else if (behaviour.compare(0, 7, "report ") == 0) {
        imaging::worker::reportResult(
            job, static_cast<imaging::Error>(std::strtoul(behaviour.c_str() + 7, nullptr, 10)));
    } else {
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int channel = -1;
    if (const int status = imaging::worker::startWorker(argc, argv, &channel); status != 0)
        return status;
#ifndef VELLORAN_UNCONFINED_TEST_WORKER
    if (!imaging::worker::confineWorker())
        return 3;
#endif
    imaging::worker::Job job;
    while (imaging::worker::receiveJob(channel, &job)) {
        if (!misbehave(job))
            imaging::worker::answerWithPipeline(job);
        if (imaging::protocol::endsWorker(job.name))
            break;
    }
    return 0;
}
