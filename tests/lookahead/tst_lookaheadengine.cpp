// SPDX-License-Identifier: GPL-3.0-or-later
// The look-ahead engine's scheduling on a fake worker: how many developments run at once
// by the memory budget, how far ahead of the caller it goes, what it drops when the
// caller passes files by, which failures found ahead a save reuses, the room it leaves
// on the output's disk and the descriptors it holds for a long list.

#include "lookahead.h"
#include "testfiles.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

using imaging::Error;
using imaging::lookahead::Conversion;
using imaging::lookahead::Engine;

// QtTest keeps the values of a data row as QVariants, so Error has to be a metatype before a
// column can hold it. The macro must stand outside any namespace.
Q_DECLARE_METATYPE(imaging::Error)

namespace {

// The type is 64 bits wide, so that products such as 6 * 32 * megabyte are computed in the same
// width as the engine's counters and compare with them without a cast.
constexpr std::uint64_t megabyte = 1024 * 1024;
// The engine flushes every file it prepares to a disk that the other tests write to at
// the same time: a wait for its work may take well beyond QtTest's five seconds on a
// busy machine without anything being wrong.
constexpr int developmentWaitMs = 60000;

// What the fake workers of one test share: a gate that holds every development until
// it opens, and what they were asked to do.
struct Workshop {
    // The counter starts at zero, which makes the descriptor unreadable: the gate is shut. No
    // worker reads the counter, so one write leaves it readable for every development that comes
    // later too.
    explicit Workshop() : gate(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Workshop() { close(gate); }
    // May be called more than once in a test, as cleanup() opens the gate again: a second write
    // only raises the counter. An eventfd takes writes of eight bytes, hence the 64-bit one. A
    // QCOMPARE that fails here returns from this method alone, not from the test that called it.
    void open()
    {
        const std::uint64_t one = 1;
        QCOMPARE(write(gate, &one, sizeof one), ssize_t(sizeof one));
    }

    int gate;
    // Guards the two maps below. The fakes fill them on the engine's threads, so a test takes the
    // lock as well before it reads them.
    std::mutex mutex;
    std::map<std::string, int> developments;   // by the input's first line
    std::map<std::string, unsigned> threads;   // that the last development of it was given
    // Bytes of all pictures written in full. It only grows, and is atomic because the free-space
    // callback of makeEngine() reads it without the mutex.
    std::atomic<std::uint64_t> written{0};
    std::atomic<int> signalsTaken{0};      // developments on a thread that takes SIGINT
    // What every fake reports as its peak after a success. It is read without a lock, so a test
    // must set it before it plans any work.
    std::uint64_t peakMemory = 0;
};

// Answers as its input's first line asks: "report N" fails with Error N and a detail,
// anything else writes a picture of the input's size once the gate is open.
class FakeWorker : public imaging::lookahead::AheadWorker
{
public:
    // The workshop is kept by reference, so it has to outlive every worker, and with them the
    // engine that owns them.
    FakeWorker(Workshop &workshop, imaging::isolation::WorkerOptions options)
        : m_workshop(workshop), m_options(std::move(options))
    {
    }

    // Notes the call, then waits at the gate, and only then fails or writes. Because the note
    // comes first, a development that is given up at the gate is counted as well, and a failure is
    // held back by a shut gate just as a picture is.
    Error develop(int inputFd, int outputFd, const Conversion &, const std::vector<int> &) override
    {
        char head[64] = {};
        // One byte less than the buffer is read, so the zeroed array stays terminated for strcspn.
        // The bytes "file 3\nrrr" give the line "file 3"; an empty input or a failed read gives an
        // empty line.
        const ssize_t got = pread(inputFd, head, sizeof head - 1, 0);
        const std::string line(head, got > 0 ? std::strcspn(head, "\n") : 0);
        {
            const std::lock_guard<std::mutex> lock(m_workshop.mutex);
            ++m_workshop.developments[line];
            m_workshop.threads[line] = m_options.threads;
        }
        sigset_t blocked;
        // With a null set pthread_sigmask changes nothing and only reports the calling thread's
        // mask. The thread counts as taking signals if either SIGINT or SIGTERM is unblocked, or
        // if the mask can't be read.
        if (pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0 || !sigismember(&blocked, SIGINT)
            || !sigismember(&blocked, SIGTERM))
            ++m_workshop.signalsTaken;
        // A result of zero goes round again, so a shut gate holds the worker for as long as the
        // test likes. A negative result is the way out while the gate is shut: it comes through
        // the wait that the engine passed in the options, and is how a development is given up.
        for (;;) {
            const int ready = imaging::isolation::waitReadable(m_options.wait, m_workshop.gate, 1000);
            if (ready > 0)
                break;
            if (ready < 0)
                return Error::Internal;
        }
        // The number follows the seven characters of "report ", so "report 12" fails with the
        // Error of value 12. Nothing is written to the output in that case.
        if (line.rfind("report ", 0) == 0) {
            m_detail = "the fake's cause";
            return static_cast<Error>(std::stoul(line.substr(7)));
        }
        // The picture is as large as the input, which lets a test set the size of an output by the
        // size it gives writeList().
        const std::uint64_t size = lseek(inputFd, 0, SEEK_END);
        const std::string picture(size, 'p');
        if (write(outputFd, picture.data(), picture.size()) != ssize_t(picture.size()))
            return Error::OutputUnwritable;
        m_workshop.written += size;
        // Set only after a complete write, so a failed development keeps reporting a peak of zero.
        m_peak = m_workshop.peakMemory;
        return Error::Ok;
    }
    const std::string &detail() const override { return m_detail; }
    std::uint64_t peakMemory() const override { return m_peak; }
    bool sidecarIgnored() const override { return false; }

private:
    Workshop &m_workshop;
    imaging::isolation::WorkerOptions m_options;
    std::string m_detail;
    std::uint64_t m_peak = 0;
};

// Each descriptor is a link in /proc/self/fd. QDir::System is needed for those whose link leads to
// no file by name, such as an eventfd. The tests compare two counts, so what was open all along
// cancels out.
int openDescriptors()
{
    return QDir("/proc/self/fd").entryList(QDir::Files | QDir::System).size();
}

} // namespace

// Each test gets a folder, a workshop and an engine of its own. A test plans a list, then polls
// the engine's statistics until its threads have come to rest, and only then compares exact
// counts. A shut gate freezes developments half way; an open one lets them run through. The saves
// of a real caller are played by take().
class LookAheadEngineTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theMemoryBudgetBoundsTheDevelopmentsAtOnce_data();
    void theMemoryBudgetBoundsTheDevelopmentsAtOnce();
    void memoryTakenByOthersSinceThePlanHoldsWorkBack();
    void theWorkersMeasuredPeakBecomesTheEstimate();
    void workAheadStopsTwoFilesPerJobAheadOfTheCaller();
    void eachDevelopmentTakesItsShareOfTheCores_data();
    void eachDevelopmentTakesItsShareOfTheCores();
    void filesPassedByAreDropped();
    void aFailureFoundAheadIsReusedOnlyWhenItIsTheFiles_data();
    void aFailureFoundAheadIsReusedOnlyWhenItIsTheFiles();
    void preparedFilesKeepWithinTheDisksRoom();
    void aFullDiskThrowsPreparedFilesAwayAndDevelopsThemAgain();
    void aHoldGivesUpWhatRunsAndStartsNothing();
    void aLongListHoldsDescriptorsOnlyForTheWorkUnderWay();
    void theInputOpenedAheadIsHandedOn_data();
    void theInputOpenedAheadIsHandedOn();
    void onlyAFilePreparedFromTheSameInputCountsAsChecked_data();
    void onlyAFilePreparedFromTheSameInputCountsAsChecked();
    void aFileUnderDevelopmentCountsAsCheckedOnceItIsPrepared_data();
    void aFileUnderDevelopmentCountsAsCheckedOnceItIsPrepared();
    void aWaitThatFailsEndsTheSavesWait_data();
    void aWaitThatFailsEndsTheSavesWait();
    void aLongListRunsUnderFewDescriptors();
    void fewDescriptorsLeftMeanFewerJobs_data();
    void fewDescriptorsLeftMeanFewerJobs();
    void leftoversOfKilledRuns_data();
    void leftoversOfKilledRuns();
    void aRunRemovesTheLeftoversInItsFolder();

private:
    // Files "0.CR2" ... of size bytes each, the first line of each as given.
    std::vector<Conversion> writeList(int count, std::uint64_t size,
                                      const std::map<int, std::string> &lines = {});
    // Memory and disk are in bytes. A disk of UINT64_MAX is reported as such however much the
    // fakes write, a cutoff of 0 lies in 1970, before any file of a test, and 0 descriptors stand
    // for no limit.
    std::unique_ptr<Engine> makeEngine(std::uint64_t memory, std::uint64_t disk = UINT64_MAX,
                                       time_t leftoversMadeBefore = 0,
                                       std::uint64_t descriptors = 0);
    // An engine of plenty of memory and disk whose workers develop at once, on a list
    // of count files as writeList() makes them.
    std::vector<Conversion> planWithoutLimits(int count, std::uint32_t jobs,
                                              const std::map<int, std::string> &lines = {});
    // Plays the save of one file. True means that the engine answered for it, with a prepared file
    // or with an error in result; false means that the save would have to develop it, or that the
    // input or the destination could not be opened.
    bool take(const Conversion &conversion, Error *result, std::string *detail = nullptr,
              const imaging::isolation::ChannelWait &wait = nullptr);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Workshop> m_workshop;
    std::unique_ptr<Engine> m_engine;
};

// QtTest calls this before each test and before each of its data rows, so no row sees the files or
// counts of another.
void LookAheadEngineTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_workshop = std::make_unique<Workshop>();
}

void LookAheadEngineTest::cleanup()
{
    // The order matters. The gate opens first, so that no worker is left waiting at it; the engine
    // goes next, since its workers and callbacks point into the workshop; the folder goes last,
    // when nothing writes to it any more. The check covers an init() that stopped at its folder
    // and made no workshop.
    if (m_workshop)
        m_workshop->open();
    m_engine.reset();
    m_workshop.reset();
    m_dir.reset();
}

std::vector<Conversion> LookAheadEngineTest::writeList(int count, std::uint64_t size,
                                                       const std::map<int, std::string> &lines)
{
    std::vector<Conversion> list;
    for (int i = 0; i < count; ++i) {
        const QString input = m_dir->filePath(QString::number(i) + ".CR2");
        // A file without a line of its own gets "file N", which is also its key in the workshop's
        // maps.
        const auto line = lines.find(i);
        QByteArray bytes = QByteArray::fromStdString(line != lines.end() ? line->second
                                                                          : "file " + std::to_string(i))
            + "\n";
        // Fills the file up to size: for 100 bytes, "file 7" and its newline take 7 and 93 are
        // added. The minimum keeps the unsigned subtraction from wrapping when the line alone is
        // longer than size; the file is then as long as its line.
        bytes.append(QByteArray(int(size - std::min<std::uint64_t>(size, bytes.size())), 'r'));
        // An empty list tells of a file that couldn't be written; a test that goes on with it
        // fails at its first wait or index.
        if (!testsupport::writeFile(input, bytes))
            return {};
        list.push_back(Conversion{input.toStdString(),
                                  m_dir->filePath(QString::number(i) + ".jpg").toStdString(),
                                  imaging::TargetType::Jpeg, 10});
    }
    return list;
}

std::unique_ptr<Engine> LookAheadEngineTest::makeEngine(std::uint64_t memory, std::uint64_t disk,
                                                        time_t leftoversMadeBefore,
                                                        std::uint64_t descriptors)
{
    imaging::lookahead::EngineSetup setup;
    setup.leftoversMadeBefore = timespec{leftoversMadeBefore, 0};
    // The callbacks capture the plain pointer and not this object, as the engine may call them for
    // as long as it lives. cleanup() destroys the engine before the workshop, which keeps the
    // pointer valid.
    Workshop *workshop = m_workshop.get();
    setup.makeWorker = [workshop](const imaging::isolation::WorkerOptions &options) {
        return std::unique_ptr<imaging::lookahead::AheadWorker>(new FakeWorker(*workshop, options));
    };
    // Eight cores are reported whatever the machine has, so the expected jobs and threads are the
    // same everywhere.
    setup.capacity = [memory, descriptors] {
        return imaging::lookahead::Capacity{8, memory, descriptors};
    };
    // The fake's outputs fill the disk; nothing it writes is ever given back.
    setup.freeSpace = [workshop, disk](int) {
        // The subtraction stops at zero: once the fakes have written more than the disk holds, a
        // wrapped result would look like endless room.
        return disk == UINT64_MAX ? disk : disk - std::min<std::uint64_t>(disk, workshop->written);
    };
    return std::make_unique<Engine>(setup);
}

std::vector<Conversion> LookAheadEngineTest::planWithoutLimits(int count, std::uint32_t jobs,
                                                               const std::map<int, std::string> &lines)
{
    // The gate is open before the plan starts any thread, so each development runs straight
    // through and only the engine's own limits stop the work.
    m_workshop->open();
    // Half of 64 GB is the budget, while a file of 1000 bytes is estimated at little more than 16
    // MB, so memory never decides in these tests.
    m_engine = makeEngine(64ull << 30);
    std::vector<Conversion> list = writeList(count, 1000, lines);
    m_engine->plan(list, jobs);
    return list;
}

// Does what a save does before it asks the engine: it identifies the input as it is now under its
// name, and creates the destination that a prepared file would go to.
bool LookAheadEngineTest::take(const Conversion &conversion, Error *result, std::string *detail,
                               const imaging::isolation::ChannelWait &wait)
{
    int input = -1;
    imaging::FileIdentity identity;
    if (imaging::openInput(conversion.inputPath, &input) != Error::Ok || !identify(input, &identity))
        return false;
    // Only the identity is handed to the engine, not the descriptor. Closing it here also keeps it
    // out of the counts of openDescriptors().
    close(input);
    imaging::OutputFile destination;
    if (destination.create(conversion.outputPath, true) != Error::Ok)
        return false;
    // Gives the engine a string to write to when the test doesn't ask for the detail.
    std::string ignored;
    return m_engine->takePrepared(conversion, identity, destination, wait, result,
                                  detail ? detail : &ignored);
}

void LookAheadEngineTest::theMemoryBudgetBoundsTheDevelopmentsAtOnce_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<qulonglong>("memory");
    QTest::addColumn<int>("atOnce");
    // A file of 1 MB is estimated at 16 x 1 MB + 16 MB before any worker is measured;
    // the budget is half the memory.
    QTest::newRow("a budget of three estimates runs three of six jobs")
        << 6 << qulonglong(6 * 32 * megabyte) << 3;
    // The budget is 8 MB against an estimate of 32 MB. One development has to run all the same, or
    // the list would never get on.
    QTest::newRow("a budget below one estimate still runs one")
        << 6 << qulonglong(16 * megabyte) << 1;
    // The budget of 32 GB has room for 1024 estimates, so here the number of jobs is the limit.
    QTest::newRow("a large budget runs every job") << 4 << qulonglong(64ull << 30) << 4;
}

// The gate stays shut up to the first count, so no development can end and make room for another:
// what has started is what runs at once. In the first row 192 MB give a budget of 96 MB, and three
// threads run while three wait.
void LookAheadEngineTest::theMemoryBudgetBoundsTheDevelopmentsAtOnce()
{
    QFETCH(int, jobs);
    QFETCH(qulonglong, memory);
    QFETCH(int, atOnce);
    m_engine = makeEngine(memory);
    m_engine->plan(writeList(12, megabyte), std::uint32_t(jobs));
    // Every thread has its file and waits, in its development or for memory.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_engine->statistics().started + m_engine->statistics().waitingThreads,
        std::uint64_t(jobs), developmentWaitMs);
    QCOMPARE(m_engine->statistics().started, std::uint64_t(atOnce));
    m_workshop->open();
    // Now work ends and starts freely until every thread is idle again. The peak covers that whole
    // time, so a budget that was kept only at the start would show in it.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(jobs),
                              developmentWaitMs);
    QCOMPARE(m_engine->statistics().peakJobs, std::uint64_t(atOnce));
}

// Builds its own setup, since makeEngine() has no callback for the memory left. The gate stays
// shut throughout.
void LookAheadEngineTest::memoryTakenByOthersSinceThePlanHoldsWorkBack()
{
    imaging::lookahead::EngineSetup setup;
    Workshop *workshop = m_workshop.get();
    setup.makeWorker = [workshop](const imaging::isolation::WorkerOptions &options) {
        return std::unique_ptr<imaging::lookahead::AheadWorker>(new FakeWorker(*workshop, options));
    };
    // Taken alone this would allow all six jobs: half of 1024 MB is 512 MB, room for sixteen
    // workers of 32 MB. Only the 24 MB that are half of memoryLeft can hold them back to one.
    setup.capacity = [] { return imaging::lookahead::Capacity{8, 1024 * megabyte}; };
    // Other programs of the cgroup took nearly all of it since; half of what is left
    // holds no second worker of 32 MB.
    setup.memoryLeft = [] { return 48 * megabyte; };
    m_engine = std::make_unique<Engine>(setup);
    m_engine->plan(writeList(12, megabyte), 6);
    QTRY_COMPARE_WITH_TIMEOUT(
        m_engine->statistics().started + m_engine->statistics().waitingThreads,
        std::uint64_t(6), developmentWaitMs);
    QCOMPARE(m_engine->statistics().started, std::uint64_t(1));
}

void LookAheadEngineTest::theWorkersMeasuredPeakBecomesTheEstimate()
{
    m_engine = makeEngine(1000 * megabyte);
    // 16 times the 1 MB of the file and 16 MB for the worker itself.
    QCOMPARE(m_engine->memoryEstimate(megabyte), 32 * megabyte);
    QCOMPARE(m_engine->defaultJobs(100), 3u);   // 1000 MB by 256 MB before any is measured
    // Set before the gate opens and before the plan, so the only development is sure to report it.
    m_workshop->peakMemory = 200 * megabyte;
    m_workshop->open();
    m_engine->plan(writeList(1, 2 * megabyte), 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(1), developmentWaitMs);
    // 184 MB per 2 MB of RAW file beyond the worker's own 16 MB.
    QVERIFY2(qAbs(qint64(m_engine->memoryEstimate(megabyte)) - qint64(108 * megabyte)) < qint64(megabyte),
             qPrintable(QString::number(m_engine->memoryEstimate(megabyte) / double(megabyte))));
    // Five peaks of 200 MB fit into 1000 MB; neither the 8 cores nor the 100 files asked about
    // would set a lower number.
    QCOMPARE(m_engine->defaultJobs(100), 5u);
}

// With two jobs the engine may be four files ahead. Once both threads wait, nothing more can start
// until the caller moves, so the counts that follow are exact and not a matter of timing.
void LookAheadEngineTest::workAheadStopsTwoFilesPerJobAheadOfTheCaller()
{
    const std::vector<Conversion> list = planWithoutLimits(10, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);
    QCOMPARE(m_engine->statistics().started, std::uint64_t(4));
    QCOMPARE(m_engine->statistics().prepared, std::uint64_t(4));
    // A program's signal handler never runs on an engine thread.
    QCOMPARE(m_workshop->signalsTaken.load(), 0);

    // Starts as an error, so that a call which left it untouched would not pass for a success.
    Error result = Error::Internal;
    QVERIFY(take(list[0], &result));
    QCOMPARE(result, Error::Ok);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(5), developmentWaitMs);
    // The count passes five on its way if the engine goes too far, so the test lets both threads
    // come to rest and compares once more. One file taken makes room for just one other.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);
    QCOMPARE(m_engine->statistics().started, std::uint64_t(5));
}

// The expected numbers follow one rule: 8 cores divided by the smaller of the jobs and the files
// from this one to the end, rounded down, and at least 1. With 12 files and 8 jobs the ninth has
// four files left and gets 8 / 4 = 2, the tenth 8 / 3 = 2, the eleventh 4 and the last 8.
void LookAheadEngineTest::eachDevelopmentTakesItsShareOfTheCores_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<QList<int>>("threads");   // by file, of the engine's 8 cores
    QTest::newRow("a file alone takes every core") << 1 << 4 << QList<int>{8};
    QTest::newRow("a long list takes one a file, its last files more")
        << 12 << 8 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4, 8};
    QTest::newRow("fewer jobs than cores share them all") << 4 << 3 << QList<int>{2, 2, 4, 8};
    QTest::newRow("more jobs than cores take one each")
        << 14 << 12 << QList<int>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 4, 8};
    QTest::newRow("no more jobs than files") << 3 << 12 << QList<int>{2, 4, 8};
}

void LookAheadEngineTest::eachDevelopmentTakesItsShareOfTheCores()
{
    QFETCH(int, count);
    QFETCH(int, jobs);
    QFETCH(QList<int>, threads);
    const std::vector<Conversion> list = planWithoutLimits(count, std::uint32_t(jobs));
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A file not yet begun is left to its save.
        QTRY_VERIFY_WITH_TIMEOUT(m_engine->statistics().started > i, developmentWaitMs);
        Error result = Error::Internal;
        // The files are taken in the order of the list; taking a later one first would drop those
        // before it.
        QVERIFY(take(list[i], &result));
        QCOMPARE(result, Error::Ok);
    }
    QCOMPARE(m_engine->statistics().started, std::uint64_t(count));
    // An entry that is missing would be created as 0 by the lookup and fail the comparison, as no
    // row expects 0 threads.
    const std::lock_guard<std::mutex> lock(m_workshop->mutex);
    for (int i = 0; i < count; ++i)
        QCOMPARE(int(m_workshop->threads["file " + std::to_string(i)]), threads[i]);
}

void LookAheadEngineTest::filesPassedByAreDropped()
{
    const std::vector<Conversion> list = planWithoutLimits(10, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(4), developmentWaitMs);
    // Counted while files 0 to 3 are prepared. At the end files 4 to 7 are, so a descriptor left
    // over from a dropped file would raise the count above this one.
    const int descriptors = openDescriptors();

    // The caller skipped the first three files.
    Error result = Error::Internal;
    QVERIFY(take(list[3], &result));
    QCOMPARE(result, Error::Ok);
    QCOMPARE(m_engine->statistics().discarded, std::uint64_t(3));
    // A file behind the caller is not developed again; the caller has to do it if it comes back.
    QVERIFY(!take(list[1], &result));
    // Their prepared files are gone, and the work goes on past the one taken.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(8), developmentWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);
    QVERIFY2(openDescriptors() <= descriptors, qPrintable(QString::number(openDescriptors())));
}

// A failure that lies in the file, or in a limit that would apply again, is worth keeping. One
// that came from the state of the machine at that moment, such as scarce memory, a kill from
// outside or a full disk, may not happen to the save, so the save has to try for itself.
void LookAheadEngineTest::aFailureFoundAheadIsReusedOnlyWhenItIsTheFiles_data()
{
    QTest::addColumn<imaging::Error>("failure");
    QTest::addColumn<bool>("reused");
    QTest::newRow("not a RAW file") << Error::NotRawImage << true;
    QTest::newRow("a damaged file") << Error::DamagedFile << true;
    QTest::newRow("damaged image data") << Error::ImageDataDamaged << true;
    QTest::newRow("a worker ended by the OOM killer") << Error::StoppedOutOfMemory << false;
    QTest::newRow("a worker killed from outside") << Error::StoppedFromOutside << false;
    QTest::newRow("a time limit") << Error::StoppedTimeLimit << true;
    QTest::newRow("a limit the program inherited") << Error::StoppedByInheritedLimit << true;
    QTest::newRow("out of memory") << Error::OutOfMemory << false;
    QTest::newRow("a full disk") << Error::OutputDiskFull << false;
}

void LookAheadEngineTest::aFailureFoundAheadIsReusedOnlyWhenItIsTheFiles()
{
    QFETCH(imaging::Error, failure);
    QFETCH(bool, reused);
    const std::string line = "report " + std::to_string(unsigned(failure));
    // Three files are within the four that two jobs may be ahead, so all are done when both
    // threads wait. Only the middle one fails.
    const std::vector<Conversion> list = planWithoutLimits(3, 2, {{1, line}});
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);

    Error result = Error::Ok;
    std::string detail;
    QVERIFY(take(list[0], &result));
    // For a failure that isn't reused the engine answers false, as for a file it never developed,
    // and result and detail are not looked at.
    QCOMPARE(take(list[1], &result, &detail), reused);
    if (reused) {
        QCOMPARE(result, failure);
        QCOMPARE(detail, std::string("the fake's cause"));
    }
    const std::lock_guard<std::mutex> lock(m_workshop->mutex);
    // The engine did not try the file again on its own, whether it kept the failure or not.
    QCOMPARE(m_workshop->developments[line], 1);
}

void LookAheadEngineTest::preparedFilesKeepWithinTheDisksRoom()
{
    m_workshop->open();
    // Room for two outputs of 1 MB, and as much again for the caller's own file.
    m_engine = makeEngine(64ull << 30, 3 * megabyte + megabyte / 2);
    const std::vector<Conversion> list = writeList(8, megabyte);
    m_engine->plan(list, 4);
    // Eight files would be within reach of four jobs, so only the disk can stop them. Two outputs
    // leave 3.5 - 2 = 1.5 MB; a third would leave 0.5 MB, less than the 1 MB of the caller's own
    // file.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(4),
                              developmentWaitMs);
    QCOMPARE(m_engine->statistics().prepared, std::uint64_t(2));
}

void LookAheadEngineTest::aFullDiskThrowsPreparedFilesAwayAndDevelopsThemAgain()
{
    const std::vector<Conversion> list = planWithoutLimits(8, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(4), developmentWaitMs);
    // With both threads at rest nothing is under way, so exactly the four prepared files can be
    // discarded below.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);

    m_engine->discardPrepared();
    QCOMPARE(m_engine->statistics().discarded, std::uint64_t(4));
    // The count goes on from the first round: the same four files are prepared once more, since
    // the caller has taken none and the engine may go no further ahead.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(8), developmentWaitMs);
    Error result = Error::Internal;
    QVERIFY(take(list[0], &result));
    QCOMPARE(result, Error::Ok);
}

void LookAheadEngineTest::aHoldGivesUpWhatRunsAndStartsNothing()
{
    m_engine = makeEngine(64ull << 30);
    const std::vector<Conversion> list = writeList(6, 1000);
    m_engine->plan(list, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(2), developmentWaitMs);

    // The gate is still shut here, so the fakes can leave their loop only because the engine ended
    // their wait.
    m_engine->hold();
    // Both developments are given up, and the threads wait.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(2),
                              developmentWaitMs);
    QCOMPARE(m_engine->statistics().discarded, std::uint64_t(2));
    QCOMPARE(m_engine->statistics().started, std::uint64_t(2));
    // The gate opens before the engine is released, so that the developments started again run
    // through. Two jobs then prepare four files, the two given up among them.
    m_workshop->open();
    m_engine->release();
    // Developed again, from the start of the list.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(4), developmentWaitMs);
    Error result = Error::Internal;
    QVERIFY(take(list[0], &result));
    QCOMPARE(result, Error::Ok);
}

void LookAheadEngineTest::aLongListHoldsDescriptorsOnlyForTheWorkUnderWay()
{
    const int before = openDescriptors();
    m_engine = makeEngine(64ull << 30);
    // Two hundred files are far more than the bounds below, so a descriptor kept for each file of
    // the list could not go unnoticed.
    const std::vector<Conversion> list = writeList(200, 100);
    m_engine->plan(list, 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(2), developmentWaitMs);
    // Two developments: an input, an output and its folder, two events each.
    QVERIFY2(openDescriptors() - before <= 12, qPrintable(QString::number(openDescriptors() - before)));

    m_workshop->open();
    // How many files the engine reaches before this loop does depends on timing, so the test
    // counts them itself and compares that with the engine's own count.
    std::uint64_t taken = 0;
    for (const Conversion &conversion : list) {
        // A file not begun yet when the caller reaches it is the caller's to develop.
        Error result = Error::Internal;
        if (take(conversion, &result)) {
            QCOMPARE(result, Error::Ok);
            ++taken;
        }
        QVERIFY2(openDescriptors() - before <= 3 * 4 + 4 * 3,
                 qPrintable(QString::number(openDescriptors() - before)));
    }
    QCOMPARE(m_engine->statistics().taken, taken);
}

void LookAheadEngineTest::theInputOpenedAheadIsHandedOn_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("handedOn");
    QTest::newRow("a file developed ahead is read through the engine's descriptor")
        << "" << true;
    QTest::newRow("a file replaced under its name since is opened afresh") << "replaced" << false;
    QTest::newRow("a file the save has taken is opened afresh") << "taken" << false;
    QTest::newRow("a file not on the list is opened afresh") << "not listed" << false;
}

void LookAheadEngineTest::theInputOpenedAheadIsHandedOn()
{
    QFETCH(QString, change);
    QFETCH(bool, handedOn);
    // One job prepares files 0 and 1 and then waits for room. File 1 is the one asked about below.
    const std::vector<Conversion> list = planWithoutLimits(3, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(1),
                              developmentWaitMs);
    std::string path = list[1].inputPath;
    Error result = Error::Internal;
    if (change == "replaced") {
        const QString other = m_dir->filePath("other.CR2");
        QVERIFY(testsupport::writeFile(other, "file 1\n"));
        // The rename puts another file, with an inode of its own, under the listed name. The
        // engine's descriptor still leads to the old one, so handing it on would read the wrong
        // file.
        QCOMPARE(rename(QFile::encodeName(other).constData(), path.c_str()), 0);
    } else if (change == "taken") {
        QVERIFY(take(list[1], &result));
    } else if (change == "not listed") {
        path = m_dir->filePath("elsewhere.CR2").toStdString();
        QVERIFY(testsupport::writeFile(QString::fromStdString(path), "file 1\n"));
    }

    int fd = -1;
    QCOMPARE(m_engine->openedInput(path, &fd), handedOn);
    if (!handedOn)
        return;
    struct stat opened, named;
    QCOMPARE(fstat(fd, &opened), 0);
    QCOMPARE(stat(path.c_str(), &named), 0);
    // An inode number is unique only within its device, so both are compared.
    QVERIFY(opened.st_ino == named.st_ino && opened.st_dev == named.st_dev);
    // Without the flag the descriptor would stay open in any program the process executes.
    QVERIFY(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The descriptor handed on is the test's to close. The save below succeeds after that, so the
    // engine doesn't depend on it.
    close(fd);
    // The save takes the file developed from that very input.
    QVERIFY(take(list[1], &result));
    QCOMPARE(result, Error::Ok);
}

void LookAheadEngineTest::onlyAFilePreparedFromTheSameInputCountsAsChecked_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("checked");
    QTest::newRow("a file prepared ahead from the same input counts as checked")
        << "" << true;
    QTest::newRow("a file rewritten since its development ahead does not") << "rewritten" << false;
    QTest::newRow("a file whose development ahead failed does not") << "failed" << false;
    QTest::newRow("a file the save has taken does not") << "taken" << false;
    QTest::newRow("a file not on the list does not") << "not listed" << false;
}

// A save of a file that counts as checked skips the worker that would check it again.
void LookAheadEngineTest::onlyAFilePreparedFromTheSameInputCountsAsChecked()
{
    QFETCH(QString, change);
    QFETCH(bool, checked);
    // The failing row makes file 1 report DamagedFile; the other rows leave every file to succeed.
    const std::map<int, std::string> lines =
        change == "failed" ? std::map<int, std::string>{{1, "report "
                                                                + std::to_string(unsigned(
                                                                    Error::DamagedFile))}}
                           : std::map<int, std::string>{};
    const std::vector<Conversion> list = planWithoutLimits(3, 1, lines);
    // Two files ahead of the caller are done, the third waits for room.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().waitingThreads, std::uint64_t(1),
                              developmentWaitMs);
    std::string path = list[1].inputPath;
    Error result = Error::Internal;
    if (change == "rewritten") {
        // The content shrinks from 1000 bytes to 19, whatever its text says, so the file differs
        // in size as well as in its time.
        QVERIFY(testsupport::writeFile(QString::fromStdString(path), "file 1, longer now\n"));
    } else if (change == "taken") {
        QVERIFY(take(list[1], &result));
    } else if (change == "not listed") {
        path = m_dir->filePath("elsewhere.CR2").toStdString();
        QVERIFY(testsupport::writeFile(QString::fromStdString(path), "file 1\n"));
    }

    int input = -1;
    imaging::FileIdentity identity;
    // The identity is read after the change, as a save would find the file, and the engine
    // compares it with the input it developed from.
    QCOMPARE(imaging::openInput(path, &input), Error::Ok);
    QVERIFY(identify(input, &identity));
    close(input);
    QCOMPARE(m_engine->preparedFrom(path, identity), checked);
}

void LookAheadEngineTest::aFileUnderDevelopmentCountsAsCheckedOnceItIsPrepared_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("givenUp");
    QTest::addColumn<bool>("checked");
    QTest::newRow("a development that prepares the file") << "" << false << true;
    QTest::newRow("a development that fails") << "report " + QString::number(unsigned(Error::DamagedFile))
                                              << false << false;
    QTest::newRow("a wait given up before the development ends") << "" << true << false;
}

// The check of a file whose development ahead is under way waits for that development
// instead of a worker of its own, and counts only what it prepared.
void LookAheadEngineTest::aFileUnderDevelopmentCountsAsCheckedOnceItIsPrepared()
{
    QFETCH(QString, line);
    QFETCH(bool, givenUp);
    QFETCH(bool, checked);
    m_engine = makeEngine(64ull << 30);
    // A single file: once the gate is open, a second would be prepared as well and
    // muddle the count of what the check waited for.
    const std::vector<Conversion> list =
        writeList(1, 1000, line.isEmpty() ? std::map<int, std::string>{}
                                          : std::map<int, std::string>{{0, line.toStdString()}});
    // The gate is shut, so the development is under way and can't end when preparedFrom() is
    // called.
    m_engine->plan(list, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(1), developmentWaitMs);

    int input = -1;
    imaging::FileIdentity identity;
    QCOMPARE(imaging::openInput(list[0].inputPath, &input), Error::Ok);
    QVERIFY(identify(input, &identity));
    close(input);
    // The development can end only once the check waits for it.
    int waits = 0;
    Workshop &workshop = *m_workshop;
    // Stands in for the caller's wait. Its first call either gives up or opens the gate, so the
    // development can end in no other way than through a check that waits. Later calls wait for
    // the descriptor as usual.
    const imaging::isolation::ChannelWait wait = [&](int descriptor, int timeoutMs) {
        if (waits++ == 0) {
            if (givenUp) {
                // A wait reports that it was given up by -1 with ECANCELED in errno.
                errno = ECANCELED;
                return -1;
            }
            workshop.open();
        }
        return imaging::isolation::waitReadable(nullptr, descriptor, timeoutMs);
    };
    QCOMPARE(m_engine->preparedFrom(list[0].inputPath, identity, wait), checked);
    // Without this the failing rows would pass even if the check answered false at once.
    QVERIFY(waits > 0);
    // When the wait is given up the gate is never opened, so nothing can have been prepared.
    QCOMPARE(m_engine->statistics().prepared, std::uint64_t(checked ? 1 : 0));
    // A wait given up ends the development, as a save's does.
    if (givenUp)
        QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().discarded, std::uint64_t(1),
                                  developmentWaitMs);
}

// The save's wait has to end on either error, not just on the one that means given up.
void LookAheadEngineTest::aWaitThatFailsEndsTheSavesWait_data()
{
    QTest::addColumn<int>("errorNumber");
    QTest::newRow("given up") << ECANCELED;
    QTest::newRow("an error of the wait itself") << EBADF;
}

void LookAheadEngineTest::aWaitThatFailsEndsTheSavesWait()
{
    QFETCH(int, errorNumber);
    m_engine = makeEngine(64ull << 30);
    const std::vector<Conversion> list = writeList(2, 1000);
    m_engine->plan(list, 1);
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().started, std::uint64_t(1), developmentWaitMs);

    Error result = Error::Ok;
    // Fails at once without looking at the descriptor. As the gate stays shut in this test, the
    // save could get its answer in no other way.
    const imaging::isolation::ChannelWait failing = [errorNumber](int, int) {
        errno = errorNumber;
        return -1;
    };
    // The engine answers true with an error. False would tell the save to develop the file itself,
    // though its wait has just failed.
    QVERIFY(take(list[0], &result, nullptr, failing));
    QCOMPARE(result, Error::Internal);
    // The development it waited for is given up.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().discarded, std::uint64_t(1),
                              developmentWaitMs);
}

// As a list of 100,000 files under the usual ulimit -n 1024, scaled down: a lowered
// limit cannot be raised again, so the run is a child's.
void LookAheadEngineTest::aLongListRunsUnderFewDescriptors()
{
    // The inputs are written before the fork, free of the child's limit. The next line catches a
    // list that came back empty.
    const std::vector<Conversion> list = writeList(200, 100);
    QCOMPARE(int(list.size()), 200);
    // Only the calling thread goes on in the child of a fork, so the engine and its threads are
    // made after it, in the child.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Both the soft and the hard limit are 64, below the 200 files of the list: one descriptor
        // kept for each file would use them up.
        const rlimit few{64, 64};
        // QtTest's macros would report nothing to the parent from here, so each step has its own
        // exit status: 2 for the limit, 3 for a file not prepared within 10,000 polls of a
        // millisecond or more, 4 for a save that failed.
        if (setrlimit(RLIMIT_NOFILE, &few) != 0)
            _exit(2);
        m_workshop->open();
        m_engine = makeEngine(64ull << 30);
        m_engine->plan(list, 2);
        for (std::size_t i = 0; i < list.size(); ++i) {
            // Once the file has been begun, the save takes what the engine made of it.
            for (int polls = 0; m_engine->statistics().prepared <= i; ++polls) {
                if (polls == 10000)
                    _exit(3);
                usleep(1000);
            }
            Error result = Error::Internal;
            if (!take(list[i], &result) || result != Error::Ok)
                _exit(4);
        }
        m_engine.reset();
        // _exit runs no destructors, which leaves the temporary folder to the parent; exit or a
        // return would go on into the rest of the test program.
        _exit(0);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    // False when a signal ended the child, in which case its exit status would mean nothing.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void LookAheadEngineTest::fewDescriptorsLeftMeanFewerJobs_data()
{
    QTest::addColumn<int>("maxJobs");
    QTest::addColumn<qulonglong>("descriptors");
    QTest::addColumn<int>("jobs");
    // Half of what is left, eight for each job.
    QTest::newRow("chosen jobs, 40 descriptors left") << 0 << 40ull << 2;
    // Half of 40 is 20, and 20 / 8 gives 2 whole jobs: asking for six does not lift the limit.
    QTest::newRow("six jobs asked for, 40 descriptors left") << 6 << 40ull << 2;
    QTest::newRow("six jobs asked for, no limit") << 6 << 0ull << 6;
}

void LookAheadEngineTest::fewDescriptorsLeftMeanFewerJobs()
{
    QFETCH(int, maxJobs);
    QFETCH(qulonglong, descriptors);
    QFETCH(int, jobs);
    m_engine = makeEngine(64ull << 30, UINT64_MAX, 0, descriptors);
    const std::vector<Conversion> list = writeList(12, 1000);
    // Counted just before the plan, so that the main thread and any others the process already has
    // drop out of the comparison.
    const int threads = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    m_engine->plan(list, std::uint32_t(maxJobs));
    // A thread for each job, started by the plan.
    QCOMPARE(QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(),
             threads + jobs);
}

// A leftover has to meet every condition at once: a plain file, eight lower-case letters or digits
// after the prefix, no lock on it, and an age beyond the cutoff. Each row after the first breaks
// one of them.
void LookAheadEngineTest::leftoversOfKilledRuns_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<int>("madeBeforeCutoff");   // seconds by which the file is older
    QTest::addColumn<bool>("removed");

    QTest::newRow("a temporary file of a killed run is removed")
        << ".velloran-a1b2c3d4" << "file" << false << 5 << true;
    QTest::newRow("a temporary file that a live run holds stays")
        << ".velloran-a1b2c3d4" << "file" << true << 5 << false;
    QTest::newRow("a temporary file made since the run started stays")
        << ".velloran-a1b2c3d4" << "file" << false << -5 << false;
    QTest::newRow("a shorter name of the pattern stays")
        << ".velloran-a1b2c3d" << "file" << false << 5 << false;
    QTest::newRow("a longer name stays") << ".velloran-a1b2c3d4.jpg" << "file" << false << 5 << false;
    QTest::newRow("a name without the dot stays") << "velloran-a1b2c3d4" << "file" << false << 5 << false;
    QTest::newRow("capitals are not of the pattern")
        << ".velloran-A1B2C3D4" << "file" << false << 5 << false;
    QTest::newRow("a folder of the pattern stays")
        << ".velloran-a1b2c3d4" << "folder" << false << 5 << false;
    QTest::newRow("a symbolic link of the pattern stays")
        << ".velloran-a1b2c3d4" << "symlink" << false << 5 << false;
}

void LookAheadEngineTest::leftoversOfKilledRuns()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, locked);
    QFETCH(int, madeBeforeCutoff);
    QFETCH(bool, removed);
    const QString path = m_dir->filePath(name);
    // The picture that the symbolic link leads to. It must survive in every row, so that removing
    // a link's target would be noticed.
    const QString target = m_dir->filePath("IMG_0001.jpg");
    QVERIFY(testsupport::writeFile(target, "a picture"));
    if (kind == "folder")
        QVERIFY(QDir().mkpath(path));
    else if (kind == "symlink")
        QVERIFY(QFile::link(target, path));
    else
        QVERIFY(testsupport::writeFile(path, "part of a picture"));
    // The file is open in every row but locked only in one, so it is the lock and not the open
    // descriptor that protects it. For the symbolic link this opens its target.
    const int held = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    // flock belongs to the open file, not to the process, so the lock stands in the way of another
    // open of the same file even within this process.
    if (locked)
        QCOMPARE(flock(held, LOCK_EX), 0);

    const int folder = ::open(QFile::encodeName(m_dir->path()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The file was made just now, so 5 puts the cutoff five seconds ahead and makes the file older
    // than it, while -5 makes it newer.
    imaging::removeLeftoverTemporaries(folder, timespec{time(nullptr) + madeBeforeCutoff, 0});
    close(folder);
    close(held);
    // exists() follows a symbolic link and would call a dangling one gone, so the link itself is
    // asked about too.
    QCOMPARE(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink(), removed);
    QVERIFY(QFileInfo::exists(target));
}

void LookAheadEngineTest::aRunRemovesTheLeftoversInItsFolder()
{
    m_workshop->open();
    // "killed00" has the eight lower-case letters and digits of the pattern, and no process holds
    // a lock on the file.
    const QString leftover = m_dir->filePath(".velloran-killed00");
    QVERIFY(testsupport::writeFile(leftover, "part of a picture"));
    // A cutoff five seconds ahead lets the leftover written a moment ago count as older than the
    // run.
    m_engine = makeEngine(64ull << 30, UINT64_MAX, time(nullptr) + 5);
    m_engine->plan(writeList(2, 1000), 1);
    // The removal has no count of its own to wait for; it must be done by the time both files are
    // prepared.
    QTRY_COMPARE_WITH_TIMEOUT(m_engine->statistics().prepared, std::uint64_t(2), developmentWaitMs);
    QVERIFY(!QFileInfo::exists(leftover));
}

// The guiless main makes a QCoreApplication, so the tests need no display. The moc file is
// included below because the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(LookAheadEngineTest)
#include "tst_lookaheadengine.moc"
