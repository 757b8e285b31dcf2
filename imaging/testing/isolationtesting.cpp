// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolationtesting.h"

#include "isolationseams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace imaging::isolation {

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
// from becoming the controlling one.
constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct Instrumentation {
    std::function<void(int pid, const std::string &job)> jobHook;
    std::vector<std::string> extraEnvironment;
};

// Held for every access to instrumentation(), since hooks and entries may be set in one thread
// while another starts workers.
std::mutex instrumentationMutex;
// Function-local, so that a test's static setting cannot come before it exists.
Instrumentation &instrumentation()
{
    static Instrumentation current;
    return current;
}

} // namespace

namespace seams {

void jobGiven(int pid, const std::string &job)
{
    // Copied under the lock and called after its release: a hook that itself calls setJobHook()
    // would otherwise deadlock on this non-recursive mutex.
    std::function<void(int pid, const std::string &job)> hook;
    {
        const std::lock_guard<std::mutex> lock(instrumentationMutex);
        hook = instrumentation().jobHook;
    }
    if (hook)
        hook(pid, job);
}

std::vector<std::string> extraEnvironment()
{
    const std::lock_guard<std::mutex> lock(instrumentationMutex);
    // The returned copy is complete before the lock is released.
    return instrumentation().extraEnvironment;
}

} // namespace seams

std::string builtWorker()
{
    return VELLORAN_BUILT_WORKER;
}

std::string unconfinedWorker()
{
    return VELLORAN_UNCONFINED_WORKER;
}

Error probeRawFile(const std::string &inputPath, std::string *detail)
{
    const int input = ::open(inputPath.c_str(), inputFlags);
    if (input < 0)
        return Error::InputUnreadable;
    ImageWorker worker;
    const Error result = worker.probe(input);
    ::close(input);
    if (detail)
        *detail = worker.detail();
    return result;
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality, std::string *detail)
{
    const int input = ::open(inputPath.c_str(), inputFlags);
    // Opened even when the input could not be, so a missing input still empties an existing
    // output, which is then removed below.
    const int output = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // Stands only if an open failed; when both did, the input's error is the one reported.
    Error result = input < 0 ? Error::InputUnreadable : Error::OutputUnwritable;
    ImageWorker worker;
    if (input >= 0 && output >= 0)
        result = worker.developAndSave(input, output, type, jpegQuality);
    if (detail)
        *detail = worker.detail();
    for (const int fd : {input, output})
        if (fd >= 0)
            ::close(fd);
    // An output that could not be opened is left alone, whatever stands at its path.
    if (result != Error::Ok && output >= 0)
        std::remove(outputPath.c_str());
    return result;
}

WorkerStatistics workerStatistics()
{
    return workerCounts();
}

void setJobHook(std::function<void(int pid, const std::string &job)> hook)
{
    const std::lock_guard<std::mutex> lock(instrumentationMutex);
    instrumentation().jobHook = std::move(hook);
}

void setWorkerEnvironment(const std::vector<std::string> &entries)
{
    // Replaces the whole list rather than adding to it, so an empty vector takes all extra entries
    // away.
    const std::lock_guard<std::mutex> lock(instrumentationMutex);
    instrumentation().extraEnvironment = entries;
}

} // namespace imaging::isolation
