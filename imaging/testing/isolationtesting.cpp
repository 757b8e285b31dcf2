// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolationtesting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace imaging::isolation {

namespace {

constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

std::string builtWorker()
{
    return VELLORAN_BUILT_WORKER;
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
    const int output = ::open(outputPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    Error result = input < 0 ? Error::InputUnreadable : Error::OutputUnwritable;
    ImageWorker worker;
    if (input >= 0 && output >= 0)
        result = worker.developAndSave(input, output, type, jpegQuality);
    if (detail)
        *detail = worker.detail();
    for (const int fd : {input, output})
        if (fd >= 0)
            ::close(fd);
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
    Instrumentation changed = instrumentation();
    changed.jobHook = std::move(hook);
    setInstrumentation(changed);
}

void setSandboxed(bool on)
{
    Instrumentation changed = instrumentation();
    changed.sandboxed = on;
    setInstrumentation(changed);
}

void setWorkerEnvironment(const std::vector<std::string> &entries)
{
    Instrumentation changed = instrumentation();
    changed.extraEnvironment = entries;
    setInstrumentation(changed);
}

} // namespace imaging::isolation
