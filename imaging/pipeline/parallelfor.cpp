// SPDX-License-Identifier: GPL-3.0-or-later
#include "parallelfor.h"

#include "threadingseam.h"

#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace imaging {

namespace threadingseam {
// Decides how many threads a loop gets and runs one callable on all of them at once. runOnThreads
// starts helpers through startThread, takes a part itself, joins them and only then rethrows a
// failure. The atomics here steer this process-wide: threadCount overrides the core count, the
// refused pair makes chosen starts fail.
std::atomic<unsigned> threadCount{0};
std::atomic<unsigned> starts{0};
std::atomic<unsigned> refusedFirst{0};
std::atomic<unsigned> refusedCount{0};
} // namespace threadingseam

namespace {

// The cores beyond which one image's loops gain nothing.
constexpr unsigned mostThreads = 8;

template <typename Run>
std::thread startThread(Run &&run)
{
    using namespace threadingseam;
    const unsigned start = ++starts;
    const unsigned first = refusedFirst;
    // With first 2 and count 3, starts 2, 3 and 4 throw; first 0 refuses none.
    if (first != 0 && start >= first && start - first < refusedCount)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::forward<Run>(run));
}

} // namespace

unsigned usableThreads()
{
    // A forced count also bypasses the cap of mostThreads.
    if (const unsigned forced = threadingseam::threadCount)
        return forced;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = unsigned(std::max(1, CPU_COUNT(&set)));
    return std::min(cores, mostThreads);
}

unsigned rowsPerThread(unsigned rows)
{
    const unsigned workers = std::max(1u, std::min(usableThreads(), rows));
    // Rounds up: 10 rows on 4 threads give 3, so bands of 3, 3, 3 and 1. Zero rows give 1, never a
    // zero divisor.
    return std::max(1u, rows / workers + (rows % workers != 0));
}

void runOnThreads(unsigned threads, const std::function<void()> &run)
{
    // Keeps threads - 1 below from wrapping round at zero.
    threads = std::max(1u, threads);
    std::vector<std::exception_ptr> failures(threads);
    auto part = [&run, &failures](unsigned index) {
        try {
            run();
        } catch (...) {
            // An exception leaving a thread would terminate the process. Each index writes only
            // its own slot, so no lock is needed.
            failures[index] = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    helpers.reserve(threads - 1);
    for (unsigned index = 1; index < threads; ++index) {
        try {
            helpers.push_back(startThread([&part, index] { part(index); }));
        } catch (const std::system_error &) {
            // The system has no more threads to give: those running share the work.
            break;
        }
    }
    part(0);
    // Helpers use this frame's locals by reference, so all must end before anything is rethrown.
    for (std::thread &helper : helpers)
        helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace imaging
