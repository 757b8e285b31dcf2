// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-isolation-overhead [RUNS [INPUT]]
//
// What the worker process and its confinement cost: converts INPUT (default
// IMG_5952.CR2) RUNS times to JPEG (quality 10) and to TIFF, in this process (the
// pipeline called directly), through a confined worker (isolation.h) as createImageRef
// and saveImage do with a worker kept in reserve, and through a worker without its
// confinement, turn about, and prints the median wall time of each and the differences
// in per cent of the conversion. Run it pinned (taskset -c 0,1) to compare with the
// conversion benchmark.

#include "isolationtesting.h"
#include "rawpipeline.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Cost {
    double wall = 0;
    double cpu = 0;     // this process and its workers, user and system
};

double cpuSeconds()
{
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

Cost measure(const std::function<imaging::Error()> &work, bool *ok)
{
    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    *ok = work() == imaging::Error::Ok && *ok;
    return Cost{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                cpuSeconds() - cpuBefore};
}

std::vector<double> sorted(const std::vector<Cost> &costs, double Cost::*part)
{
    std::vector<double> values;
    for (const Cost &cost : costs)
        values.push_back(cost.*part);
    std::sort(values.begin(), values.end());
    return values;
}

double median(const std::vector<Cost> &costs, double Cost::*part)
{
    const std::vector<double> values = sorted(costs, part);
    return values.empty() ? 0 : values[values.size() / 2];
}

// The fastest run: what is left when nothing else on the machine got in the way.
double fastest(const std::vector<Cost> &costs, double Cost::*part)
{
    const std::vector<double> values = sorted(costs, part);
    return values.empty() ? 0 : values.front();
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string input = argc > 2 ? argv[2] : "/usr/share/doc/rawtran/IMG_5952.CR2";
    const std::string output = "/tmp/velloran-overhead-" + std::to_string(getpid());

    std::printf("%s, %d runs each, worker %s\n", input.c_str(), runs,
                imaging::isolation::workerExecutable().c_str());
    const int in = open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (in < 0)
        return 1;
    // As the initialised library does: each image's worker has started while the
    // previous image was converted.
    imaging::isolation::keepWorkerReady(true);
    bool ok = true;
    // The product worker has no way to run unconfined; the tests' library builds one that
    // does.
    const std::string confined = imaging::isolation::workerExecutable();
    const auto throughWorker = [&](bool sandboxed, imaging::TargetType type) {
        imaging::isolation::setWorkerExecutable(sandboxed ? confined
                                                          : imaging::isolation::unconfinedWorker());
        imaging::isolation::ImageWorker worker;
        const imaging::Error probed = worker.probe(in);
        if (probed != imaging::Error::Ok)
            return probed;
        const int out = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const imaging::Error result = out < 0 ? imaging::Error::OutputUnwritable
                                              : worker.developAndSave(in, out, type, 10);
        if (out >= 0)
            close(out);
        return result;
    };
    std::printf("%-6s %-12s %12s %12s %12s %10s %12s %10s\n", "target", "", "in process s",
                "sandboxed s", "difference s", "overhead", "unconfined s", "sandbox");
    for (const imaging::TargetType type : {imaging::TargetType::Jpeg, imaging::TargetType::Tiff}) {
        std::vector<Cost> direct, isolated, unconfined;
        for (int run = 0; run < runs; ++run) {
            // Turn about, so that no side always finds the file in a warmer cache.
            for (int side = 0; side < 3; ++side) {
                switch ((run + side) % 3) {
                case 0:
                    direct.push_back(measure([&] {
                        const imaging::Error probed = imaging::pipeline::probeRawFile(input);
                        return probed != imaging::Error::Ok
                            ? probed
                            : imaging::pipeline::developAndSave(input, output, type, 10);
                    }, &ok));
                    break;
                case 1:
                    isolated.push_back(measure([&] { return throughWorker(true, type); }, &ok));
                    break;
                default:
                    unconfined.push_back(measure([&] { return throughWorker(false, type); }, &ok));
                    break;
                }
            }
        }
        // Each run's sides follow one another, so their difference is the least
        // disturbed by whatever else the machine does meanwhile.
        const auto paired = [](const std::vector<Cost> &a, const std::vector<Cost> &b) {
            std::vector<double> differences;
            for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
                differences.push_back(a[i].wall - b[i].wall);
            std::sort(differences.begin(), differences.end());
            return differences.empty() ? 0.0 : differences[differences.size() / 2];
        };
        const char *target = type == imaging::TargetType::Jpeg ? "JPEG" : "TIFF";
        const double workerDifference = paired(isolated, direct);
        const double sandboxDifference = paired(isolated, unconfined);
        std::printf("%-6s %-12s %12s %12s %12.3f %9.1f%% %12s %9.1f%%\n", target, "wall paired",
                    "", "", workerDifference, 100.0 * workerDifference / median(direct, &Cost::wall),
                    "", 100.0 * sandboxDifference / median(unconfined, &Cost::wall));
        struct Row {
            const char *name;
            double (*statistic)(const std::vector<Cost> &, double Cost::*);
            double Cost::*part;
        };
        for (const Row &row : {Row{"wall median", median, &Cost::wall},
                               Row{"wall fastest", fastest, &Cost::wall},
                               Row{"CPU median", median, &Cost::cpu}}) {
            const double inProcess = row.statistic(direct, row.part);
            const double inWorker = row.statistic(isolated, row.part);
            const double withoutSandbox = row.statistic(unconfined, row.part);
            std::printf("%-6s %-12s %12.3f %12.3f %12.3f %9.1f%% %12.3f %9.1f%%\n", target,
                        row.name, inProcess, inWorker, inWorker - inProcess,
                        100.0 * (inWorker - inProcess) / inProcess, withoutSandbox,
                        100.0 * (inWorker - withoutSandbox) / withoutSandbox);
        }
    }
    imaging::isolation::setWorkerExecutable(confined);

    // The bare cost of a worker: the check alone, which reads only the file's header.
    std::vector<Cost> direct, isolated;
    for (int run = 0; run < 5 * runs; ++run) {
        direct.push_back(measure([&] { return imaging::pipeline::probeRawFile(input); }, &ok));
        isolated.push_back(measure([&] { return imaging::isolation::probeRawFile(input); }, &ok));
    }
    std::printf("check alone: %.4f s in process, %.4f s in a worker (wall)\n",
                median(direct, &Cost::wall), median(isolated, &Cost::wall));

    // The most memory a worker holds for the file: what the look-ahead budgets per worker.
    for (const imaging::TargetType type : {imaging::TargetType::Jpeg, imaging::TargetType::Tiff}) {
        const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        imaging::isolation::ImageWorker worker;
        ok = in >= 0 && out >= 0 && worker.probe(in) == imaging::Error::Ok
            && worker.developAndSave(in, out, type, 10) == imaging::Error::Ok && ok;
        std::printf("worker peak (%s): %.0f MB\n", type == imaging::TargetType::Jpeg ? "JPEG" : "TIFF",
                    double(worker.peakMemory()) / (1 << 20));
        for (const int fd : {in, out})
            if (fd >= 0)
                ::close(fd);
    }
    std::remove(output.c_str());
    if (!ok)
        std::printf("some conversions failed: the figures do not count\n");
    return ok ? 0 : 1;
}
