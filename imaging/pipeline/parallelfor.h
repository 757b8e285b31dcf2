// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The one way the pipeline spreads its work over the cores: numbered tasks, taken in
// turn from one counter by threads on the cores this process may use. No task's result
// may depend on the thread that runs it or on the tasks beside it, so that the output
// is the same on any number of cores. Where the system refuses a thread, the threads it
// gave (down to the calling thread alone) do that thread's share.

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

namespace imaging {

// The threads worth starting for one image: the cores this process may run on,
// at most eight, beyond which memory bandwidth and not arithmetic sets the pace.
unsigned usableThreads();

// Holds usableThreads() to at most `threads` from now on (0: no limit but the cores):
// for a worker that shares the cores with other workers developing beside it, where
// threads of its own would only take turns with theirs.
void limitThreads(unsigned threads);

// Runs run() on the calling thread and on up to threads - 1 threads more, and returns
// when every one has ended. The first exception thrown by any run() is thrown here.
// Inside a ThreadTeam's life on its own thread, the more threads are the team's.
void runOnThreads(unsigned threads, const std::function<void()> &run);

// Threads started once for all the loops the constructing thread runs until the team
// ends (one file's development and saving): a thread and its allocator's memory then
// serve every loop instead of each loop starting and ending threads of its own, whose
// stacks and buffers the kernel would hand out and zero anew. Threads the system
// refuses leave a smaller team. A team made while another is in force on the same
// thread adds nothing; loops run from a task, or from another thread, start their own.
class ThreadTeam
{
public:
    explicit ThreadTeam(unsigned threads = usableThreads());
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam &) = delete;
    ThreadTeam &operator=(const ThreadTeam &) = delete;

    struct Crew;

private:
    std::unique_ptr<Crew> m_crew;
};

// Runs work(task) for every task in [0, tasks), where work is what makeWorker() made
// on the thread running the task: per-thread buffers live as long as the thread's part.
template <typename MakeWorker>
void parallelForWith(unsigned tasks, const MakeWorker &makeWorker)
{
    std::atomic<unsigned> next{0};
    std::atomic<bool> failed{false};
    runOnThreads(std::min(usableThreads(), tasks), [&] {
        try {
            auto work = makeWorker();
            for (unsigned task = next++; task < tasks && !failed; task = next++)
                work(task);
        } catch (...) {
            failed = true;
            throw;
        }
    });
}

// Runs work(task) for every task in [0, tasks).
template <typename Work>
void parallelFor(unsigned tasks, const Work &work)
{
    parallelForWith(tasks, [&work] { return [&work](unsigned task) { work(task); }; });
}

// Bands of rows of this size, one a thread.
unsigned rowsPerThread(unsigned rows);

// Runs work(first, end) over bands of `each` rows (by default one band a thread):
// band b is always [b * each, min(rows, (b + 1) * each)), whichever thread takes it.
template <typename Work>
void onRows(unsigned rows, const Work &work, unsigned each = 0)
{
    if (each == 0)
        each = rowsPerThread(rows);
    each = std::max(1u, each);
    const unsigned bands = rows / each + (rows % each != 0);
    parallelFor(bands, [&work, rows, each](unsigned band) {
        const unsigned first = band * each;
        work(first, first + std::min(each, rows - first));
    });
}

} // namespace imaging
