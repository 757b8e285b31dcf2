// SPDX-License-Identifier: GPL-3.0-or-later
// The pipeline's one parallel loop: every band once, whatever the threads and whatever
// thread starts the system refuses, and a real file's development the same to the byte
// on any number of threads.

#include "parallelfor.h"
#include "pipelinetesting.h"
#include "rawpipeline.h"

#include "testsamples.h"

#include <QFileInfo>
#include <QtTest>

#include <atomic>
#include <climits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace imaging;

namespace {

// What one development leaves for comparison. Pixels and JPEG are held apart, so a difference in
// the developed picture can be told from one that arises only in saving it.
struct Output {
    std::vector<std::uint8_t> pixels;
    std::vector<std::uint8_t> jpeg;
    unsigned width = 0, height = 0;
};

// The sample developed and saved as a JPEG in memory, on the threads set now.
bool developSample(const char *path, Output &output)
{
    const int input = ::open(path, O_RDONLY | O_CLOEXEC);
    const int file = ::memfd_create("developed", MFD_CLOEXEC);
    pipeline::DevelopedPicture picture;
    // The chain stops at the first failure, so nothing is developed without both descriptors. Each
    // is closed below on its own test, whichever of the two opened.
    bool ok = input >= 0 && file >= 0 && pipeline::developRawFile(input, picture) == Error::Ok;
    if (ok) {
        output.pixels.assign(picture.pixels.rgb.begin(), picture.pixels.rgb.end());
        output.width = picture.pixels.width;
        output.height = picture.pixels.height;
        ok = pipeline::savePicture(picture, file, TargetType::Jpeg, 9) == Error::Ok;
    }
    struct stat status {};
    if (ok && ::fstat(file, &status) == 0) {
        output.jpeg.resize(std::size_t(status.st_size));
        // Reading at offset 0 does not depend on where the saving left the file's position. A
        // short read counts as a failure, as the rest of the buffer would be zeros.
        ok = ::pread(file, output.jpeg.data(), output.jpeg.size(), 0) == ssize_t(output.jpeg.size());
    }
    if (input >= 0)
        ::close(input);
    if (file >= 0)
        ::close(file);
    return ok;
}

// The first differing byte, or -1.
long firstDifference(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return long(i);
    // With the common part equal, the shorter length is where they part: {1, 2, 3} against {1, 2}
    // gives 2.
    return a.size() == b.size() ? -1 : long(n);
}

} // namespace

// Each test sets the thread count and the refused starts through the testing hooks, runs loops or
// a whole development, and checks what ran where. The hooks belong to no object, so their settings
// would outlast a test; cleanup() takes them back. ThreadTeam is tried beside plain loops because
// it starts its threads earlier, when it is constructed.
class TestParallelFor : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();

    void everyBandOnce_data();
    void everyBandOnce();
    void failureThrownAfterEveryThreadEnds_data();
    void failureThrownAfterEveryThreadEnds();
    void teamThreadsServeEveryLoop();

    void sameDevelopmentOnAnyThreads_data();
    void sameDevelopmentOnAnyThreads();

private:
    // Filled by the first development row that runs and kept for the later ones, so a row can also
    // be run alone.
    Output m_reference;
};

void TestParallelFor::cleanup()
{
    // Qt Test calls this after each data row, also when a failed check has left the test function
    // early. Resetting at the end of the tests instead would let a failure carry its settings into
    // the next row.
    testing::setThreadCount(0);
    testing::refuseThreadStarts(0, 0);
}

void TestParallelFor::everyBandOnce_data()
{
    QTest::addColumn<unsigned>("rows");
    QTest::addColumn<unsigned>("each");   // 0: one band a thread
    QTest::addColumn<unsigned>("threads");
    // Starts are counted from 1: 3 and 1 refuse the third start alone, 1 and UINT_MAX refuse them
    // all, and 0 and 0 refuse none.
    QTest::addColumn<unsigned>("refusedFirst");
    QTest::addColumn<unsigned>("refusedCount");
    QTest::addColumn<bool>("inTeam");

    QTest::newRow("a band a thread on three threads") << 1000u << 0u << 3u << 0u << 0u << false;
    QTest::newRow("more threads than rows") << 5u << 0u << 8u << 0u << 0u << false;
    QTest::newRow("no rows at all") << 0u << 0u << 4u << 0u << 0u << false;
    // Fifteen bands of 64 reach row 960, which leaves 40 rows for the last.
    QTest::newRow("fixed bands, the last one short") << 1000u << 64u << 3u << 0u << 0u << false;
    QTest::newRow("fixed bands longer than the rows") << 10u << 64u << 3u << 0u << 0u << false;
    QTest::newRow("every thread start refused") << 1000u << 0u << 4u << 1u << UINT_MAX << false;
    QTest::newRow("the first start refused") << 1000u << 0u << 4u << 1u << 1u << false;
    QTest::newRow("the third start refused") << 1000u << 0u << 8u << 3u << 1u << false;
    QTest::newRow("fixed bands, every start refused") << 1000u << 64u << 8u << 1u << UINT_MAX << false;
    QTest::newRow("a team, a band a thread") << 1000u << 0u << 3u << 0u << 0u << true;
    QTest::newRow("a team of more threads than rows") << 5u << 0u << 8u << 0u << 0u << true;
    QTest::newRow("a team, no rows at all") << 0u << 0u << 4u << 0u << 0u << true;
    QTest::newRow("a team, fixed bands") << 1000u << 64u << 3u << 0u << 0u << true;
    QTest::newRow("a team whose every thread start is refused") << 1000u << 0u << 4u << 1u << UINT_MAX << true;
    QTest::newRow("a team whose second start is refused") << 1000u << 0u << 4u << 2u << 1u << true;
    QTest::newRow("a team whose third start is refused, fixed bands") << 1000u << 64u << 8u << 3u << 1u << true;
}

void TestParallelFor::everyBandOnce()
{
    QFETCH(unsigned, rows);
    QFETCH(unsigned, each);
    QFETCH(unsigned, threads);
    QFETCH(unsigned, refusedFirst);
    QFETCH(unsigned, refusedCount);
    QFETCH(bool, inTeam);
    testing::setThreadCount(threads);
    testing::refuseThreadStarts(refusedFirst, refusedCount);
    // The team is made after the two settings above, since it starts its threads as it is
    // constructed and would otherwise miss them.
    std::optional<ThreadTeam> team;
    if (inTeam)
        team.emplace();

    // Atomic, because a loop that wrongly gave a row to two threads must still be counted
    // correctly for the check to catch it.
    std::vector<std::atomic<int>> visits(rows);
    std::mutex lock;
    std::set<std::pair<unsigned, unsigned>> bands;
    std::set<std::thread::id> ran;
    onRows(rows, [&](unsigned first, unsigned end) {
        for (unsigned row = first; row < end; ++row)
            ++visits[row];
        // The lock guards the two sets. A band recorded twice would vanish in its set, but the
        // visits would show it.
        const std::lock_guard<std::mutex> guard(lock);
        bands.insert({first, end});
        ran.insert(std::this_thread::get_id());
    }, each);

    for (unsigned row = 0; row < rows; ++row)
        QVERIFY2(visits[row] == 1, qPrintable(QStringLiteral("row %1 run %2 times").arg(row).arg(visits[row])));
    // The bands depend on the band size alone, not on the threads that ran them.
    const unsigned workers = std::max(1u, std::min(threads, rows));
    // Without a fixed size the rows are shared out rounding up: 1000 rows on 3 threads give (1000
    // + 2) / 3 = 334, so the bands start at 0, 334 and 668 and the last ends at 1000. The threads
    // asked for count here, even where starts are refused.
    const unsigned size = each ? each : (rows + workers - 1) / workers;
    for (const auto &band : bands) {
        QCOMPARE(band.first % size, 0u);
        QCOMPARE(band.second, std::min(rows, band.first + size));
    }
    // An upper bound, not an equality: a quick thread may take several bands and leave another
    // none.
    QVERIFY(ran.size() <= threads);
    // With no thread started, the calling thread has to do all the work itself.
    if (refusedFirst == 1 && refusedCount == UINT_MAX && rows > 0) {
        QCOMPARE(ran.size(), std::size_t(1));
        QVERIFY(ran.count(std::this_thread::get_id()));
    }
    if (refusedFirst != 0 && rows > 0)
        QVERIFY(testing::threadStartsTried() >= 1);
}

void TestParallelFor::failureThrownAfterEveryThreadEnds_data()
{
    QTest::addColumn<bool>("inTeam");
    QTest::newRow("threads of the loop's own") << false;
    QTest::newRow("a team's threads, twice over") << true;
}

void TestParallelFor::failureThrownAfterEveryThreadEnds()
{
    QFETCH(bool, inTeam);
    testing::setThreadCount(4);
    std::optional<ThreadTeam> team;
    if (inTeam)
        team.emplace();
    // A team serves the loop after a failed one as well.
    for (int attempt = 0; attempt < (inTeam ? 2 : 1); ++attempt) {
        std::atomic<int> running{0};
        bool thrown = false;
        try {
            parallelFor(200, [&](unsigned task) {
                ++running;
                if (task == 7) {
                    // Taken back before the throw, or the failing task would itself leave the
                    // count at 1.
                    --running;
                    throw std::runtime_error("task 7 failed");
                }
                // Giving way inside a task makes it likelier that others are still running when
                // task 7 fails, which is what the count has to expose.
                std::this_thread::yield();
                --running;
            });
        } catch (const std::runtime_error &error) {
            // The text is compared to make sure that the task's own exception arrives.
            thrown = QByteArray(error.what()) == "task 7 failed";
            // Every thread has left its task by the time the failure arrives here.
            QCOMPARE(running.load(), 0);
        }
        QVERIFY(thrown);
    }
}

// The team's threads are started once, and every loop in its life (nested loops
// aside) runs on them, on the calling thread, or both.
void TestParallelFor::teamThreadsServeEveryLoop()
{
    testing::setThreadCount(4);
    testing::refuseThreadStarts(0, 0);
    std::mutex lock;
    std::set<std::thread::id> ran;
    unsigned startedByTeam = 0;
    {
        const ThreadTeam team;
        startedByTeam = testing::threadStartsTried();
        // The calling thread is the fourth, so a team for four starts three.
        QCOMPARE(startedByTeam, 3u);
        for (int loop = 0; loop < 20; ++loop) {
            std::vector<std::atomic<int>> visits(100);
            parallelFor(100, [&](unsigned task) {
                ++visits[task];
                const std::lock_guard<std::mutex> guard(lock);
                ran.insert(std::this_thread::get_id());
            });
            for (unsigned task = 0; task < 100; ++task)
                QCOMPARE(visits[task].load(), 1);
        }
        // Twenty loops later the count has not moved, so none of them started a thread.
        QCOMPARE(testing::threadStartsTried(), startedByTeam);
        // A team made inside another adds no threads.
        const ThreadTeam inner;
        QCOMPARE(testing::threadStartsTried(), startedByTeam);
    }
    // The identities were gathered over all twenty loops, so this also bounds the threads used
    // across them.
    QVERIFY(ran.size() <= 4);
    // After the team, loops start threads of their own again.
    parallelFor(100, [](unsigned) {});
    QVERIFY(testing::threadStartsTried() > startedByTeam);
}

void TestParallelFor::sameDevelopmentOnAnyThreads_data()
{
    QTest::addColumn<unsigned>("threads");
    QTest::addColumn<unsigned>("refusedFirst");
    QTest::addColumn<unsigned>("refusedCount");

    QTest::newRow("two threads") << 2u << 0u << 0u;
    QTest::newRow("three threads") << 3u << 0u << 0u;
    QTest::newRow("eight threads") << 8u << 0u << 0u;
    QTest::newRow("four threads, every start refused") << 4u << 1u << UINT_MAX;
    QTest::newRow("eight threads, the second start refused") << 8u << 2u << 1u;
    QTest::newRow("eight threads, starts 3 to 9 refused") << 8u << 3u << 7u;
}

void TestParallelFor::sameDevelopmentOnAnyThreads()
{
    QFETCH(unsigned, threads);
    QFETCH(unsigned, refusedFirst);
    QFETCH(unsigned, refusedCount);
    if (!QFileInfo::exists(testsamples::eos30dCr2))
        QSKIP(testsamples::eos30dMissing);
    // The reference is developed on one thread. It must have started none, or it would not be
    // independent of the threading under test.
    if (m_reference.pixels.empty()) {
        testing::setThreadCount(1);
        QVERIFY(developSample(testsamples::eos30dCr2, m_reference));
        QVERIFY(testing::threadStartsTried() == 0);
    }

    testing::setThreadCount(threads);
    testing::refuseThreadStarts(refusedFirst, refusedCount);
    Output output;
    QVERIFY(developSample(testsamples::eos30dCr2, output));
    // Else the row would not have tried what it names.
    QVERIFY(testing::threadStartsTried() >= std::max(1u, refusedFirst));
    QCOMPARE(output.width, m_reference.width);
    QCOMPARE(output.height, m_reference.height);
    // The position is compared with -1, so a failure prints the offset of the first differing
    // byte.
    QCOMPARE(firstDifference(output.pixels, m_reference.pixels), -1L);
    QCOMPARE(firstDifference(output.jpeg, m_reference.jpeg), -1L);
}

QTEST_GUILESS_MAIN(TestParallelFor)
#include "tst_parallelfor.moc"
