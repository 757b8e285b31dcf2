// SPDX-License-Identifier: GPL-3.0-or-later
// The worker process behind the imaging library: whatever a worker does (hang, spin,
// crash, allocate or write without end, die half-way, answer nonsense), the caller
// gets one clear failure, the worker is gone and no partial output is left.

#include "isolationtesting.h"
#include "lookahead.h"
#include "parallelfor.h"
#include "workerprotocol.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through the macro tested above. The call
// has an #if of its own because a preprocessor that lacks __has_feature could not parse it, even
// behind a defined() in the same condition.
#define SANITIZED_BUILD 1
#endif
#endif

using imaging::Error;
using imaging::isolation::Limits;

// Qt Test keeps the cells of a data row as QVariant, so a column of this type needs the
// declaration. The macro specialises a template in Qt's global namespace, which is why it stands
// outside the anonymous one below.
Q_DECLARE_METATYPE(imaging::Error)

namespace {

const char *const cr2Sample = testsamples::eos30dCr2;

// What a hanging worker is given: a fraction of a second keeps the suite quick.
constexpr unsigned hangLimitMs = 300;

// Generous enough for a worker under AddressSanitizer on a busy machine: only the
// rows that hang wait out a time limit, and theirs is short.
Limits quickLimits()
{
    // In order: 60 s by the clock, 10 s of CPU time, 1 GiB of address space and 64 MiB of output.
    // The rows of inheritedLimits() rely on these values being higher than the hard limits they
    // set.
    return Limits{60000, 10, 1024ull << 20, 64ull << 20};
}

// ECHILD for a given PID means that it is no child of this process any more, so it has ended and
// been collected. A running child gives 0 and so false. An ended but uncollected one also gives
// false, but this very call collects it, so a second call for the same PID would answer true.
bool reaped(int pid)
{
    errno = 0;
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// The processes this test has started and not yet reaped, with their state letter
// ('Z' for one that has ended).
QMap<int, char> childProcesses()
{
    // The map is sorted by PID, so its keys() can be compared with a list directly. Reading /proc
    // leaves ended children uncollected, unlike waitpid(), so a look at them does not disturb the
    // library's own bookkeeping.
    QMap<int, char> children;
    const QString self = QString::number(getpid());
    // Directories of /proc that are no process have no stat file to open, and a process may end
    // between the listing and the opening. Both are passed over.
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs)) {
        QFile stat("/proc/" + entry + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // pid (name) state ppid ...: the name may hold blanks and brackets.
        const QByteArray line = stat.readAll();
        // For "1234 (a) b) S 99 ..." the last bracket is the one after b. Two characters further
        // on the rest reads "S 99 ...", so fields[0] is the state S and fields[1] the parent's PID
        // 99.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1] == self.toLatin1())
            children.insert(entry.toInt(), fields[0].isEmpty() ? '?' : fields[0][0]);
    }
    return children;
}

// An input (or a new output) open for as long as the expression that uses it.
class OpenFile
{
public:
    // O_CLOEXEC keeps the descriptor from being inherited by whatever worker is started while it
    // is open. A failed open is not reported here: m_fd is then -1 and the call that receives it
    // has to fail.
    explicit OpenFile(const QString &path, bool output = false)
        : m_fd(open(QFile::encodeName(path).constData(),
                    output ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC, 0644))
    {
    }
    // For a temporary this runs at the end of the full expression, thus after the worker call it
    // was passed to has returned.
    ~OpenFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    // A copy would close the same descriptor a second time, by then perhaps one that belongs to
    // another file.
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    // Implicit on purpose: a temporary can be written straight into an argument that takes a
    // descriptor. The object keeps the ownership, so the callee must not close it.
    operator int() const { return m_fd; }

private:
    int m_fd;
};

// Asks for any child at all, so it holds only if neither a running nor an uncollected one exists.
// It covers workers that never got a job and so never reached m_workers, such as one in reserve.
// Like reaped(), it collects an ended child that it comes upon and answers false.
bool noWorkerLeft()
{
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

} // namespace

// Qt Test calls the private slots in the order of their declaration and puts init() and cleanup()
// round each data row, not just round each function. A slot whose name ends in _data supplies the
// rows for its namesake. The settings of the isolation library are global to the process, so what
// a row changes must be put back in cleanup().
class IsolationTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void causeOfEachEnd_data();
    void causeOfEachEnd();
    void misbehavingWorker_data();
    void misbehavingWorker();
    void oneWorkerChecksAndDevelopsAnImage();
    void failedJobIsFollowedByAFreshWorker();
    void endingTheImageEndsItsWaitingWorker();
    void workerInReserveServesTheNextImage();
    void workerInReserveUnderOtherSettingsIsNotUsed_data();
    void workerInReserveUnderOtherSettingsIsNotUsed();
    void workerInReserveThatDiedIsReplaced();
    void workerKilledMidConversion_data();
    void workerKilledMidConversion();
    void aKilledWorkerIsTriedOnceMoreAlone_data();
    void aKilledWorkerIsTriedOnceMoreAlone();
    void aSignalToTheProgramsGroupMissesItsWorkers();
    void inheritedLimits_data();
    void inheritedLimits();
    void aFileLargerThanAnyRawIsRefusedUnread();
    void workerGetsNoDescriptorsOfTheProgram();
    void missingWorkerIsAnInternalError();
    void realWorkerDevelopsASampleFile();
    void aWorkerTakesNoMoreThreadsThanItIsGiven();
    void memoryRunningOutEndsAWorkerBeforeTheProgram();
    void impossibleHuffmanCategoryIsHandled_data();
    void impossibleHuffmanCategoryIsHandled();
    void defaultTimeLimitIsGenerous();

private:
    QString writeTestInput(const QByteArray &behaviour, const QString &name = QString());

    // Replaced by every init(), which deletes the folder of the row before with all that is in it.
    std::unique_ptr<QTemporaryDir> m_scratch;
    QDir m_dir;
    // The PIDs handed to the job hook, one entry for each job and not for each process: a worker
    // that checks and then develops is listed twice. Tests that install a hook of their own must
    // append to it, or cleanup() has nothing to verify.
    QList<int> m_workers;
};

// Gives each row an empty folder, short limits, the scripted test worker instead of the real one,
// and a hook that notes the PID of each job. Tests of the real worker override the executable and
// the limits afterwards.
void IsolationTest::init()
{
    m_scratch = std::make_unique<QTemporaryDir>();
    QVERIFY(m_scratch->isValid());
    m_dir.setPath(m_scratch->path());
    m_workers.clear();
    imaging::isolation::setLimits(quickLimits());
    imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);
    imaging::isolation::setJobHook([this](int pid, const std::string &) { m_workers.append(pid); });
}

// Qt Test runs this after a failed row too, where the test function returned early. It therefore
// undoes everything that a test may have set, whether or not that test got as far as undoing it.
void IsolationTest::cleanup()
{
    imaging::isolation::keepWorkerReady(false);
    // Several tests install a hook that refers to their local variables. These are gone by now, so
    // the hook must be dropped before another job can call it.
    imaging::isolation::setJobHook(nullptr);
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    for (int pid : qAsConst(m_workers))
        QVERIFY2(reaped(pid), "a worker was left running or unreaped");
}

// Writes the script that the test worker acts on: a marker followed by the behaviour asked for.
// Without a name the file is called after the current data row, so a test that has no rows and
// gives no name gets a file called just ".CR2". An empty result means that the file could not be
// written.
QString IsolationTest::writeTestInput(const QByteArray &behaviour, const QString &name)
{
    const QString path = m_dir.filePath(
        (name.isEmpty() ? QString::fromUtf8(QTest::currentDataTag()) : name) + ".CR2");
    return testsupport::writeFile(path, "VELLORAN-TEST: " + behaviour + "\n") ? path : QString();
}

void IsolationTest::causeOfEachEnd_data()
{
    QTest::addColumn<int>("signalNumber");  // 0: it exited
    QTest::addColumn<double>("cpuSeconds");
    QTest::addColumn<bool>("oomKilled");
    QTest::addColumn<int>("cgroupLimitMB");
    QTest::addColumn<QString>("inherited");  // the limit lowered by the program's own
    QTest::addColumn<imaging::Error>("expected");
    QTest::addColumn<QString>("cause");

    QTest::newRow("an exit without a result is a damaged file")
        << 0 << 0.1 << false << 0 << "" << Error::DamagedFile
        << "the worker ended without a result (exit status 1)";
    QTest::newRow("a crash is a damaged file")
        << SIGSEGV << 0.1 << false << 0 << "" << Error::DamagedFile << "the worker crashed (SIGSEGV)";
    QTest::newRow("an abort is a damaged file")
        << SIGABRT << 0.1 << false << 0 << "" << Error::DamagedFile << "the worker crashed (SIGABRT)";
    // The worker maps its input: a file shortened while it is read ends it so.
    QTest::newRow("a bus error is a damaged file")
        << SIGBUS << 0.1 << false << 0 << "" << Error::DamagedFile << "the worker crashed (SIGBUS)";
    QTest::newRow("the soft CPU limit is a time limit")
        << SIGXCPU << 240.0 << false << 0 << "" << Error::StoppedTimeLimit << "CPU time limit of 240 s";
    // SIGKILL alone is ambiguous, and the CPU time used decides. Here 240 s reach the limit of 240
    // s, so the kernel's hard limit is the cause; the row further down with the same signal after
    // 1 s is a kill from outside.
    QTest::newRow("the hard CPU limit is a time limit")
        << SIGKILL << 240.0 << false << 0 << "" << Error::StoppedTimeLimit << "CPU time limit of 240 s";
    QTest::newRow("an inherited CPU limit says so")
        << SIGXCPU << 5.0 << false << 0 << "cpu" << Error::StoppedByInheritedLimit
        << "CPU time limit of 5 s, ulimit -t";
    // The kernel sends SIGXFSZ to a process that writes past RLIMIT_FSIZE. The limit was the
    // worker's own here, so the file is blamed, while the same signal under an inherited limit in
    // the next row blames the limit.
    QTest::newRow("the output limit is a damaged file")
        << SIGXFSZ << 1.0 << false << 0 << "" << Error::DamagedFile
        << "the output passed the file size limit of 2048 MB";
    QTest::newRow("an inherited output limit says so")
        << SIGXFSZ << 1.0 << false << 0 << "fsize" << Error::StoppedByInheritedLimit
        << "file size limit of 1 MB, ulimit -f";
    // The flag outranks the bare signal: with it, SIGKILL means that memory ran out. A limit of
    // 500 is named in the cause, and the 0 of the next row stands for no cgroup limit, so the
    // machine as a whole is named.
    QTest::newRow("the OOM killer in a cgroup names its limit")
        << SIGKILL << 1.0 << true << 500 << "" << Error::StoppedOutOfMemory << "cgroup limit 500 MB";
    QTest::newRow("the OOM killer of the machine")
        << SIGKILL << 1.0 << true << 0 << "" << Error::StoppedOutOfMemory
        << "the machine's memory is used up";
    QTest::newRow("SIGKILL from outside") << SIGKILL << 1.0 << false << 0 << ""
                                          << Error::StoppedFromOutside << "SIGKILL";
    QTest::newRow("SIGTERM from outside") << SIGTERM << 1.0 << false << 0 << ""
                                          << Error::StoppedFromOutside << "SIGTERM";
    QTest::newRow("SIGINT from outside") << SIGINT << 1.0 << false << 0 << ""
                                         << Error::StoppedFromOutside << "SIGINT";
    QTest::newRow("SIGHUP from outside") << SIGHUP << 1.0 << false << 0 << ""
                                         << Error::StoppedFromOutside << "SIGHUP";
    // The counterpart of the plain abort above. With an inherited address-space limit in force the
    // abort is put down to that limit, and the signal is still told at the end of the cause.
    QTest::newRow("an abort under an inherited address-space limit says so")
        << SIGABRT << 1.0 << false << 0 << "as" << Error::StoppedByInheritedLimit
        << "address space limit of 512 MB, ulimit -v; the worker ended by SIGABRT";
}

// How the end of a worker that gave no valid result is told, for the ends that no
// test worker can bring about on its own (the OOM killer, a cgroup).
void IsolationTest::causeOfEachEnd()
{
    QFETCH(int, signalNumber);
    QFETCH(double, cpuSeconds);
    QFETCH(bool, oomKilled);
    QFETCH(int, cgroupLimitMB);
    QFETCH(QString, inherited);
    QFETCH(imaging::Error, expected);
    QFETCH(QString, cause);
    // Starts from the defaults but fixes the two values that the causes quote, so that the
    // expected texts do not depend on what the defaults are.
    imaging::isolation::LimitsInForce limits{imaging::isolation::defaultLimits()};
    limits.limits.cpuSeconds = 240;
    limits.limits.outputBytes = 2048ull << 20;
    // Each branch lowers one limit and marks it as inherited. The mark is what turns the result
    // into StoppedByInheritedLimit; the value only supplies the figure in the text, for example 1
    // << 20 bytes as "1 MB".
    if (inherited == "cpu") {
        limits.cpuInherited = true;
        limits.limits.cpuSeconds = 5;
    } else if (inherited == "fsize") {
        limits.outputInherited = true;
        limits.limits.outputBytes = 1 << 20;
    } else if (inherited == "as") {
        limits.addressSpaceInherited = true;
        limits.limits.addressSpaceBytes = 512ull << 20;
    }
    // As waitpid() reports a signal, or an exit with status 1.
    const int status = signalNumber != 0 ? signalNumber : 1 << 8;
    // The status carries a signal in its low bits and an exit code eight bits higher, so 1 << 8
    // reads as an exit with status 1 and SIGSEGV as an end by that signal. The megabytes are
    // widened to 64 bits before the shift, since from 2048 MB on the product would not fit an int.
    const imaging::isolation::WorkerEnd ending{status, cpuSeconds, oomKilled,
                                               std::uint64_t(cgroupLimitMB) << 20};
    std::string detail;
    QCOMPARE(imaging::isolation::causeOfEnd(ending, limits, &detail), expected);
    QCOMPARE(QString::fromStdString(detail), cause);
    // The errors that earn a file a second attempt are exactly these two. Time limits and
    // inherited limits are not among them, as they would strike again in the same way.
    QCOMPARE(imaging::isolation::endedThroughNoFaultOfTheFile(expected),
             expected == Error::StoppedOutOfMemory || expected == Error::StoppedFromOutside);
}

void IsolationTest::misbehavingWorker_data()
{
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<bool>("develop");
    QTest::addColumn<uint>("timeLimitMs");
    QTest::addColumn<imaging::Error>("expected");
    QTest::addColumn<QString>("cause");

    QTest::newRow("a worker that hangs is ended at the time limit")
        << QByteArray("hang") << false << hangLimitMs << Error::StoppedTimeLimit
        << "no result within 300 ms";
    QTest::newRow("a worker that hangs after writing part of the output is ended")
        << QByteArray("write and wait") << true << hangLimitMs << Error::StoppedTimeLimit
        << "no result within 300 ms";
    // Ten minutes by the clock against one second of CPU time: only the CPU limit can end this
    // worker within the test, and the cause must say so although the error is the same as for a
    // hang.
    QTest::newRow("a worker that spins is ended by its CPU limit before the time limit")
        << QByteArray("spin") << false << 600000u << Error::StoppedTimeLimit
        << "CPU time limit of 1 s";
    QTest::newRow("a worker that crashes fails the file")
        << QByteArray("crash") << false << 60000u << Error::DamagedFile
        << "the worker crashed (SIGSEGV)";
    QTest::newRow("a worker that aborts fails the file")
        << QByteArray("abort") << true << 60000u << Error::DamagedFile
        << "the worker crashed (SIGABRT)";
    QTest::newRow("a worker that allocates without end is stopped by its memory limit")
        << QByteArray("allocate") << false << 600000u << Error::DamagedFile
        << "the worker crashed (SIGABRT)";
    // misbehavingWorker() sets the output limit to 1 << 20 bytes, hence the 1 MB in the cause.
    QTest::newRow("a worker that writes without end is stopped by its output limit")
        << QByteArray("write without end") << true << 600000u << Error::DamagedFile
        << "the output passed the file size limit of 1 MB";
    QTest::newRow("a worker that ends without a result fails the file")
        << QByteArray("exit without result") << false << 60000u << Error::DamagedFile
        << "the worker ended without a result (exit status 0)";
    QTest::newRow("a worker that answers an unknown code fails the file")
        << QByteArray("unknown result") << false << 60000u << Error::DamagedFile
        << "the worker answered an unknown result";
    // A result alone is not enough for a develop job: how the worker ends counts too, so a crash
    // after a good answer still fails the file.
    QTest::newRow("a worker that crashes after a good result fails the file")
        << QByteArray("crash after result") << true << 60000u << Error::DamagedFile
        << "the worker crashed (SIGSEGV)";
    // One result is all that a job may bring. Anything that follows it makes the whole answer
    // invalid, even if it repeats the first.
    QTest::newRow("a worker that answers twice fails the file")
        << QByteArray("report twice") << true << 60000u << Error::DamagedFile
        << "the worker went on after its result";
    // The end of the channel is not the end of the process. The caller goes on waiting for the
    // exit, under the same 300 ms.
    QTest::newRow("a worker that closes its channel but does not end is ended at the time limit")
        << QByteArray("close and hang") << true << hangLimitMs << Error::StoppedTimeLimit
        << "no result within 300 ms";
    // The number after "report" is the code that the worker answers. 4 arrives as NotRawImage, as
    // 0 arrives as Ok in other tests. An answer properly given is no failure of the worker, so no
    // cause goes with it.
    QTest::newRow("a worker's own error reaches the caller unchanged")
        << QByteArray("report 4") << true << 60000u << Error::NotRawImage << "";
}

// Runs one job with one scripted fault, either a check or a development, and then verifies the
// whole promise to the caller: the right error and cause, one worker used and collected, and a
// folder that holds nothing but the input.
void IsolationTest::misbehavingWorker()
{
    QFETCH(QByteArray, behaviour);
    QFETCH(bool, develop);
    QFETCH(uint, timeLimitMs);
    QFETCH(imaging::Error, expected);
    QFETCH(QString, cause);
#ifdef SANITIZED_BUILD
    // AddressSanitizer reserves a huge range of addresses for its shadow memory, far beyond the
    // gigabyte allowed here, so the worker would fail before it did what the row asks.
    if (behaviour == "allocate")
        QSKIP("AddressSanitizer cannot run under an address-space limit");
#endif

    Limits limits = quickLimits();
    limits.timeLimitMs = timeLimitMs;
    // Filling its gigabyte of address space costs the worker the kernel's zeroing of every
    // page as well, which on a loaded machine can pass a second of CPU time: the memory
    // limit must be what ends it, not the CPU limit.
    limits.cpuSeconds = behaviour == "allocate" ? 60 : 1;
    // Small enough for the row that writes without end to reach it at once.
    limits.outputBytes = 1 << 20;
    imaging::isolation::setLimits(limits);

    const QString input = writeTestInput(behaviour);
    QVERIFY(!input.isEmpty());
    const QString output = m_dir.filePath("out.jpg.part");
    // The counters run on through the whole process, so only the difference between before and
    // after says anything about this row.
    const auto before = imaging::isolation::workerStatistics();
    std::string detail;
    const Error result = develop
        ? imaging::isolation::developAndSave(input.toStdString(), output.toStdString(),
                                             imaging::TargetType::Jpeg, 10, &detail)
        : imaging::isolation::probeRawFile(input.toStdString(), &detail);
    // The spinning worker also returns StoppedTimeLimit, but its CPU limit ended it and not the
    // clock. Its time limit of 600000 differs from hangLimitMs, so the count of timeouts must not
    // have moved.
    const auto after = imaging::isolation::workerStatistics();

    QCOMPARE(result, expected);
    QCOMPARE(QString::fromStdString(detail), cause);
    // Only a worker that hangs is ended by the clock; the others are told apart sooner.
    QCOMPARE(after.timedOut - before.timedOut, std::uint64_t(timeLimitMs == hangLimitMs ? 1 : 0));
    // One job and no more: these functions do not try again by themselves. The second attempt
    // belongs to the operations above them, which aKilledWorkerIsTriedOnceMoreAlone() tests.
    QCOMPARE(m_workers.size(), 1);
    QVERIFY2(reaped(m_workers.first()), "the worker must be gone when the call returns");
    QVERIFY2(!QFile::exists(output), "a failed step must leave no partial output");
    // Hidden files are listed as well, so a leftover under some other name than the output's would
    // also be found.
    QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QFileInfo(input).fileName()});
}

void IsolationTest::oneWorkerChecksAndDevelopsAnImage()
{
    const QString input = writeTestInput("report 0", "good");
    const QString output = m_dir.filePath("good.jpg.part");
    imaging::isolation::ImageWorker worker;
    QCOMPARE(worker.probe(OpenFile(input)), Error::Ok);
    QCOMPARE(worker.developAndSave(OpenFile(input), OpenFile(output, true),
                                   imaging::TargetType::Jpeg, 10),
             Error::Ok);
    // The hook is called once for each job, so a check and a development give two entries; the
    // same PID in both shows that one process did both.
    QCOMPARE(m_workers.size(), 2);
    QCOMPARE(m_workers[0], m_workers[1]);
    // The ImageWorker object still exists here. The process is gone because its develop job is
    // done, not because the object was destroyed.
    QVERIFY2(reaped(m_workers[0]), "a worker ends once it has developed its image");
}

// After a crash the same ImageWorker object stays usable: its next job starts another process. The
// crashed one must be collected by then, not only when the object goes.
void IsolationTest::failedJobIsFollowedByAFreshWorker()
{
    const QString crashing = writeTestInput("crash", "crashing");
    const QString good = writeTestInput("report 0", "good");
    imaging::isolation::ImageWorker worker;
    QCOMPARE(worker.probe(OpenFile(crashing)), Error::DamagedFile);
    QCOMPARE(worker.probe(OpenFile(good)), Error::Ok);
    QCOMPARE(m_workers.size(), 2);
    QVERIFY(m_workers[0] != m_workers[1]);
    QVERIFY(reaped(m_workers[0]));
}

void IsolationTest::endingTheImageEndsItsWaitingWorker()
{
    const QString input = writeTestInput("report 0", "good");
    {
        imaging::isolation::ImageWorker worker;
        QCOMPARE(worker.probe(OpenFile(input)), Error::Ok);
        // After a good check the process stays alive and waits for the develop job. The comparison
        // also shows that it is the only child, so nothing was started in reserve without being
        // asked for.
        QCOMPARE(childProcesses().keys(), QList<int>{m_workers.first()});
    }
    // The destructor at the end of the block has both ended and collected the worker; nothing is
    // polled for here, so it must be done by the time the destructor returns.
    QVERIFY(noWorkerLeft());
}

void IsolationTest::workerInReserveServesTheNextImage()
{
    const QString input = writeTestInput("report 0", "good");
    const auto before = imaging::isolation::workerStatistics();
    // The worker in reserve is started within this call, so the very next line can already find
    // it. It has had no job yet, hence it shows up among the children but not in m_workers.
    imaging::isolation::keepWorkerReady(true);
    const QList<int> reserve = childProcesses().keys();
    QCOMPARE(reserve.size(), 1);
    {
        imaging::isolation::ImageWorker worker;
        QCOMPARE(worker.probe(OpenFile(input)), Error::Ok);
        // Equal lists mean that the check went to the process that was waiting, and that it was
        // the only job.
        QCOMPARE(m_workers, reserve);
        // Taking the worker in reserve started the next one.
        QCOMPARE(childProcesses().size(), 2);
    }
    // Two starts for one image: the first reserve and its successor. The image's worker has ended
    // with the block, while the successor runs on until the reserve is switched off below.
    QCOMPARE(imaging::isolation::workerStatistics().started - before.started, 2u);
    imaging::isolation::keepWorkerReady(false);
    QVERIFY2(noWorkerLeft(), "the worker in reserve ends when it is no longer wanted");
}

void IsolationTest::workerInReserveUnderOtherSettingsIsNotUsed_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("another worker executable") << "executable";
    QTest::newRow("another CPU limit") << "CPU limit";
    QTest::newRow("another memory limit") << "memory limit";
    QTest::newRow("another output limit") << "output limit";
}

// A worker gets its executable and its limits when it is started, so one that was started under
// other settings would run the job under the wrong ones. Each row changes one setting after the
// reserve has started, and the job must then go to a new process.
void IsolationTest::workerInReserveUnderOtherSettingsIsNotUsed()
{
    QFETCH(QString, change);
    // The test worker answers Ok for this input; the program's own finds no RAW in it.
    const QString input = writeTestInput("report inherited descriptors", "marked");
    imaging::isolation::keepWorkerReady(true);
    const QList<int> reserve = childProcesses().keys();
    QCOMPARE(reserve.size(), 1);

    // Starts from the values that the reserve was started with, so that exactly one differs: 10 s
    // become 11 s, 1 GiB becomes 2 GiB, or 64 MiB become 128 MiB. In the executable row the limits
    // are set again unchanged.
    Limits limits = quickLimits();
    if (change == "executable")
        imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    else if (change == "CPU limit")
        ++limits.cpuSeconds;
    else if (change == "memory limit")
        limits.addressSpaceBytes *= 2;
    else
        limits.outputBytes *= 2;
    imaging::isolation::setLimits(limits);

    const Error result = imaging::isolation::probeRawFile(input.toStdString());
    // The result tells which program did the job, since the two answer differently for this input.
    QCOMPARE(result, change == "executable" ? Error::NotRawImage : Error::Ok);
    QCOMPARE(m_workers.size(), 1);
    QVERIFY(m_workers.first() != reserve.first());
    QVERIFY2(reaped(reserve.first()), "the unsuitable worker in reserve is ended");
    // The setting is still on, so another worker may be waiting by now. It has to be switched off
    // before no child at all can be expected.
    imaging::isolation::keepWorkerReady(false);
    QVERIFY(noWorkerLeft());
}

void IsolationTest::workerInReserveThatDiedIsReplaced()
{
    const QString input = writeTestInput("report 0", "good");
    imaging::isolation::keepWorkerReady(true);
    const QList<int> reserve = childProcesses().keys();
    QCOMPARE(reserve.size(), 1);
    QCOMPARE(kill(reserve.first(), SIGKILL), 0);
    // The signal takes effect some time after kill() returns. State Z means that the process has
    // ended and nobody has collected it, which is just the situation to test: the library still
    // counts on a worker that is dead. A PID missing from the map would give a null character and
    // fail.
    QTRY_COMPARE(childProcesses().value(reserve.first()), 'Z');

    QCOMPARE(imaging::isolation::probeRawFile(input.toStdString()), Error::Ok);
    // The caller sees Ok and never learns of the dead worker, as the job went to another process.
    QVERIFY(m_workers.first() != reserve.first());
    imaging::isolation::keepWorkerReady(false);
    QVERIFY(noWorkerLeft());
}

void IsolationTest::workerKilledMidConversion_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<QString>("cause");
    QTest::newRow("killed") << SIGKILL << "SIGKILL";
    QTest::newRow("terminated") << SIGTERM << "SIGTERM";
    QTest::newRow("interrupted") << SIGINT << "SIGINT";
}

void IsolationTest::workerKilledMidConversion()
{
    QFETCH(int, signalNumber);
    QFETCH(QString, cause);
    Limits limits = quickLimits();
    // Far longer than the test takes, so that the signal and not the clock ends the worker.
    limits.timeLimitMs = 600000;
    imaging::isolation::setLimits(limits);

    const QString input = writeTestInput("write and wait");
    const QString output = m_dir.filePath("out.tif.part");
    // Declared outside the hook because it must outlive the hook's call and be joined below.
    std::thread killer;
    // Takes the place of the fixture's hook, so it must note the PID itself. The waiting happens
    // in a thread of its own: the hook has to return before the job can go on and the output can
    // grow.
    imaging::isolation::setJobHook([&](int pid, const std::string &) {
        m_workers.append(pid);
        // Once the worker has begun writing, it is in the middle of the conversion.
        killer = std::thread([pid, output, signalNumber] {
            while (!QFile::exists(output) || QFileInfo(output).size() == 0)
                QThread::msleep(5);
            kill(pid, signalNumber);
        });
    });
    std::string detail;
    const Error result = imaging::isolation::developAndSave(
        input.toStdString(), output.toStdString(), imaging::TargetType::Tiff, 10, &detail);
    // Joined before any comparison. A failing QCOMPARE returns at once, and destroying a thread
    // that is still joinable would end the whole test program.
    killer.join();

    // No fault of the file: the operations give it a second attempt.
    QCOMPARE(result, Error::StoppedFromOutside);
    QCOMPARE(QString::fromStdString(detail), cause);
    QVERIFY(imaging::isolation::endedThroughNoFaultOfTheFile(result));
    // The killer waited for an output with some bytes in it, so there was a partial file and the
    // library has removed it.
    QVERIFY(!QFile::exists(output));
}

void IsolationTest::aKilledWorkerIsTriedOnceMoreAlone_data()
{
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<int>("kills");
    QTest::addColumn<imaging::Error>("expected");
    QTest::addColumn<int>("workers");
    QTest::addColumn<QString>("cause");

    // The hook kills the first worker and rewrites the input from "hang" to "report 0", so the
    // second worker finds a good file. That makes two workers and no cause.
    QTest::newRow("a worker killed once: the second attempt checks the file")
        << QByteArray("hang") << 1 << Error::Ok << 2 << "";
    QTest::newRow("a worker killed twice: the file fails with the cause")
        << QByteArray("hang") << 2 << Error::StoppedFromOutside << 2 << "SIGKILL";
    // With no kills the hook never touches the worker. The crash is the file's own fault, so there
    // is one worker only.
    QTest::newRow("a worker that crashes is not tried again")
        << QByteArray("crash") << 0 << Error::DamagedFile << 1 << "the worker crashed (SIGSEGV)";
}

// Through the operations the program calls: a file whose worker was killed from outside
// is no damaged file.
void IsolationTest::aKilledWorkerIsTriedOnceMoreAlone()
{
    QFETCH(QByteArray, behaviour);
    QFETCH(int, kills);
    QFETCH(imaging::Error, expected);
    QFETCH(int, workers);
    QFETCH(QString, cause);
    const QString input = writeTestInput(behaviour, "killed");
    // Two files ahead of it, whose workers hang until they are given up.
    const std::wstring ahead[] = {writeTestInput("hang", "ahead1").toStdWString(),
                                  writeTestInput("hang", "ahead2").toStdWString(),
                                  m_dir.filePath("ahead1.jpg").toStdWString(),
                                  m_dir.filePath("ahead2.jpg").toStdWString()};
    // The hook is also called from the threads that work ahead. Comparing thread ids leaves only
    // the workers of the file under test in m_workers, so its size is the number of the attempt.
    const auto caller = std::this_thread::get_id();
    // A failed check inside the hook only leaves the hook, not the test function. This flag
    // carries the outcome out, and the last comparison of the test looks at it.
    bool alone = false;
    imaging::isolation::setJobHook([&](int pid, const std::string &) {
        if (std::this_thread::get_id() != caller)
            return;
        m_workers.append(pid);
        if (m_workers.size() == 2) {
            // The second attempt runs with nothing ahead beside it.
            QTRY_COMPARE(imaging::lookahead::statistics().waitingThreads, std::uint64_t(2));
            alone = true;
        }
        // With kills at 1 the first worker goes on to be killed and the second is left to do its
        // job; with 2 both are killed; with 0 even the first is left alone.
        if (m_workers.size() > kills)
            return;
        QCOMPARE(kill(pid, SIGKILL), 0);
        // Waits for the end of the worker without collecting it: WNOWAIT leaves it for the
        // library, whose own wait would otherwise find no child and could not learn that it was
        // SIGKILL.
        siginfo_t ended{};
        QCOMPARE(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);
        // Read only after the worker that had it is gone.
        if (m_workers.size() == kills)
            QVERIFY(testsupport::writeFile(input, "VELLORAN-TEST: report 0\n"));
    });

    QCOMPARE(imaging::initialize(), Error::Ok);
    const auto before = imaging::lookahead::statistics();
    // The entries only point into the strings of ahead, which therefore has to live as long as the
    // plan is in use.
    const imaging::PlannedConversion planned[] = {
        {ahead[0].c_str(), ahead[2].c_str(), imaging::TargetType::Jpeg, {10, 0, 0}},
        {ahead[1].c_str(), ahead[3].c_str(), imaging::TargetType::Jpeg, {10, 0, 0}}};
    QCOMPARE(imaging::planConversions(planned, 2, 2), Error::Ok);
    // Both hanging workers must have been started before the file under test is opened. Otherwise
    // there would be nothing beside the first attempt, and the second one running alone would
    // prove nothing.
    QTRY_COMPARE(imaging::lookahead::statistics().started - before.started, std::uint64_t(2));
    imaging::StreamRef stream = nullptr;
    QCOMPARE(imaging::openFileStream(input.toStdWString().c_str(),
                                     imaging::FileDisposition::OpenExisting,
                                     imaging::FileAccess::Read, &stream),
             Error::Ok);
    imaging::ImageRef image = nullptr;
    // This call starts the check and, after a kill from outside, the second attempt, all in the
    // calling thread, which is why the hook can tell its workers by the thread.
    const Error result = imaging::createImageRef(stream, &image);
    // Copied before the calls below, and all of those come before the comparisons: a failing
    // comparison returns at once and would leave the library initialised for the next test.
    const QString detail = QString::fromUtf8(imaging::lastErrorDetail());
    if (image)
        imaging::release(image);
    imaging::release(stream);
    imaging::terminate();

    QCOMPARE(result, expected);
    QCOMPARE(detail, cause);
    QCOMPARE(m_workers.size(), workers);
    QCOMPARE(alone, workers > 1);
}

void IsolationTest::aSignalToTheProgramsGroupMissesItsWorkers()
{
    // A script's background job ignores SIGINT; a kill of its process group must not
    // end the workers it started. In a group of its own, the test reaches no one else.
    QVERIFY(getpgrp() == getpid() || setpgid(0, 0) == 0);
    // The signal sent to the group also reaches this process, which has to survive it. The former
    // handling is kept in before and put back as soon as the thread is joined.
    struct sigaction ignored {}, before {};
    ignored.sa_handler = SIG_IGN;
    QCOMPARE(sigaction(SIGINT, &ignored, &before), 0);
    Limits limits = quickLimits();
    imaging::isolation::setLimits(limits);
    const QString input = writeTestInput("write and wait");
    const QString output = m_dir.filePath("out.tif.part");
    std::thread interrupter;
    imaging::isolation::setJobHook([&](int pid, const std::string &job) {
        m_workers.append(pid);
        // Only the develop job writes an output to wait for. The check also keeps interrupter from
        // being assigned twice, since assigning to a thread that is still joinable ends the
        // program.
        if (job != imaging::protocol::developJob)
            return;
        interrupter = std::thread([output, pid] {
            while (!QFile::exists(output) || QFileInfo(output).size() == 0)
                QThread::msleep(5);
            // PID 0 addresses every process in the caller's group, as an interrupt of a whole job
            // does.
            kill(0, SIGINT);
            // Then the worker is ended for real, so that the call returns.
            kill(pid, SIGTERM);
        });
    });
    std::string detail;
    const Error result = imaging::isolation::developAndSave(
        input.toStdString(), output.toStdString(), imaging::TargetType::Tiff, 10, &detail);
    interrupter.join();
    sigaction(SIGINT, &before, nullptr);

    QCOMPARE(result, Error::StoppedFromOutside);
    // SIGINT was sent first. SIGTERM as the cause shows that the worker was still running after
    // it.
    QCOMPARE(QString::fromStdString(detail), QStringLiteral("SIGTERM"));
}

void IsolationTest::inheritedLimits_data()
{
    QTest::addColumn<QByteArray>("behaviour");
    QTest::addColumn<int>("resource");
    QTest::addColumn<qulonglong>("hardLimit");
    QTest::addColumn<imaging::Error>("expected");
    QTest::addColumn<QString>("cause");

    // One second is below the 10 s of quickLimits(), so the inherited value wins and is the one
    // quoted.
    QTest::newRow("a lower CPU limit than the worker's is its CPU limit")
        << QByteArray("spin") << int(RLIMIT_CPU) << 1ull << Error::StoppedByInheritedLimit
        << "CPU time limit of 1 s, ulimit -t";
    QTest::newRow("a lower file size limit than the worker's is its output limit")
        << QByteArray("write without end") << int(RLIMIT_FSIZE) << (1ull << 20)
        << Error::StoppedByInheritedLimit << "file size limit of 1 MB, ulimit -f";
    QTest::newRow("a lower address-space limit than the worker's is its memory limit")
        << QByteArray("allocate") << int(RLIMIT_AS) << (512ull << 20)
        << Error::StoppedByInheritedLimit
        << "address space limit of 512 MB, ulimit -v; the worker ended by SIGABRT";
    // An empty behaviour stands for the real sample, the real worker and the default limits. These
    // rows show that a lowered limit that still leaves enough room does no harm to a good file.
    QTest::newRow("a good file converts under a lower CPU limit")
        << QByteArray() << int(RLIMIT_CPU) << 50ull << Error::Ok << "";
    QTest::newRow("a good file converts under a lower file size limit")
        << QByteArray() << int(RLIMIT_FSIZE) << (512ull << 20) << Error::Ok << "";
    QTest::newRow("a good file converts under a lower address-space limit")
        << QByteArray() << int(RLIMIT_AS) << (3ull << 30) << Error::Ok << "";
}

// The hard limits that the program was started with bound its workers' own: a worker
// that asked for more would not start at all.
void IsolationTest::inheritedLimits()
{
    QFETCH(QByteArray, behaviour);
    QFETCH(int, resource);
    QFETCH(qulonglong, hardLimit);
    QFETCH(imaging::Error, expected);
    QFETCH(QString, cause);
#ifdef SANITIZED_BUILD
    if (resource == RLIMIT_AS)
        QSKIP("AddressSanitizer cannot run under an address-space limit");
#endif
    const bool realFile = behaviour.isEmpty();
    if (realFile && !QFile::exists(cr2Sample))
        QSKIP(testsamples::eos30dMissing);
    const QString input = realFile ? QString(cr2Sample) : writeTestInput(behaviour, "limited");
    const QString output = m_dir.filePath("limited.jpg.part");
    if (realFile) {
        imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
        imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    } else {
        Limits limits = quickLimits();
        // The rows with a scripted worker are about the inherited limit, so the clock is put out
        // of reach.
        limits.timeLimitMs = 600000;
        imaging::isolation::setLimits(limits);
    }

    // A lowered hard limit cannot be raised again: the run is a child's.
    int results[2];
    // Close-on-exec matters for the writing end: a worker started by the child must not hold it
    // open, or the parent could wait for the end of the data after the child has gone.
    QCOMPARE(pipe2(results, O_CLOEXEC), 0);
    // The child works on its own copy of the program. The PIDs its hook notes never reach the
    // parent's m_workers, so cleanup() has nothing to check for this test.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        close(results[0]);
        const rlimit lowered{hardLimit, hardLimit};
        std::string detail;
        // Stays in place if the limit cannot be lowered. No row expects Internal, so the parent
        // then reports a failure instead of a result without the limit.
        Error result = Error::Internal;
        if (setrlimit(resource, &lowered) == 0)
            result = imaging::isolation::developAndSave(input.toStdString(), output.toStdString(),
                                                        imaging::TargetType::Jpeg, 10, &detail);
        const std::string answer = std::to_string(static_cast<unsigned>(result)) + "\n" + detail;
        // Leaves at once: returning would carry on with the remaining tests in the child, and a
        // plain exit() would run the exit handlers and flush the buffers copied from the parent. A
        // short write gives status 1, which the parent checks.
        _exit(write(results[1], answer.data(), answer.size()) == ssize_t(answer.size()) ? 0 : 1);
    }
    // As long as the parent holds a writing end itself, read() never reports the end of the data
    // and the loop below would not finish.
    close(results[1]);
    QByteArray answer;
    char buffer[512];
    // Reads until the child has closed its end, which gives 0. An interrupted call is repeated,
    // and any other error ends the loop with what has arrived so far.
    for (ssize_t got; (got = read(results[0], buffer, sizeof buffer)) != 0;)
        if (got > 0)
            answer.append(buffer, int(got));
        else if (errno != EINTR)
            break;
    close(results[0]);
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The child's answer is the error's number, a newline and the cause. Everything after the
    // first newline is the cause, which is empty for a good file.
    const int newline = answer.indexOf('\n');
    QCOMPARE(static_cast<Error>(answer.left(newline).toUInt()), expected);
    QCOMPARE(QString::fromUtf8(answer.mid(newline + 1)), cause);
    QFile::remove(output);
}

void IsolationTest::workerGetsNoDescriptorsOfTheProgram()
{
    // A descriptor opened without close-on-exec, as some library might.
    const int leaky = open(m_dir.path().toLocal8Bit().constData(), O_RDONLY);
    // The descriptor is open while the worker is started, so it would pass to the worker unless
    // the library closes it on the way. The test worker itself looks at what it was given, and its
    // answer is the result of the check.
    QVERIFY(leaky >= 0);
    const QString input = m_dir.filePath("descriptors.CR2");
    QVERIFY(testsupport::writeFile(input, "VELLORAN-TEST: report inherited descriptors\n"));
    const Error result = imaging::isolation::probeRawFile(input.toStdString());
    close(leaky);
    QCOMPARE(result, Error::Ok);
}

void IsolationTest::missingWorkerIsAnInternalError()
{
    imaging::isolation::setWorkerExecutable(m_dir.filePath("no-such-worker").toStdString());
    // The fault lies with the installation, so the file must not be called damaged.
    QCOMPARE(imaging::isolation::probeRawFile(cr2Sample), Error::Internal);
    // The hook hears only of workers that were started, so no PID has been noted.
    QVERIFY(m_workers.isEmpty());
}

void IsolationTest::realWorkerDevelopsASampleFile()
{
    // The program's own worker.
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    // Checked first, so that a worker that was not built shows as such and not as a failed
    // development.
    QVERIFY(QFileInfo(QString::fromStdString(imaging::isolation::workerExecutable())).isExecutable());

    QCOMPARE(imaging::isolation::probeRawFile(cr2Sample), Error::Ok);
    const QString output = m_dir.filePath("IMG_5952.tif.part");
    QCOMPARE(imaging::isolation::developAndSave(cr2Sample, output.toStdString(),
                                                imaging::TargetType::Tiff, 10),
             Error::Ok);
    QVERIFY(QFileInfo(output).size() > 1000000);

    const QString text = m_dir.filePath("notes.CR2");
    QVERIFY(testsupport::writeFile(text, "shopping list\n"));
    const Error notRaw = imaging::isolation::probeRawFile(text.toStdString());
    // The worker must come to an answer of its own about a text file. DamagedFile would mean that
    // it crashed or ended without one.
    QVERIFY(notRaw != Error::Ok && notRaw != Error::DamagedFile);
    // Three separate calls, each with a job of its own; the count includes the refused text file.
    QCOMPARE(m_workers.size(), 3);
}

namespace {

// The most threads the worker had at once while it developed the sample, looked at
// every half millisecond, for the threads it was given (0: as the cores allow).
int mostWorkerThreads(unsigned threads, const QString &folder, QList<int> &workers)
{
    // Shared with the watching thread, which reads this flag and writes the highest count, hence
    // both are atomic.
    std::atomic<bool> developing{true};
    std::atomic<int> most{0};
    std::thread watcher;
    imaging::isolation::setJobHook([&](int pid, const std::string &job) {
        workers.append(pid);
        if (job != imaging::protocol::developJob)
            return;
        // Holds references to local variables of this function, so it must be joined on every way
        // out. The PID is copied, since it is a parameter of the hook and gone when the hook
        // returns.
        watcher = std::thread([&, pid] {
            const QString status = QString("/proc/%1/status").arg(pid);
            while (developing) {
                // Opened anew each time, because the kernel writes the text when the file is read.
                // Once the worker is gone the opening fails and the highest count so far stands.
                QFile file(status);
                if (file.open(QIODevice::ReadOnly))
                    for (const QByteArray &line : file.readAll().split('\n'))
                        if (line.startsWith("Threads:"))
                            most = std::max(most.load(), line.mid(8).trimmed().toInt());
                usleep(500);
            }
        });
    });
    const int input = ::open(cr2Sample, O_RDONLY | O_CLOEXEC);
    // A file without a name in the folder: it disappears when it is closed, so nothing has to be
    // removed afterwards.
    const int output =
        ::open(folder.toLocal8Bit().constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    Error result = Error::Internal;
    if (input >= 0 && output >= 0) {
        imaging::isolation::WorkerOptions options;
        options.threads = threads;
        imaging::isolation::ImageWorker worker(options);
        result = worker.developAndSave(input, output, imaging::TargetType::Jpeg, 10);
    }
    // The watcher leaves its loop only when this is false, so it has to be set before the join.
    // There may be no watcher at all, if a file could not be opened or no develop job was started.
    developing = false;
    if (watcher.joinable())
        watcher.join();
    // The fixture's own hook again: this one's watcher is gone.
    imaging::isolation::setJobHook([&workers](int pid, const std::string &) { workers.append(pid); });
    ::close(input);
    ::close(output);
    // The count is a lower bound, as a thread that lives less than the pause between two looks can
    // be missed. -1 stands for a failed development, so that the caller does not take it for a low
    // count.
    return result == Error::Ok ? most.load() : -1;
}

} // namespace

void IsolationTest::aWorkerTakesNoMoreThreadsThanItIsGiven()
{
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    // One for the development's loops, one beside LibRaw's unpacking for the preview
    // and the metadata.
    const int one = mostWorkerThreads(1, m_dir.path(), m_workers);
    QVERIFY2(one > 0, "the sample developed");
    QVERIFY2(one <= 2, qPrintable(QString("%1 threads").arg(one)));
    if (imaging::usableThreads() < 2)
        QSKIP("a single core gives every worker one thread");
    const int all = mostWorkerThreads(0, m_dir.path(), m_workers);
    // Shows that the limit of the first run made the difference: left to the cores, the same
    // sample takes more threads.
    QVERIFY2(all > one, qPrintable(QString("%1 threads against %2").arg(all).arg(one)));
}

// The kernel's choice when a cgroup runs out of memory: a worker, whose file then fails
// with its cause, never the program with the user's queue.
void IsolationTest::memoryRunningOutEndsAWorkerBeforeTheProgram()
{
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    const int input = ::open(cr2Sample, O_RDONLY | O_CLOEXEC);
    QVERIFY(input >= 0);
    {
        // After its check the worker waits for the develop job, set up long before.
        imaging::isolation::ImageWorker worker;
        // The worker has to be alive for the next lines to read its entry in /proc. It is, since
        // after a good check it waits for the develop job until the object is destroyed.
        QCOMPARE(worker.probe(input), Error::Ok);
        QCOMPARE(m_workers.size(), 1);
        QFile score(QString("/proc/%1/oom_score_adj").arg(m_workers.front()));
        QVERIFY(score.open(QIODevice::ReadOnly));
        // 1000 is the highest value the kernel takes, and it makes a process the first choice when
        // memory runs out.
        QCOMPARE(score.readAll().trimmed(), QByteArray("1000"));
    }
    ::close(input);
}

void IsolationTest::impossibleHuffmanCategoryIsHandled_data()
{
    QTest::addColumn<int>("category");
    // The first value beyond the valid range; the last row has the largest that the one byte in
    // the table can hold.
    QTest::newRow("LibRaw reads a table with 17-bit differences") << 17;
    QTest::newRow("LibRaw reads a table with 40-bit differences") << 40;
    QTest::newRow("LibRaw reads a table with 255-bit differences") << 255;
}

// A lossless-JPEG difference has at most 16 bits. LibRaw, which decodes the sensor data,
// must answer a table that promises more with a picture or a refusal (damaged image
// data), not bring the worker down (DamagedFile, or a report of the sanitized suite).
void IsolationTest::impossibleHuffmanCategoryIsHandled()
{
    QFETCH(int, category);
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());

    QByteArray bytes = testsupport::readFile(cr2Sample);
    QVERIFY2(!bytes.isEmpty(), testsamples::eos30dMissing);
    // The raw data's frame header, then its first Huffman table after the start marker.
    const int frame = bytes.indexOf(QByteArray("\xff\xc3\x00", 3));
    // A CR2 holds other JPEG streams before the raw data, each with a start marker of its own.
    // Searching backwards from the frame header finds the one that belongs to it.
    const int start = bytes.lastIndexOf(QByteArray("\xff\xd8", 2), frame);
    const int table = bytes.indexOf(QByteArray("\xff\xc4", 2), start);
    // A marker that is not found gives -1. This must be settled before the write below, which
    // would otherwise change some unrelated byte; a table behind the frame header would not be the
    // expected one either.
    QVERIFY(frame > 0 && start > 0 && table > start && table < frame);
    // Two bytes of marker and two of length make 4, one table id and 16 counts make 17, so table +
    // 21 is the first value after the counts: the category of the shortest code in the table.
    bytes[table + 4 + 17] = char(category);     // marker, length, table id, 16 counts
    const QString input = m_dir.filePath("huffman.CR2");
    QVERIFY(testsupport::writeFile(input, bytes));

    const QString output = m_dir.filePath("huffman.jpg.part");
    const Error result = imaging::isolation::developAndSave(input.toStdString(), output.toStdString(),
                                                            imaging::TargetType::Jpeg, 10);
    // Either answer will do, since the sensor data may or may not decode with the changed table.
    // What may not come back is DamagedFile, the sign of a worker that broke down.
    QVERIFY2(result == Error::Ok || result == Error::ImageDataDamaged,
             imaging::errorText(result));
}

void IsolationTest::defaultTimeLimitIsGenerous()
{
    const Limits limits = imaging::isolation::defaultLimits();
    // A lower bound and not the exact value: the default may be raised freely, but not brought
    // below a minute. For the address space 0 passes as well as anything from 2 GiB up.
    QVERIFY(limits.timeLimitMs >= 60000);
    QVERIFY(limits.addressSpaceBytes == 0 || limits.addressSpaceBytes >= (2ull << 30));
}

void IsolationTest::aFileLargerThanAnyRawIsRefusedUnread()
{
    // Sparse: it takes no room on the disk.
    const QString input = m_dir.filePath("huge.CR2");
    QFile huge(input);
    QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(600) << 20));
    huge.close();
    QCOMPARE(imaging::initialize(), Error::Ok);
    imaging::StreamRef stream = nullptr;
    // The refusal comes on opening the stream, before an image is asked for.
    const Error result = imaging::openFileStream(input.toStdWString().c_str(),
                                                 imaging::FileDisposition::OpenExisting,
                                                 imaging::FileAccess::Read, &stream);
    // Taken before terminate(), which in turn comes before the comparisons so that a failing one
    // does not leave the library initialised.
    const QString detail = QString::fromUtf8(imaging::lastErrorDetail());
    imaging::terminate();
    QCOMPARE(result, Error::InputTooLarge);
    QCOMPARE(detail, QStringLiteral("600 MB, at most 512 MB"));
    // Nothing to release: a refused file leaves the reference as it was set before the call.
    QVERIFY(stream == nullptr);
    QVERIFY2(m_workers.isEmpty(), "no worker reads a file that is refused");
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(IsolationTest)
#include "tst_isolation.moc"
