// SPDX-License-Identifier: GPL-3.0-or-later
#include "parallelfor.h"

#include "threadingseam.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>

namespace imaging {

namespace threadingseam {
// At zero these leave the code to itself: threadCount, when set, overrides every other limit in
// usableThreads(), and refusedFirst and refusedCount make startThread() fail as if the system had
// no threads left.
std::atomic<unsigned> threadCount{0};
std::atomic<unsigned> starts{0};
std::atomic<unsigned> refusedFirst{0};
std::atomic<unsigned> refusedCount{0};
} // namespace threadingseam

namespace {

// The cores beyond which one image's loops gain nothing.
constexpr unsigned mostThreads = 8;

std::atomic<unsigned> threadLimit{0};

template <typename Run>
std::thread startThread(Run &&run)
{
    using namespace threadingseam;
    const unsigned start = ++starts;
    const unsigned first = refusedFirst;
    // Starts count from 1: with refusedFirst 3 and refusedCount 2, the third and fourth starts
    // throw and the fifth goes through.
    if (first != 0 && start >= first && start - first < refusedCount)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::forward<Run>(run));
}

} // namespace

struct ThreadTeam::Crew {
    std::mutex lock;
    std::condition_variable wake;      // a round begins, or the team ends
    std::condition_variable finished;  // a helper has ended its part of the round
    const std::function<void(unsigned)> *part = nullptr;
    unsigned round = 0;
    unsigned taking = 0;               // helpers 1..taking run this round
    unsigned done = 0;
    bool ending = false;
    bool busy = false;
    std::vector<std::thread> helpers;

    // A helper sleeps until the round number differs from the last it saw, so one that starts late
    // still joins a round already announced.
    void serve(unsigned index)
    {
        unsigned seen = 0;
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            wake.wait(held, [&] { return ending || round != seen; });
            if (ending)
                return;
            seen = round;
            // Must come before part is read: a helper left out of the round may wake after it has
            // ended, when part is null again. It isn't counted in done either.
            if (index > taking)
                continue;
            const std::function<void(unsigned)> &run = *part;
            held.unlock();
            run(index);   // catches all that it throws
            held.lock();
            if (++done == taking)
                finished.notify_one();
        }
    }
};

namespace {

// Set only in the thread that built the team, so a loop started from inside a helper finds no crew
// and starts threads of its own.
thread_local ThreadTeam::Crew *currentCrew = nullptr;

} // namespace

ThreadTeam::ThreadTeam(unsigned threads)
{
    // A team built inside another stays empty, and the loops go on using the outer one.
    if (currentCrew)
        return;
    m_crew = std::make_unique<Crew>();
    Crew *crew = m_crew.get();
    crew->helpers.reserve(threads > 1 ? threads - 1 : 0);
    for (unsigned index = 1; index < threads; ++index) {
        try {
            crew->helpers.push_back(startThread([crew, index] { crew->serve(index); }));
        } catch (const std::system_error &) {
            // Stopping at the first refusal keeps the indices 1..helpers.size() without gaps,
            // which taking relies on.
            break;   // a smaller team
        }
    }
    currentCrew = crew;
}

ThreadTeam::~ThreadTeam()
{
    if (!m_crew)
        return;
    // Clears the calling thread's pointer, so a team must end in the thread that built it.
    currentCrew = nullptr;
    {
        const std::lock_guard<std::mutex> held(m_crew->lock);
        m_crew->ending = true;
    }
    m_crew->wake.notify_all();
    for (std::thread &helper : m_crew->helpers)
        helper.join();
}

unsigned usableThreads()
{
    if (const unsigned forced = threadingseam::threadCount)
        return forced;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    // The affinity mask, where it can be read, replaces the hardware's count, so a process
    // confined to 2 of 16 cores gets 2.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cores = unsigned(std::max(1, CPU_COUNT(&set)));
    const unsigned limit = threadLimit.load(std::memory_order_relaxed);
    return std::min({cores, mostThreads, limit ? limit : mostThreads});
}

void limitThreads(unsigned threads)
{
    threadLimit.store(threads, std::memory_order_relaxed);
}

unsigned rowsPerThread(unsigned rows)
{
    const unsigned workers = std::max(1u, std::min(usableThreads(), rows));
    // Rounded up: 10 rows on 4 threads give 3, so parts of 3, 3, 3 and 1. No rows still give 1, so
    // a loop stepping by it advances.
    return std::max(1u, rows / workers + (rows % workers != 0));
}

// Each thread taking part calls run once, the caller included, so run itself must divide the work,
// and must finish it even if fewer threads than asked for come.
void runOnThreads(unsigned threads, const std::function<void()> &run)
{
    threads = std::max(1u, threads);
    std::vector<std::exception_ptr> failures(threads);
    auto part = [&run, &failures](unsigned index) {
        try {
            run();
        } catch (...) {
            // One slot per index needs no lock. Failures are rethrown only after all threads have
            // ended, since they use this call's locals; the lowest index wins.
            failures[index] = std::current_exception();
        }
    };
    ThreadTeam::Crew *crew = currentCrew;
    // A nested call from the caller's own part finds busy set and takes the path below, as a
    // second round would overwrite the one still running.
    if (crew && !crew->busy && threads > 1 && !crew->helpers.empty()) {
        const std::function<void(unsigned)> teamPart = part;
        {
            const std::lock_guard<std::mutex> held(crew->lock);
            crew->busy = true;
            crew->part = &teamPart;
            crew->taking = unsigned(std::min<std::size_t>(threads - 1, crew->helpers.size()));
            crew->done = 0;
            ++crew->round;
        }
        crew->wake.notify_all();
        part(0);
        {
            std::unique_lock<std::mutex> held(crew->lock);
            crew->finished.wait(held, [crew] { return crew->done == crew->taking; });
            crew->part = nullptr;
            crew->busy = false;
        }
        for (const std::exception_ptr &failure : failures)
            if (failure)
                std::rethrow_exception(failure);
        return;
    }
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
    for (std::thread &helper : helpers)
        helper.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
}

} // namespace imaging
