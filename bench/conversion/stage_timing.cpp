// SPDX-License-Identifier: GPL-3.0-or-later
// Times the stages of one conversion separately, to show where the time goes: the
// pipeline's own steps, developed once and saved as JPEG (quality 10) and as TIFF,
// with the page faults each stage took, the memory the process holds after it and the
// most it has held so far. With --banded: the JPEG alone, on one thread, as a worker
// that shares the cores with others makes it, a band at a time.
// Usage: velloran_stage_timing [--banded] INPUT OUTPUT-FOLDER

#include "pipelinetesting.h"
#include "rawpipeline.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The kernel's VmRSS or VmHWM of this process, in MiB.
double residentMiB(const char *field)
{
    std::FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return 0;
    char line[256];
    double kib = 0;
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':')
            kib = std::atof(line + length + 1);
    std::fclose(status);
    return kib / 1024;
}

long pageFaults()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

class StageClock
{
public:
    void lap(const char *stage)
    {
        const auto now = Clock::now();
        const long faults = pageFaults();
        std::printf("  %-28s %7.1f ms %6ld faults %6.1f MiB held, %6.1f at most\n", stage,
                    std::chrono::duration<double, std::milli>(now - m_last).count(),
                    faults - m_faults, residentMiB("VmRSS"), residentMiB("VmHWM"));
        m_last = now;
        m_faults = faults;
    }

private:
    Clock::time_point m_last = Clock::now();
    long m_faults = pageFaults();
};

} // namespace

int main(int argc, char **argv)
{
    const bool banded = argc > 1 && std::strcmp(argv[1], "--banded") == 0;
    if (argc < 3 + banded) {
        std::fprintf(stderr, "usage: %s [--banded] INPUT OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    using namespace imaging;
    const std::string input = argv[1 + banded];
    const std::string folder = argv[2 + banded];
    StageClock clock;
    const pipeline::StageObserver observer = [&clock](const char *stage) { clock.lap(stage); };
    const auto create = [&folder](const char *name) {
        return open((folder + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    };
    const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    const int jpeg = create("/stages.jpg");
    const int tiff = create("/stages.tif");
    pipeline::DevelopedPicture picture;
    Error result = in < 0 ? Error::InputUnreadable
        : jpeg < 0 || tiff < 0 ? Error::OutputUnwritable
                               : Error::Ok;
    if (result == Error::Ok && banded) {
        testing::setThreadCount(1);
        result = pipeline::developAndSave(in, jpeg, TargetType::Jpeg, SaveSettings{10, 0, 0}, {},
                                          nullptr, observer);
    } else if (result == Error::Ok) {
        result = pipeline::developRawFile(in, picture, observer);
        if (result == Error::Ok)
            result = pipeline::savePicture(picture, jpeg, TargetType::Jpeg, 10, observer);
        if (result == Error::Ok)
            result = pipeline::savePicture(picture, tiff, TargetType::Tiff, 10, observer);
    }
    for (const int fd : {in, jpeg, tiff})
        if (fd >= 0)
            close(fd);
    if (result != Error::Ok) {
        std::fprintf(stderr, "%s: %s.\n", argv[1], errorText(result));
        return 1;
    }
    return 0;
}
