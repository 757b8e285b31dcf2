// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli's run in process, where the look-ahead engine's counts can be read:
// files are developed ahead, several at once when the jobs allow, and files that the
// run will skip are not.

#include "batchrun.h"
#include "clifixture.h"
#include "outputnaming.h"
#include "progressbar.h"
#include "resultlog.h"

#include "lookahead.h"
#include "velloran/imaging.h"

#include <QDir>
#include <QFile>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace {

// The run as velloran-cli makes it: each input named by the default template.
BatchRun::Outcome runWithDefaultNames(const BatchRun::Settings &settings, const QStringList &queue,
                                      std::FILE *out,
                                      const std::function<bool()> &stop = [] { return false; })
{
    const OutputNaming naming(settings.outputFolder, OutputNaming::defaultTemplate(),
                              QStringLiteral(".jpg"));
    QVector<OutputNaming::Input> inputs;
    for (const QString &input : queue)
        inputs.append({input, QString()});
    QStringList outputs;
    for (const OutputNaming::Output &output : naming.name(inputs))
        outputs << output.path;
    ProgressBar progress(stderr, queue.size());
    ResultLog log(out, false);
    BatchRun run(settings, stop, -1, &log, &progress);
    return run.run(queue, outputs);
}

QStringList threadsOfThisProcess()
{
    return QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
}

// The signals that a thread blocks, from its status in /proc.
std::uint64_t blockedSignals(const QString &thread)
{
    QFile status("/proc/self/task/" + thread + "/status");
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("SigBlk:"))
            return line.mid(7).trimmed().toULongLong(nullptr, 16);
    }
    return 0;
}

} // namespace

class TestBatchRun : public QObject
{
    Q_OBJECT

private slots:
    // A library of its own for each row, as each velloran-cli process has: terminate()
    // waits for the engine of the row before to end.
    void init() { QCOMPARE(imaging::initialize(), imaging::Error::Ok); }
    void cleanup() { imaging::terminate(); }

    // First: the engine's peak count covers the whole process, so the smallest -j goes
    // before any run that may develop more at once.
    void jobsBoundTheDevelopmentsAtOnce_data();
    void jobsBoundTheDevelopmentsAtOnce();

    void onlyFilesToConvertDevelopAhead_data();
    void onlyFilesToConvertDevelopAhead();

    void threadsOfTheRunBlockTheStopSignals();
};

void TestBatchRun::jobsBoundTheDevelopmentsAtOnce_data()
{
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("leastAtOnce");   // a machine may have only two cores

    QTest::newRow("one job develops one file at a time") << 1 << 1;
    QTest::newRow("three jobs develop several at once, at most three") << 3 << 2;
}

void TestBatchRun::jobsBoundTheDevelopmentsAtOnce()
{
    QFETCH(int, jobs);
    QFETCH(int, leastAtOnce);

    CliFixture fixture;
    QStringList queue;
    for (int i = 0; i < 6; ++i) {
        QVERIFY(fixture.make(QString("raw/%1.CRW").arg(i), "crw"));
        queue << fixture.path(QString("raw/%1.CRW").arg(i));
    }
    const imaging::lookahead::Statistics before = imaging::lookahead::statistics();
    std::FILE *out = std::tmpfile();
    QVERIFY(out);
    BatchRun::Settings settings;
    settings.outputFolder = fixture.path("out");
    settings.jobs = jobs;
    QCOMPARE(runWithDefaultNames(settings, queue, out), BatchRun::Outcome::AllDone);
    std::fclose(out);
    const imaging::lookahead::Statistics counts = imaging::lookahead::statistics();
    QVERIFY(counts.started > before.started);
    // The saves took what was developed ahead.
    QVERIFY2(counts.taken > before.taken, qPrintable(QString("%1 taken").arg(counts.taken - before.taken)));
    // The engine's peak covers the process: the rows go from the fewest jobs up.
    QVERIFY2(counts.peakJobs >= static_cast<std::uint64_t>(leastAtOnce)
                     && counts.peakJobs <= static_cast<std::uint64_t>(jobs),
             qPrintable(QString("%1 at once").arg(counts.peakJobs)));
    QCOMPARE(fixture.outputEntries().size(), queue.size());
}

void TestBatchRun::onlyFilesToConvertDevelopAhead_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("queue");
    QTest::addColumn<bool>("overwrite");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<int>("developed");     // ahead, at most; at least one when not 0
    // "NAME>TARGET": a symbolic link made first. Named like a written output in the other
    // letter case, it makes that name reach the same file, as a folder that ignores
    // letter case does.
    QTest::addColumn<QStringList>("links");
    // Whether a save must take a file developed ahead: one started while an earlier file
    // converts and then converted too. The first file's save may reach it before the
    // look-ahead has started it.
    QTest::addColumn<bool>("takenAhead");

    QTest::newRow("a resumed run develops only the file whose output is missing")
        << QStringList{"raw/a.CRW", "raw/b.CRW", "raw/c.CRW", "raw/d.CRW", "out/a.jpg",
                       "out/b.jpg", "out/d.jpg"}
        << QStringList{"{raw}/a.CRW", "{raw}/b.CRW", "{raw}/c.CRW", "{raw}/d.CRW"} << false
        << QStringList{"{raw}/a.CRW skipped.", "{raw}/b.CRW skipped.", "{out}/c.jpg created.",
                       "{raw}/d.CRW skipped."}
        << 1 << QStringList{} << false;
    QTest::newRow("of two files with one base name only the first is developed")
        << QStringList{"raw/IMG_1.CR2", "raw/IMG_1.CRW", "raw/b.CRW"}
        << QStringList{"{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW", "{raw}/gone.CRW", "{raw}/b.CRW"}
        << false
        << QStringList{"{out}/IMG_1.jpg created.",
                       "{raw}/IMG_1.CRW failed: output: this run has already written a file of "
                       "that name ({out}/IMG_1.jpg, from {raw}/IMG_1.CR2).",
                       "{raw}/gone.CRW not exists.", "{out}/b.jpg created."}
        << 2 << QStringList{} << true;
    QTest::newRow("with overwrite too, of two files with one base name only the first is developed")
        << QStringList{"raw/IMG_1.CR2", "raw/IMG_1.CRW", "out/IMG_1.jpg"}
        << QStringList{"{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}
        << true
        << QStringList{"{out}/IMG_1.jpg overwritten.",
                       "{raw}/IMG_1.CRW failed: output: this run has already written a file of "
                       "that name ({out}/IMG_1.jpg, from {raw}/IMG_1.CR2)."}
        << 1 << QStringList{} << false;
    QTest::newRow("with overwrite every existing output is developed again")
        << QStringList{"raw/a.CRW", "raw/b.CRW", "out/a.jpg"}
        << QStringList{"{raw}/a.CRW", "{raw}/b.CRW"} << true
        << QStringList{"{out}/a.jpg overwritten.", "{out}/b.jpg created."} << 2
        << QStringList{} << true;
    QTest::newRow("where letter case tells names apart, another case of a name is another file")
        << QStringList{"raw/a/IMG_1.CRW", "raw/b/img_1.CRW"}
        << QStringList{"{raw}/a/IMG_1.CRW", "{raw}/b/img_1.CRW"} << false
        << QStringList{"{out}/IMG_1.jpg created.", "{out}/img_1.jpg created."} << 2
        << QStringList{} << true;
    QTest::newRow("in a folder that ignores letter case, another case of a name is a clash")
        << QStringList{"raw/a/IMG_1.CRW", "raw/b/img_1.CRW"}
        << QStringList{"{raw}/a/IMG_1.CRW", "{raw}/b/img_1.CRW"} << true
        << QStringList{"{out}/IMG_1.jpg created.",
                       "{raw}/b/img_1.CRW failed: output: this run has already written a file of "
                       "that name ({out}/IMG_1.jpg, from {raw}/a/IMG_1.CRW)."}
        << 2 << QStringList{"img_1.JPG>IMG_1.jpg"} << false;
}

void TestBatchRun::onlyFilesToConvertDevelopAhead()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, queue);
    QFETCH(bool, overwrite);
    QFETCH(QStringList, lines);
    QFETCH(int, developed);
    QFETCH(QStringList, links);
    QFETCH(bool, takenAhead);

    CliFixture fixture;
    for (const QString &file : files)
        QVERIFY(fixture.make(file, file.startsWith("out/") ? "old" : "crw"));
    QVERIFY(QDir().mkpath(fixture.path("out")));
    for (const QString &link : links)
        QVERIFY(QFile::link(link.section('>', 1), fixture.path("out/" + link.section('>', 0, 0))));

    std::FILE *out = std::tmpfile();
    QVERIFY(out);
    const imaging::lookahead::Statistics before = imaging::lookahead::statistics();
    BatchRun::Settings settings;
    settings.outputFolder = fixture.path("out");
    settings.overwrite = overwrite;
    QVERIFY(runWithDefaultNames(settings, fixture.expand(queue), out)
            != BatchRun::Outcome::Interrupted);
    const imaging::lookahead::Statistics after = imaging::lookahead::statistics();
    const std::uint64_t started = after.started - before.started;

    std::rewind(out);
    QByteArray written;
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out)) > 0;)
        written.append(chunk, static_cast<int>(got));
    std::fclose(out);
    CliFixture::Result result;
    result.out = written;
    QCOMPARE(result.lines(), fixture.expand(lines));
    // The save of the first file may reach it before the look-ahead has started it, and
    // then develops it itself; a second file is started ahead while the first converts.
    QVERIFY2(started <= static_cast<std::uint64_t>(developed)
                     && (developed < 2 || started > 0),
             qPrintable(QString("%1 developments ahead").arg(started)));
    if (takenAhead)
        QVERIFY2(after.taken > before.taken, "no save took what was developed ahead");
}

// Ctrl-C, SIGTERM, SIGHUP and a closed output must reach the thread that waits for them,
// never interrupt a system call of a thread that works ahead.
void TestBatchRun::threadsOfTheRunBlockTheStopSignals()
{
    CliFixture fixture;
    QStringList queue;
    for (int i = 0; i < 4; ++i) {
        QVERIFY(fixture.make(QString("raw/%1.CRW").arg(i), "crw"));
        queue << fixture.path(QString("raw/%1.CRW").arg(i));
    }
    const QStringList before = threadsOfThisProcess();
    std::uint64_t stopSignals = 0;
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        stopSignals |= std::uint64_t(1) << (signalNumber - 1);
    QStringList seen;
    QStringList unblocked;
    // Asked while the run waits for its workers, with the threads of the run at work.
    const auto lookAtThreads = [&] {
        for (const QString &thread : threadsOfThisProcess()) {
            if (before.contains(thread))
                continue;
            if (!seen.contains(thread))
                seen << thread;
            if ((blockedSignals(thread) & stopSignals) != stopSignals && !unblocked.contains(thread))
                unblocked << thread;
        }
        return false;
    };
    std::FILE *out = std::tmpfile();
    QVERIFY(out);
    BatchRun::Settings settings;
    settings.outputFolder = fixture.path("out");
    settings.jobs = 2;
    QCOMPARE(runWithDefaultNames(settings, queue, out, lookAtThreads), BatchRun::Outcome::AllDone);
    std::fclose(out);
    QVERIFY2(!seen.isEmpty(), "no thread of the run was seen");
    QVERIFY2(unblocked.isEmpty(), qPrintable(unblocked.join(' ') + " of " + seen.join(' ')));
    // The run's own thread takes the signals again afterwards.
    QCOMPARE(blockedSignals(QString::number(::gettid())) & stopSignals, std::uint64_t(0));
}

QTEST_GUILESS_MAIN(TestBatchRun)
#include "tst_batchrun.moc"
