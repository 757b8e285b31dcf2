// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-isolation-overhead [RUNS [INPUT]]
//
// What the worker process costs: converts INPUT (default IMG_5952.CR2) RUNS times to
// JPEG (quality 10) and to TIFF, both in this process (the pipeline called directly)
// and through the worker (isolation.h), as createImageRef and saveImage do with a
// worker kept in reserve, turn about, and prints the median wall time of each and the
// difference in per cent of the conversion. Run it pinned (taskset -c 0,1) to compare
// with the conversion benchmark.

#include "isolation.h"
#include "rawpipeline.h"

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
    std::printf("%-6s %-12s %12s %12s %12s %10s\n", "target", "", "in process s",
                "in worker s", "difference s", "overhead");
    // As the initialised library does: each image's worker has started while the
    // previous image was converted.
    imaging::isolation::keepWorkerReady(true);
    bool ok = true;
    for (const imaging::TargetType type : {imaging::TargetType::Jpeg, imaging::TargetType::Tiff}) {
        std::vector<Cost> direct, isolated;
        for (int run = 0; run < runs; ++run) {
            // Turn about, so that neither side always finds the file in a warmer cache.
            for (int side = 0; side < 2; ++side) {
                if ((run + side) % 2 == 0)
                    direct.push_back(measure([&] {
                        const imaging::Error probed = imaging::pipeline::probeRawFile(input);
                        return probed != imaging::Error::Ok
                            ? probed
                            : imaging::pipeline::developAndSave(input, output, type, 10);
                    }, &ok));
                else
                    isolated.push_back(measure([&] {
                        imaging::isolation::ImageWorker worker;
                        const imaging::Error probed = worker.probe(input);
                        return probed != imaging::Error::Ok
                            ? probed
                            : worker.developAndSave(input, output, type, 10);
                    }, &ok));
            }
        }
        // Each run's two sides follow one another, so their difference is the least
        // disturbed by whatever else the machine does meanwhile.
        std::vector<double> differences;
        for (std::size_t i = 0; i < direct.size() && i < isolated.size(); ++i)
            differences.push_back(isolated[i].wall - direct[i].wall);
        std::sort(differences.begin(), differences.end());
        const double pairedDifference = differences[differences.size() / 2];
        std::printf("%-6s %-12s %12s %12s %12.3f %9.1f%%\n",
                    type == imaging::TargetType::Jpeg ? "JPEG" : "TIFF", "wall paired", "", "",
                    pairedDifference, 100.0 * pairedDifference / median(direct, &Cost::wall));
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
            const char *name = row.name;
            std::printf("%-6s %-12s %12.3f %12.3f %12.3f %9.1f%%\n",
                        type == imaging::TargetType::Jpeg ? "JPEG" : "TIFF", name, inProcess,
                        inWorker, inWorker - inProcess, 100.0 * (inWorker - inProcess) / inProcess);
        }
    }

    // The bare cost of a worker: the check alone, which reads only the file's header.
    std::vector<Cost> direct, isolated;
    for (int run = 0; run < 5 * runs; ++run) {
        direct.push_back(measure([&] { return imaging::pipeline::probeRawFile(input); }, &ok));
        isolated.push_back(measure([&] { return imaging::isolation::probeRawFile(input); }, &ok));
    }
    std::printf("check alone: %.4f s in process, %.4f s in a worker (wall)\n",
                median(direct, &Cost::wall), median(isolated, &Cost::wall));
    std::remove(output.c_str());
    if (!ok)
        std::printf("some conversions failed: the figures do not count\n");
    return ok ? 0 : 1;
}
