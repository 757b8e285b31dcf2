// SPDX-License-Identifier: GPL-3.0-or-later
#include "lookahead.h"

#include "filedescriptor.h"
#include "isolation.h"
#include "sidecarfiles.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging::lookahead {

namespace {

constexpr std::uint64_t megabyte = 1024 * 1024;
constexpr std::uint64_t memoryPerJob = 250 * megabyte;
constexpr std::uint64_t largestBudget = 1280 * megabyte;

class EventDescriptor
{
public:
    EventDescriptor() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    int get() const { return m_fd.get(); }
    // Stays readable from now on.
    void signal()
    {
        const std::uint64_t one = 1;
        while (::write(m_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
    }

private:
    FileDescriptor m_fd;
};

std::uint64_t availableMemory()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kilobytes = 0;
    std::string unit;
    while (meminfo >> key >> kilobytes >> unit) {
        if (key == "MemAvailable:")
            return kilobytes * 1024;
    }
    return 0;
}

enum class State { Pending, Running, Prepared, Failed, Taken, Dropped };

struct Item {
    explicit Item(Conversion planned) : conversion(std::move(planned)) {}

    Conversion conversion;
    State state = State::Pending;
    bool awaited = false;           // a save waits for it: no stop ends it
    FileIdentity identity;          // of the input as it was opened
    std::vector<FileIdentity> sidecars;   // of the XMP sidecars it was developed with
    bool sidecarIgnored = false;    // one of them did not parse
    OutputFile prepared;            // the development's unnamed output file
    Error failure = Error::Ok;      // failed: the development's result
    std::uint64_t memoryEstimate = 0;
    EventDescriptor cancel;         // signalled to give the development up
    EventDescriptor done;           // signalled when the development has ended
};

// One list as handed over, with the threads that work on it.
struct List {
    std::vector<std::unique_ptr<Item>> items;
    std::size_t position = 0;       // the first item the caller has not reached yet
    std::size_t depth = 0;          // how far ahead of position work may go
    std::uint64_t budget = 0;
    std::uint64_t memoryInUse = 0;
    std::uint32_t running = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

std::mutex engineMutex;
std::condition_variable workChanged;
std::shared_ptr<List> currentList;
std::vector<std::shared_ptr<List>> endingLists;

std::atomic<std::uint64_t> developmentsStarted{0};
std::atomic<std::uint64_t> developmentsPrepared{0};
std::atomic<std::uint64_t> preparedTaken{0};
std::atomic<std::uint64_t> workDiscarded{0};
std::atomic<std::uint64_t> mostJobsAtOnce{0};

void removePrepared(Item &item)
{
    item.prepared.discard();
}

// Under engineMutex.
void drop(Item &item)
{
    switch (item.state) {
    case State::Pending:
        item.state = State::Dropped;
        break;
    case State::Running:
        if (item.awaited)
            return;
        item.state = State::Dropped;
        item.cancel.signal();
        ++workDiscarded;
        break;
    case State::Prepared:
        removePrepared(item);
        item.state = State::Dropped;
        ++workDiscarded;
        break;
    case State::Failed:
    case State::Taken:
    case State::Dropped:
        break;
    }
}

// Under engineMutex: the next item to develop, in the order of the list.
Item *nextItem(List &list)
{
    const std::size_t end = std::min(list.items.size(), list.position + list.depth);
    for (std::size_t i = list.position; i < end; ++i) {
        Item &item = *list.items[i];
        if (item.state != State::Pending)
            continue;
        // A file larger than the budget still goes when nothing else runs.
        if (list.memoryInUse > 0 && list.memoryInUse + item.memoryEstimate > list.budget)
            return nullptr;
        return &item;
    }
    return nullptr;
}

// Failures that belong to the file, and that a second attempt would meet again.
bool failureOfTheFile(Error error)
{
    return error == Error::NotRawImage || error == Error::DamagedFile;
}

// Runs on an engine thread, without engineMutex. The conversion that the caller
// reaches next runs at the program's own priority, the others below the window's.
bool develop(Item &item, bool next)
{
    const Conversion &conversion = item.conversion;
    int opened = -1;
    const Error openError = openInput(conversion.inputPath, &opened);
    const FileDescriptor input(opened);
    if (openError != Error::Ok || !identify(input.get(), &item.identity))
        return false;
    // The save's own rule (replace or not) decides when it takes the file.
    if (item.prepared.create(conversion.outputPath, true) != Error::Ok)
        return false;

    const int cancel = item.cancel.get();
    isolation::setChannelWait([cancel](int descriptor, int timeoutMs) {
        pollfd waiting[2] = {{descriptor, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, timeoutMs);
        if (ready > 0 && waiting[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        return ready;
    });
    isolation::setWorkerNice(next ? 0 : 10);
    isolation::ImageWorker worker;
    bool sidecarTooLarge = false;
    const std::vector<Sidecar> sidecars = openSidecars(conversion.inputPath, &sidecarTooLarge);
    item.sidecars = identitiesOf(sidecars);
    Error result = worker.probe(input.get());
    if (result == Error::Ok)
        result = worker.developAndSave(input.get(), item.prepared.descriptor(), conversion.type,
                                       SaveSettings{conversion.jpegQuality,
                                                    conversion.tiffBitsPerChannel,
                                                    conversion.tiffCompression},
                                       descriptorsOf(sidecars));
    item.sidecarIgnored = sidecarTooLarge || worker.sidecarIgnored();
    isolation::setChannelWait(nullptr);

    // The save's commit flushes the file to disk again, and finds nothing left to do
    // instead of holding up the window.
    if (result == Error::Ok)
        ::fsync(item.prepared.descriptor());
    // A file changed in place while it was read is no longer the file that was planned.
    FileIdentity after;
    if (!identify(input.get(), &after) || after != item.identity)
        return false;
    item.failure = result;
    return result == Error::Ok;
}

void serveList(const std::shared_ptr<List> &list)
{
    isolation::setOwnWorkers(true);
    std::unique_lock<std::mutex> lock(engineMutex);
    for (;;) {
        Item *item = nullptr;
        workChanged.wait(lock, [&] { return list->stopping || (item = nextItem(*list)) != nullptr; });
        if (list->stopping)
            return;
        const bool next = item == list->items[list->position].get();
        item->state = State::Running;
        list->memoryInUse += item->memoryEstimate;
        ++list->running;
        ++developmentsStarted;
        if (list->running > mostJobsAtOnce)
            mostJobsAtOnce = list->running;
        lock.unlock();

        const bool prepared = develop(*item, next);

        lock.lock();
        list->memoryInUse -= item->memoryEstimate;
        --list->running;
        if (item->state == State::Running && prepared) {
            item->state = State::Prepared;
            ++developmentsPrepared;
        } else {
            removePrepared(*item);
            if (item->state == State::Running)
                item->state = State::Failed;
        }
        item->done.signal();
        workChanged.notify_all();
    }
}

// Under engineMutex.
void stopList(List &list)
{
    list.stopping = true;
    for (auto &item : list.items)
        drop(*item);
    workChanged.notify_all();
}

void joinEndingLists(std::unique_lock<std::mutex> &lock)
{
    std::vector<std::shared_ptr<List>> ending;
    ending.swap(endingLists);
    lock.unlock();
    for (auto &list : ending)
        for (std::thread &thread : list->threads)
            thread.join();
    lock.lock();
}

void retireCurrentList()
{
    if (!currentList)
        return;
    stopList(*currentList);
    endingLists.push_back(std::move(currentList));
    currentList.reset();
}

} // namespace

std::uint64_t memoryBudget()
{
    return std::min(availableMemory() / 2, largestBudget);
}

std::uint32_t defaultJobs(std::size_t count)
{
    // The cores this process may run on, as taskset or a container's CPU set leaves them.
    cpu_set_t allowed;
    std::uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cores = std::max(1, CPU_COUNT(&allowed));
    const std::uint64_t byMemory = std::max<std::uint64_t>(1, availableMemory() / memoryPerJob);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>({cores, byMemory, count}));
}

void plan(std::vector<Conversion> conversions, std::uint32_t maxJobs)
{
    std::unique_lock<std::mutex> lock(engineMutex);
    retireCurrentList();
    joinEndingLists(lock);
    if (conversions.empty())
        return;

    auto list = std::make_shared<List>();
    for (Conversion &conversion : conversions) {
        auto item = std::make_unique<Item>(std::move(conversion));
        struct stat status;
        const std::uint64_t size =
            ::stat(item->conversion.inputPath.c_str(), &status) == 0 ? status.st_size : 0;
        item->memoryEstimate = 16 * size + 16 * megabyte;
        list->items.push_back(std::move(item));
    }
    const std::uint32_t jobs = maxJobs > 0
        ? static_cast<std::uint32_t>(std::min<std::size_t>(maxJobs, list->items.size()))
        : defaultJobs(list->items.size());
    list->depth = 2 * jobs;
    list->budget = memoryBudget();
    try {
        for (std::uint32_t i = 0; i < jobs; ++i)
            list->threads.emplace_back(serveList, list);
    } catch (const std::system_error &) {
        // Fewer threads still work; none at all leaves every file to its save.
        if (list->threads.empty())
            throw;
    }
    currentList = std::move(list);
}

void stop()
{
    const std::lock_guard<std::mutex> lock(engineMutex);
    retireCurrentList();
}

void shutdown()
{
    std::unique_lock<std::mutex> lock(engineMutex);
    retireCurrentList();
    joinEndingLists(lock);
}

bool takePrepared(const Conversion &conversion, const FileIdentity &input,
                  OutputFile &destination, Error *result,
                  const std::vector<FileIdentity> &sidecars, bool *sidecarIgnored)
{
    std::unique_lock<std::mutex> lock(engineMutex);
    const std::shared_ptr<List> list = currentList;
    if (!list)
        return false;

    std::size_t index = list->position;
    while (index < list->items.size()
           && (list->items[index]->conversion.inputPath != conversion.inputPath
               || list->items[index]->conversion.outputPath != conversion.outputPath))
        ++index;
    if (index == list->items.size())
        return false;   // not on the list: the list stays where it is
    for (std::size_t i = list->position; i < index; ++i)
        drop(*list->items[i]);
    list->position = index + 1;
    workChanged.notify_all();

    Item &item = *list->items[index];
    if (item.conversion.type != conversion.type
        || item.conversion.jpegQuality != conversion.jpegQuality
        || item.conversion.tiffBitsPerChannel != conversion.tiffBitsPerChannel
        || item.conversion.tiffCompression != conversion.tiffCompression) {
        drop(item);
        return false;
    }
    if (item.state == State::Running) {
        item.awaited = true;
        lock.unlock();
        bool givenUp = false;
        for (;;) {
            const int ready = isolation::waitReadable(item.done.get(), 1000);
            if (ready > 0)
                break;
            if (ready < 0 && errno == ECANCELED) {
                givenUp = true;
                break;
            }
        }
        lock.lock();
        item.awaited = false;
        if (givenUp) {
            drop(item);
            *result = Error::Internal;
            return true;
        }
    }
    const bool unchanged = input == item.identity;
    if (item.state == State::Failed && unchanged && failureOfTheFile(item.failure)) {
        item.state = State::Taken;
        *result = item.failure;
        return true;
    }
    if (item.state != State::Prepared || !unchanged || sidecars != item.sidecars
        || destination.takeFileOf(item.prepared) != Error::Ok) {
        drop(item);
        return false;
    }
    // Now holds the destination's empty file.
    item.prepared.discard();
    item.state = State::Taken;
    ++preparedTaken;
    if (sidecarIgnored)
        *sidecarIgnored = item.sidecarIgnored;
    *result = Error::Ok;
    return true;
}

Statistics statistics()
{
    return Statistics{developmentsStarted, developmentsPrepared, preparedTaken, workDiscarded,
                      mostJobsAtOnce};
}

} // namespace imaging::lookahead
