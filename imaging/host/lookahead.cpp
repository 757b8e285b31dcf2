// SPDX-License-Identifier: GPL-3.0-or-later
#include "lookahead.h"

#include "filedescriptor.h"
#include "machine.h"
#include "sidecarfiles.h"
#include "workerprotocol.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace imaging::lookahead {

namespace {

constexpr std::uint64_t megabyte = 1024 * 1024;
// Before any worker has been measured: LibRaw's four 16-bit channels per pixel for a
// RAW file of one to two bytes per pixel, and the worker's own libraries.
constexpr std::uint64_t assumedBytesPerInputByte = 16;
constexpr std::uint64_t workerBaseMemory = 16 * megabyte;
// What a worker of a typical RAW file needs, until one has been measured.
constexpr std::uint64_t assumedWorkerPeak = 256 * megabyte;
// The rest stays for the window, the caller's own worker and the other programs.
constexpr std::uint64_t budgetShareDivisor = 2;
// Prepared files kept ahead of the caller for each job: one being developed, one ready.
constexpr std::size_t preparedPerJob = 2;
// An output file's size by the RAW file's: a JPEG is smaller than the RAW data, an
// 8-bit TIFF holds three bytes per pixel.
constexpr std::uint64_t jpegBytesPerInputByte = 1;
constexpr std::uint64_t tiffBytesPerInputByte = 6;
// What a job holds open: its development's input, output, output folder, two events and
// the input's XMP sidecars, and the file it has prepared ahead with its input and folder.
constexpr std::uint64_t descriptorsPerJob = 8 + protocol::maxSidecars;
// The rest stays for the caller's own files and workers, and for the program.
constexpr std::uint64_t descriptorShareDivisor = 2;
// Developments ahead run below the window's priority; the one the caller reaches next
// runs at the program's own.
constexpr int aheadNice = 10;

// The threads of one development: the cores shared out among the developments that
// can run beside it, which to the end of the list are no more than the files left. A
// long list thus develops each file on one thread, as many at once as there are cores,
// while the last files and a file alone take more.
unsigned threadsOfDevelopment(std::uint32_t cores, std::size_t jobs, std::size_t filesLeft)
{
    const std::size_t sharing = std::max<std::size_t>(1, std::min(jobs, filesLeft));
    return unsigned(std::max<std::size_t>(1, cores / sharing));
}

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

// Held only while a development is under way (and by a save that waits for it).
struct Events {
    EventDescriptor cancel;         // signalled to give the development up
    EventDescriptor done;           // signalled when the development has ended
};

enum class Stage { Pending, Running, Prepared, Failed, Taken, Dropped };

struct Item {
    Item(Conversion planned, std::size_t place) : conversion(std::move(planned)), index(place) {}

    Conversion conversion;
    std::size_t index;              // in the list
    Stage state = Stage::Pending;
    bool awaited = false;           // a save waits for it: no stop ends it
    bool requeue = false;           // given up to be developed again later
    FileIdentity identity;          // of the input as it was opened
    std::vector<FileIdentity> sidecars;   // of the XMP sidecars it was developed with
    bool sidecarIgnored = false;    // one of them did not parse
    OutputFile prepared;            // the development's unnamed output file
    Error failure = Error::Ok;      // failed: the development's result
    double seconds = 0;             // how long the development took
    std::string detail;             // and its cause
    std::shared_ptr<Events> events;
    // The input as it was opened, for the save's input stream, until the save or a stop
    // takes the item.
    std::optional<FileDescriptor> input;
};

// One list as handed over, with the threads that work on it.
struct List {
    std::vector<std::unique_ptr<Item>> items;
    std::size_t position = 0;       // the first item the caller has not reached yet
    std::size_t depth = 0;          // how far ahead of position work may go
    std::uint64_t budget = 0;
    std::uint64_t memoryInUse = 0;
    std::uint64_t diskInUse = 0;    // the expected size of the outputs under way
    std::uint32_t running = 0;
    std::uint32_t waiting = 0;     // threads that wait for work or for room
    std::uint32_t cores = 1;       // that the process could use when it was planned
    bool stopping = false;
    std::set<std::pair<dev_t, ino_t>> cleanedFolders;
    std::vector<std::thread> threads;
};

std::uint64_t fileSystemRoom(int folderFd)
{
    struct statvfs status;
    if (::fstatvfs(folderFd, &status) != 0)
        return UINT64_MAX;
    return std::uint64_t(status.f_bavail) * status.f_frsize;
}

Capacity measuredCapacity()
{
    return Capacity{machine::usableCores(), machine::availableMemory(),
                    machine::descriptorsLeft()};
}

std::uint64_t outputEstimate(const Conversion &conversion, std::uint64_t inputSize)
{
    return inputSize
        * (conversion.type == TargetType::Tiff ? tiffBytesPerInputByte : jpegBytesPerInputByte);
}

// Failures that belong to the file, and that a second attempt would meet again: a
// time limit is two hundred times what a RAW file takes, and a read that never returns
// would not return for the save either.
bool failureOfTheFile(Error error)
{
    return error == Error::NotRawImage || error == Error::DamagedFile
        || error == Error::InputTruncated || error == Error::ImageDataDamaged
        || error == Error::CameraNotSupported || error == Error::InputTooLarge
        || error == Error::StoppedTimeLimit || error == Error::StoppedByInheritedLimit;
}

// The engine's threads take no signals: a program's handler runs on a thread of its own
// choosing, never in the middle of a development.
template<typename Function>
std::thread startEngineThread(Function function)
{
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        std::thread thread(std::move(function));
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
}

class ImageAheadWorker : public AheadWorker
{
public:
    explicit ImageAheadWorker(const isolation::WorkerOptions &options) : m_worker(options) {}

    Error develop(int inputFd, int outputFd, const Conversion &conversion,
                  const std::vector<int> &sidecars) override
    {
        const Error result = m_worker.probe(inputFd);
        if (result != Error::Ok)
            return result;
        return m_worker.developAndSave(inputFd, outputFd, conversion.type,
                                       SaveSettings{conversion.jpegQuality,
                                                    conversion.tiffBitsPerChannel,
                                                    conversion.tiffCompression},
                                       sidecars);
    }
    const std::string &detail() const override { return m_worker.detail(); }
    std::uint64_t peakMemory() const override { return m_worker.peakMemory(); }
    bool sidecarIgnored() const override { return m_worker.sidecarIgnored(); }

private:
    isolation::ImageWorker m_worker;
};

} // namespace

struct Engine::State {
    explicit State(EngineSetup given) : setup(std::move(given))
    {
        if (!setup.makeWorker)
            setup.makeWorker = [](const isolation::WorkerOptions &options) {
                return std::unique_ptr<AheadWorker>(new ImageAheadWorker(options));
            };
        if (!setup.capacity)
            setup.capacity = measuredCapacity;
        if (!setup.freeSpace)
            setup.freeSpace = fileSystemRoom;
        if (!setup.memoryLeft)
            setup.memoryLeft = machine::availableMemory;
    }

    void drop(Item &item);
    void giveUp(Item &item);
    Item *nextItem(List &list);
    bool fits(const List &list, std::uint64_t memory, std::uint64_t disk, int folderFd) const;
    Error develop(Item &item, bool next, unsigned threads, const Events &events, int inputFd,
                  std::uint64_t *peak);
    void serveItem(std::unique_lock<std::mutex> &lock, List &list, Item &item);
    void serveList(const std::shared_ptr<List> &list);
    std::uint32_t jobsFor(const Capacity &capacity, std::size_t count) const;
    static std::uint64_t jobsByDescriptors(const Capacity &capacity);
    std::uint64_t estimate(std::uint64_t inputSize) const;
    void stopList(List &list);
    void joinEndingLists(std::unique_lock<std::mutex> &lock);
    void retireCurrentList();
    void learnPeak(std::uint64_t peak, std::uint64_t inputSize);

    EngineSetup setup;
    std::mutex mutex;
    std::condition_variable workChanged;
    std::shared_ptr<List> currentList;
    std::vector<std::shared_ptr<List>> endingLists;
    std::uint32_t holds = 0;

    // The most memory per byte of RAW file, in 1/1024ths, and the largest peak that a
    // worker of this engine has needed.
    std::atomic<std::uint64_t> measuredPerInputByte{0};
    std::atomic<std::uint64_t> largestPeak{0};

    std::atomic<std::uint64_t> developmentsStarted{0};
    std::atomic<std::uint64_t> developmentsPrepared{0};
    std::atomic<std::uint64_t> preparedTaken{0};
    std::atomic<std::uint64_t> workDiscarded{0};
    std::atomic<std::uint64_t> mostJobsAtOnce{0};
};

// Under mutex.
void Engine::State::drop(Item &item)
{
    // The thread that develops the item still reads its input.
    if (item.state != Stage::Running)
        item.input.reset();
    switch (item.state) {
    case Stage::Pending:
        item.state = Stage::Dropped;
        break;
    case Stage::Running:
        if (item.awaited)
            return;
        item.state = Stage::Dropped;
        item.requeue = false;
        if (item.events)
            item.events->cancel.signal();
        ++workDiscarded;
        break;
    case Stage::Prepared:
        item.prepared.discard();
        item.state = Stage::Dropped;
        ++workDiscarded;
        break;
    case Stage::Failed:
    case Stage::Taken:
    case Stage::Dropped:
        break;
    }
}

// Under mutex: like drop(), but the item stays on the list to be developed again.
void Engine::State::giveUp(Item &item)
{
    if (item.state == Stage::Prepared) {
        item.prepared.discard();
        item.state = Stage::Pending;
        ++workDiscarded;
    } else if (item.state == Stage::Running && !item.awaited && !item.requeue) {
        item.requeue = true;
        if (item.events)
            item.events->cancel.signal();
        ++workDiscarded;
    }
}

// Under mutex: the next item to develop, in the order of the list.
Item *Engine::State::nextItem(List &list)
{
    if (holds > 0)
        return nullptr;
    const std::size_t end = std::min(list.items.size(), list.position + list.depth);
    for (std::size_t i = list.position; i < end; ++i) {
        Item &item = *list.items[i];
        if (item.state == Stage::Pending)
            return &item;
    }
    return nullptr;
}

// Under mutex: whether a development of these needs may start now. A file larger than
// the budget still goes when nothing else runs.
bool Engine::State::fits(const List &list, std::uint64_t memory, std::uint64_t disk,
                         int folderFd) const
{
    if (holds > 0)
        return false;
    if (list.memoryInUse > 0
        && (list.memoryInUse + memory > list.budget
            || memory > setup.memoryLeft() / budgetShareDivisor))
        return false;
    // Room for this output and the ones under way, and as much again for the file
    // that the caller writes itself meanwhile.
    return setup.freeSpace(folderFd) >= list.diskInUse + 2 * disk;
}

void Engine::State::learnPeak(std::uint64_t peak, std::uint64_t inputSize)
{
    if (peak == 0 || inputSize == 0)
        return;
    const std::uint64_t perByte =
        (peak > workerBaseMemory ? peak - workerBaseMemory : 0) * 1024 / inputSize + 1;
    std::uint64_t known = measuredPerInputByte;
    while (perByte > known && !measuredPerInputByte.compare_exchange_weak(known, perByte)) {
    }
    known = largestPeak;
    while (peak > known && !largestPeak.compare_exchange_weak(known, peak)) {
    }
}

// Runs on an engine thread, without the mutex, once the item's input is open and its
// output created.
Error Engine::State::develop(Item &item, bool next, unsigned threads, const Events &events,
                             int inputFd, std::uint64_t *peak)
{
    const int cancel = events.cancel.get();
    isolation::WorkerOptions options;
    options.wait = [cancel](int descriptor, int timeoutMs) {
        pollfd waiting[2] = {{descriptor, POLLIN, 0}, {cancel, POLLIN, 0}};
        const int ready = ::poll(waiting, 2, timeoutMs);
        if (ready > 0 && waiting[1].revents != 0) {
            errno = ECANCELED;
            return -1;
        }
        return ready;
    };
    options.nice = next ? 0 : aheadNice;
    options.ownWorker = true;
    options.threads = threads;
    Error result = Error::Internal;
    const auto start = std::chrono::steady_clock::now();
    try {
        // Opened by the program, like the input; what they are is kept to tell whether
        // a save finds the same ones.
        bool sidecarTooLarge = false;
        const std::vector<Sidecar> sidecars =
            openSidecars(item.conversion.inputPath, &sidecarTooLarge);
        item.sidecars = identitiesOf(sidecars);
        const std::unique_ptr<AheadWorker> worker = setup.makeWorker(options);
        result = worker->develop(inputFd, item.prepared.descriptor(), item.conversion,
                                 descriptorsOf(sidecars));
        item.detail = result == Error::Ok ? std::string() : worker->detail();
        item.sidecarIgnored = sidecarTooLarge || worker->sidecarIgnored();
        *peak = worker->peakMemory();
    } catch (const std::bad_alloc &) {
        result = Error::OutOfMemory;
    }
    item.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The save's commit flushes the file to disk again, and finds nothing left to do
    // instead of holding up the window.
    if (result == Error::Ok)
        ::fsync(item.prepared.descriptor());
    return result;
}

// Under mutex, on an engine thread: develops the item claimed for it, if it gets to.
void Engine::State::serveItem(std::unique_lock<std::mutex> &lock, List &list, Item &item)
{
    const bool next = &item == list.items[list.position].get();
    item.state = Stage::Running;
    item.requeue = false;
    item.failure = Error::Internal;   // whatever ends it early is no failure of the file
    item.detail.clear();
    std::shared_ptr<Events> events;
    try {
        events = std::make_shared<Events>();
    } catch (const std::bad_alloc &) {
    }
    item.events = events;
    lock.unlock();

    // The input is opened once, as an input stream opens it; a file that cannot be
    // opened, or an output folder that takes no file, is left to the save.
    int opened = -1;
    const bool ready = events && events->cancel.get() >= 0 && events->done.get() >= 0
        && openInput(item.conversion.inputPath, &opened) == Error::Ok;
    FileDescriptor input(opened);
    const bool created = ready && identify(input.get(), &item.identity)
        && item.prepared.create(item.conversion.outputPath, true) == Error::Ok;
    const auto inputSize = created ? static_cast<std::uint64_t>(item.identity.size) : 0;
    struct stat folder;
    const bool cleaning = created && ::fstat(item.prepared.folderDescriptor(), &folder) == 0;

    lock.lock();
    if (created && item.state == Stage::Running)
        item.input.emplace(std::move(input));
    const int inputFd = item.input ? item.input->get() : -1;
    // The first development of a run into a folder removes what killed runs left there.
    if (cleaning && list.cleanedFolders.emplace(folder.st_dev, folder.st_ino).second) {
        lock.unlock();
        removeLeftoverTemporaries(item.prepared.folderDescriptor(),
                                  setup.leftoversMadeBefore.tv_sec != 0
                                      ? setup.leftoversMadeBefore
                                      : processStart());
        lock.lock();
    }
    Error result = item.failure;
    if (created) {
        const std::uint64_t memory = estimate(inputSize);
        const std::uint64_t disk = outputEstimate(item.conversion, inputSize);
        const int folderFd = item.prepared.folderDescriptor();
        // A save that waits for the item takes it whatever the budget: it would
        // otherwise develop the file itself.
        ++list.waiting;
        workChanged.wait(lock, [&] {
            return item.state != Stage::Running || item.requeue || item.awaited
                || fits(list, memory, disk, folderFd);
        });
        --list.waiting;
        if (item.state == Stage::Running && !item.requeue) {
            list.memoryInUse += memory;
            list.diskInUse += disk;
            ++list.running;
            ++developmentsStarted;
            if (list.running > mostJobsAtOnce)
                mostJobsAtOnce = list.running;
            const unsigned threads = threadsOfDevelopment(list.cores, list.threads.size(),
                                                          list.items.size() - item.index);
            lock.unlock();

            std::uint64_t peak = 0;
            result = develop(item, next, threads, *events, inputFd, &peak);
            learnPeak(peak, inputSize);
            // A file changed in place while it was read is no longer the file that was
            // planned.
            FileIdentity after;
            if (!identify(inputFd, &after) || after != item.identity)
                result = Error::Internal;

            lock.lock();
            list.memoryInUse -= memory;
            list.diskInUse -= disk;
            --list.running;
        }
    }
    if (item.state == Stage::Running && item.requeue) {
        item.prepared.discard();
        item.input.reset();
        item.state = Stage::Pending;
        item.requeue = false;
    } else if (item.state == Stage::Running && result == Error::Ok) {
        item.state = Stage::Prepared;
        ++developmentsPrepared;
    } else {
        item.prepared.discard();
        if (item.state == Stage::Running) {
            item.state = Stage::Failed;
            item.failure = result;
        } else {
            item.input.reset();
        }
    }
    if (events)
        events->done.signal();
    item.events.reset();
    workChanged.notify_all();
}

void Engine::State::serveList(const std::shared_ptr<List> &list)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        Item *item = nullptr;
        ++list->waiting;
        workChanged.wait(lock, [&] { return list->stopping || (item = nextItem(*list)) != nullptr; });
        --list->waiting;
        if (list->stopping)
            return;
        serveItem(lock, *list, *item);
    }
}

// Under mutex.
void Engine::State::stopList(List &list)
{
    list.stopping = true;
    for (auto &item : list.items)
        drop(*item);
    workChanged.notify_all();
}

void Engine::State::joinEndingLists(std::unique_lock<std::mutex> &lock)
{
    std::vector<std::shared_ptr<List>> ending;
    ending.swap(endingLists);
    lock.unlock();
    for (auto &list : ending)
        for (std::thread &thread : list->threads)
            thread.join();
    lock.lock();
}

void Engine::State::retireCurrentList()
{
    if (!currentList)
        return;
    stopList(*currentList);
    endingLists.push_back(std::move(currentList));
    currentList.reset();
}

std::uint32_t Engine::State::jobsFor(const Capacity &capacity, std::size_t count) const
{
    const std::uint64_t peak = largestPeak;
    const std::uint64_t perWorker = peak != 0 ? peak : assumedWorkerPeak;
    const std::uint64_t byMemory = std::max<std::uint64_t>(1, capacity.memoryBytes / perWorker);
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>({std::max(1u, capacity.cores), byMemory, count,
                                 jobsByDescriptors(capacity)}));
}

std::uint64_t Engine::State::jobsByDescriptors(const Capacity &capacity)
{
    if (capacity.descriptors == 0)
        return UINT64_MAX;
    return capacity.descriptors / descriptorShareDivisor / descriptorsPerJob;
}

std::uint64_t Engine::State::estimate(std::uint64_t inputSize) const
{
    const std::uint64_t perByte = measuredPerInputByte;
    if (perByte == 0)
        return assumedBytesPerInputByte * inputSize + workerBaseMemory;
    return inputSize * perByte / 1024 + workerBaseMemory;
}

Engine::Engine(EngineSetup setup) : m(std::make_unique<State>(std::move(setup))) {}

Engine::~Engine()
{
    shutdown();
}

std::uint64_t Engine::memoryEstimate(std::uint64_t inputSize) const
{
    return m->estimate(inputSize);
}

std::uint64_t Engine::memoryBudget() const
{
    return m->setup.capacity().memoryBytes / budgetShareDivisor;
}

std::uint32_t Engine::defaultJobs(std::size_t count) const
{
    return m->jobsFor(m->setup.capacity(), count);
}

void Engine::plan(std::vector<Conversion> conversions, std::uint32_t maxJobs)
{
    std::unique_lock<std::mutex> lock(m->mutex);
    m->retireCurrentList();
    m->joinEndingLists(lock);
    if (conversions.empty())
        return;

    auto list = std::make_shared<List>();
    list->items.reserve(conversions.size());
    for (Conversion &conversion : conversions)
        list->items.push_back(std::make_unique<Item>(std::move(conversion), list->items.size()));
    const Capacity capacity = m->setup.capacity();
    // None at all when the process has too few descriptors left: the saves do the work.
    const std::uint32_t jobs = maxJobs > 0
        ? static_cast<std::uint32_t>(std::min<std::uint64_t>(
            {maxJobs, list->items.size(), State::jobsByDescriptors(capacity)}))
        : m->jobsFor(capacity, list->items.size());
    if (jobs == 0)
        return;
    list->depth = preparedPerJob * jobs;
    list->budget = capacity.memoryBytes / budgetShareDivisor;
    list->cores = std::max(1u, capacity.cores);
    try {
        for (std::uint32_t i = 0; i < jobs; ++i)
            list->threads.push_back(startEngineThread([this, list] { m->serveList(list); }));
    } catch (const std::system_error &) {
        // Fewer threads still work; none at all leaves every file to its save.
        if (list->threads.empty())
            throw;
    }
    m->currentList = std::move(list);
}

void Engine::stop()
{
    const std::lock_guard<std::mutex> lock(m->mutex);
    m->retireCurrentList();
}

void Engine::shutdown()
{
    std::unique_lock<std::mutex> lock(m->mutex);
    m->retireCurrentList();
    m->joinEndingLists(lock);
}

void Engine::discardPrepared()
{
    const std::lock_guard<std::mutex> lock(m->mutex);
    if (!m->currentList)
        return;
    for (auto &item : m->currentList->items)
        m->giveUp(*item);
    m->workChanged.notify_all();
}

void Engine::hold()
{
    const std::lock_guard<std::mutex> lock(m->mutex);
    ++m->holds;
    if (m->currentList)
        for (auto &item : m->currentList->items)
            if (item->state == Stage::Running)
                m->giveUp(*item);
    m->workChanged.notify_all();
}

void Engine::release()
{
    const std::lock_guard<std::mutex> lock(m->mutex);
    if (m->holds > 0)
        --m->holds;
    m->workChanged.notify_all();
}

bool Engine::takePrepared(const Conversion &conversion, const FileIdentity &input,
                          OutputFile &destination, const isolation::ChannelWait &wait,
                          Error *result, std::string *detail, double *seconds,
                          const std::vector<FileIdentity> &sidecars, bool *sidecarIgnored)
{
    std::unique_lock<std::mutex> lock(m->mutex);
    const std::shared_ptr<List> list = m->currentList;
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
        m->drop(*list->items[i]);
    list->position = index + 1;
    m->workChanged.notify_all();

    Item &item = *list->items[index];
    if (item.conversion.type != conversion.type
        || item.conversion.jpegQuality != conversion.jpegQuality
        || item.conversion.tiffBitsPerChannel != conversion.tiffBitsPerChannel
        || item.conversion.tiffCompression != conversion.tiffCompression) {
        m->drop(item);
        return false;
    }
    if (item.state == Stage::Running && !item.events) {
        m->drop(item);
        return false;
    }
    if (item.state == Stage::Running) {
        item.awaited = true;
        const std::shared_ptr<Events> events = item.events;
        lock.unlock();
        bool givenUp = false;
        for (;;) {
            const int ready = isolation::waitReadable(wait, events->done.get(), 1000);
            if (ready > 0)
                break;
            if (ready < 0 && errno != EINTR) {
                givenUp = true;
                break;
            }
        }
        lock.lock();
        item.awaited = false;
        if (givenUp) {
            m->drop(item);
            *result = Error::Internal;
            detail->clear();
            return true;
        }
    }
    if (item.state != Stage::Running)
        item.input.reset();
    const bool unchanged = input == item.identity;
    if (item.state == Stage::Failed && unchanged && failureOfTheFile(item.failure)) {
        item.state = Stage::Taken;
        *result = item.failure;
        *detail = item.detail;
        if (seconds)
            *seconds = item.seconds;
        return true;
    }
    if (item.state != Stage::Prepared || !unchanged || sidecars != item.sidecars
        || destination.takeFileOf(item.prepared) != Error::Ok) {
        m->drop(item);
        return false;
    }
    // Now holds the destination's empty file.
    item.prepared.discard();
    item.state = Stage::Taken;
    ++m->preparedTaken;
    if (sidecarIgnored)
        *sidecarIgnored = item.sidecarIgnored;
    *result = Error::Ok;
    detail->clear();
    if (seconds)
        *seconds = item.seconds;
    return true;
}

bool Engine::openedInput(const std::string &path, int *fd)
{
    // By name, before the engine's lock: the name may be on a slow file system.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0)
        return false;
    const std::lock_guard<std::mutex> lock(m->mutex);
    const std::shared_ptr<List> list = m->currentList;
    if (!list)
        return false;
    for (std::size_t i = list->position; i < list->items.size(); ++i) {
        const Item &item = *list->items[i];
        if (item.conversion.inputPath != path)
            continue;
        if (!item.input || item.identity.device != named.st_dev
            || item.identity.inode != named.st_ino)
            return false;
        *fd = ::fcntl(item.input->get(), F_DUPFD_CLOEXEC, 0);
        return *fd >= 0;
    }
    return false;
}

bool Engine::preparedFrom(const std::string &path, const FileIdentity &input,
                          const isolation::ChannelWait &wait)
{
    std::unique_lock<std::mutex> lock(m->mutex);
    const std::shared_ptr<List> list = m->currentList;
    if (!list)
        return false;
    for (std::size_t i = list->position; i < list->items.size(); ++i) {
        Item &item = *list->items[i];
        if (item.conversion.inputPath != path)
            continue;
        if (item.state == Stage::Running && item.events && !item.awaited) {
            // Awaited, it is neither ended nor held back by the budget meanwhile.
            item.awaited = true;
            m->workChanged.notify_all();
            const std::shared_ptr<Events> events = item.events;
            lock.unlock();
            int ready;
            do
                ready = isolation::waitReadable(wait, events->done.get(), 1000);
            while (ready == 0 || (ready < 0 && errno == EINTR));
            lock.lock();
            item.awaited = false;
            // As for a save: the caller who gave the wait up wants none of the work.
            if (ready < 0) {
                m->drop(item);
                return false;
            }
        }
        if (item.state == Stage::Prepared && item.identity == input)
            return true;
    }
    return false;
}

Statistics Engine::statistics() const
{
    std::uint64_t waiting = 0;
    {
        const std::lock_guard<std::mutex> lock(m->mutex);
        if (m->currentList)
            waiting = m->currentList->waiting;
    }
    return Statistics{m->developmentsStarted, m->developmentsPrepared, m->preparedTaken,
                      m->workDiscarded,       m->mostJobsAtOnce,       waiting};
}

Engine &engine()
{
    static Engine programEngine;
    return programEngine;
}

void plan(std::vector<Conversion> conversions, std::uint32_t maxJobs)
{
    engine().plan(std::move(conversions), maxJobs);
}

void stop()
{
    engine().stop();
}

void shutdown()
{
    engine().shutdown();
}

std::uint32_t defaultJobs(std::size_t count)
{
    return engine().defaultJobs(count);
}

std::uint64_t memoryBudget()
{
    return engine().memoryBudget();
}

Statistics statistics()
{
    return engine().statistics();
}

} // namespace imaging::lookahead
