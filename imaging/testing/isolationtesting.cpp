// SPDX-License-Identifier: GPL-3.0-or-later
#include "isolationtesting.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace imaging::isolation {

namespace {

class OpenFile
{
public:
    OpenFile(const std::string &path, int flags) : m_fd(::open(path.c_str(), flags, 0666)) {}
    ~OpenFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

constexpr int inputFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

std::string builtWorker()
{
    return VELLORAN_BUILT_WORKER;
}

Error probeRawFile(const std::string &inputPath)
{
    const OpenFile input(inputPath, inputFlags);
    if (input.get() < 0)
        return Error::InputUnreadable;
    return ImageWorker().probe(input.get());
}

Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality)
{
    const OpenFile input(inputPath, inputFlags);
    if (input.get() < 0)
        return Error::InputUnreadable;
    Error result = Error::OutputUnwritable;
    {
        const OpenFile output(outputPath, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC);
        if (output.get() < 0)
            return Error::OutputUnwritable;
        result = ImageWorker().developAndSave(input.get(), output.get(), type, jpegQuality);
    }
    if (result != Error::Ok)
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

} // namespace imaging::isolation
