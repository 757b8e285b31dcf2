// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion run through the real window and the real imaging library, with files
// and outputs that go wrong: a damaged RAW file of each kind, a worker that hangs,
// crashes or is killed, an output folder that vanishes, is read-only or full. The
// program goes on, each file gets exactly one log line, a failed file leaves nothing
// behind and an existing output stays as it was.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxanswerer.h"
#include "isolationtesting.h"
#include "lookaheadswitch.h"
#include "rawconversion.h"
#include "rawmutator.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QApplication>
#include <QImageReader>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <memory>
#include <thread>

using imaging::Error;
using robustness::Mutation;
using testsupport::entriesOf;
using testsupport::readFile;
using testsupport::writeFile;

Q_DECLARE_METATYPE(Mutation)
Q_DECLARE_METATYPE(imaging::Error)

namespace {

const char *const cr2Sample = testsamples::eos30dCr2;
const char *const crwSample = testsamples::d30Crw;

QString failedLine(const QString &input, Error error)
{
    return input + " failed: " + conversionErrorText(error) + ".";
}

} // namespace

class RobustRunTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void damagedFileFailsAloneOrConverts_data();
    void damagedFileFailsAloneOrConverts();
    void misbehavingWorkerFailsOnlyItsFile_data();
    void misbehavingWorkerFailsOnlyItsFile();
    void faultWhileWriting_data();
    void faultWhileWriting();
    void workAheadNeverCostsAnEarlierFileItsRoom();

private:
    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    QString runQueue(const QStringList &inputs, const QString &outputFolder, bool tif = false,
                     QList<QMessageBox::StandardButton> answers = {});
    bool mountTmpfs(const QString &folder, const QByteArray &options);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
    QStringList m_mounts;
};

void RobustRunTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void RobustRunTest::cleanup()
{
    imaging::isolation::setJobHook(nullptr);
    imaging::isolation::setWorkerExecutable(imaging::isolation::builtWorker());
    imaging::isolation::setLimits(imaging::isolation::defaultLimits());
    testsupport::setLookAheadEnabled(true);
    m_window.reset();
    for (const QString &mountPoint : qAsConst(m_mounts))
        umount2(QFile::encodeName(mountPoint).constData(), MNT_DETACH);
    m_mounts.clear();
    if (m_dir) {
        // A read-only folder of a non-root run must be writable again to be removed.
        QFile::setPermissions(m_dir->path() + "/out", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_dir.reset();
    }
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

// Queues the inputs, starts the run, answers its boxes and gives back the log.
QString RobustRunTest::runQueue(const QStringList &inputs, const QString &outputFolder, bool tif,
                                QList<QMessageBox::StandardButton> answers)
{
    auto *queue = widget<QListWidget>("files_list");
    queue->addItems(inputs);
    widget<QLineEdit>("outdir_edit")->setText(outputFolder);
    widget<QRadioButton>(tif ? "tif_radio" : "jpg_radio")->setChecked(true);
    widget<QTabWidget>("tabWidget")->setCurrentIndex(3);
    BoxAnswerer answerer(m_window.get(), answers);
    QTest::mouseClick(widget<QPushButton>("start_btn"), Qt::LeftButton);
    if (answerer.shownBoxes().isEmpty() || answerer.shownBoxes().last().title != "Done")
        return QString("the run did not end with its Done box");
    return widget<QPlainTextEdit>("log_plain")->toPlainText();
}

bool RobustRunTest::mountTmpfs(const QString &folder, const QByteArray &options)
{
    if (mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) != 0)
        return false;
    m_mounts.prepend(folder);
    return true;
}

void RobustRunTest::damagedFileFailsAloneOrConverts_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<Mutation>("mutation");
    QTest::addColumn<int>("index");         // of the mutant, from the seed of the test
    QTest::addColumn<bool>("converts");     // what the decoder makes of those bytes
    // One mutant of each kind and format; the mutator picks the kind by the index, in
    // turn. The long run over thousands of them is bench/robustness
    // (velloran-mutant-bench).
    const auto row = [](const char *name, const char *format, Mutation mutation, int index, bool converts) {
        QTest::newRow(name) << QString(format) << mutation << index << converts;
    };
    row("a CR2 file with bits flipped in its header still converts", "CR2", Mutation::BitFlips, 0, true);
    row("a CR2 file cut short fails alone", "CR2", Mutation::Truncation, 1, false);
    row("a CR2 file with a header field set to zero still converts", "CR2", Mutation::ZeroedField, 2, true);
    row("a CR2 file with a header field enlarged still converts", "CR2", Mutation::EnlargedField, 3, true);
    // LibRaw reports the sensor data of these as damaged: no picture of noise is made.
    row("a CR2 file with two blocks swapped fails alone", "CR2", Mutation::SwappedBlocks, 4, false);
    row("a CRW file with bits flipped in its header still converts", "CRW", Mutation::BitFlips, 5, true);
    row("a CRW file cut short fails alone", "CRW", Mutation::Truncation, 6, false);
    row("a CRW file with a header field set to zero still converts", "CRW", Mutation::ZeroedField, 7, true);
    row("a CRW file with a header field enlarged still converts", "CRW", Mutation::EnlargedField, 8, true);
    row("a CRW file with two blocks swapped fails alone", "CRW", Mutation::SwappedBlocks, 9, false);
}

void RobustRunTest::damagedFileFailsAloneOrConverts()
{
    QFETCH(QString, format);
    QFETCH(Mutation, mutation);
    QFETCH(int, index);
    QFETCH(bool, converts);
    const QString rawFolder = m_dir->path() + "/raw";
    const QString outFolder = m_dir->path() + "/out";
    QVERIFY(QDir().mkpath(rawFolder) && QDir().mkpath(outFolder));

    constexpr std::uint64_t seed = 20261218;
    const std::vector<std::uint8_t> original = robustness::readFile(format == "CR2" ? cr2Sample : crwSample);
    QVERIFY2(!original.empty(), format == "CR2" ? testsamples::eos30dMissing : crwSample);
    const robustness::RawMutator mutator(original);
    QVERIFY(mutator.headerFieldCount() > 50);
    const robustness::Mutant mutant = mutator.mutant(seed, std::uint64_t(index));
    QCOMPARE(mutant.mutation, mutation);
    QVERIFY(mutant.bytes != original);
    const QString damaged = QString("%1/m%2-%3.%4").arg(rawFolder).arg(index)
                                .arg(robustness::mutationName(mutation), format);
    QVERIFY(writeFile(damaged, mutant.bytes));
    // A good file after it: the run goes on.
    const QString good = rawFolder + "/good.CRW";
    QVERIFY(QFile::copy(crwSample, good));

    const auto before = imaging::isolation::workerStatistics();
    const QStringList lines = runQueue({damaged, good}, outFolder).split('\n');
    const auto after = imaging::isolation::workerStatistics();

    const QString output = outFolder + "/" + QFileInfo(damaged).baseName() + ".jpg";
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.mid(1), QStringList({outFolder + "/good.jpg created.", "Conversion finished.", "", ""}));
    QStringList expectedOutputs{"good.jpg"};
    const bool created = lines[0] == output + " created.";
    QVERIFY2(created == converts, qPrintable(lines[0]));
    if (created) {
        expectedOutputs << QFileInfo(output).fileName();
        expectedOutputs.sort();
        QImageReader reader(output);
        QVERIFY2(reader.canRead() && reader.size().width() > 1000, qPrintable(lines[0]));
    } else {
        QVERIFY2(lines[0].startsWith(damaged + " failed: ") && lines[0].endsWith("."), qPrintable(lines[0]));
    }
    // Nothing of a failed file and no temporary file: exactly the outputs logged.
    QCOMPARE(entriesOf(outFolder), expectedOutputs);
    qInfo("%s (%s): %s; the workers crashed %llu and hung %llu times", qPrintable(QFileInfo(damaged).fileName()),
          mutant.description.c_str(), created ? "converted" : qPrintable(lines[0].mid(damaged.size() + 1)),
          (unsigned long long)(after.crashed - before.crashed),
          (unsigned long long)(after.timedOut - before.timedOut));
}

void RobustRunTest::misbehavingWorkerFailsOnlyItsFile_data()
{
    QTest::addColumn<QByteArray>("behaviour");  // empty: the real CR2, killed while it develops
    QTest::addColumn<imaging::Error>("expected");
    QTest::newRow("a worker that hangs is stopped at the time limit")
        << QByteArray("hang") << Error::StoppedTimeLimit;
    QTest::newRow("a worker that crashes") << QByteArray("crash") << Error::DamagedFile;
    // No fault of the file: the second attempt converts it.
    QTest::newRow("a worker killed mid-conversion") << QByteArray() << Error::Ok;
}

void RobustRunTest::misbehavingWorkerFailsOnlyItsFile()
{
    QFETCH(QByteArray, behaviour);
    QFETCH(imaging::Error, expected);
    const QString rawFolder = m_dir->path() + "/raw";
    const QString outFolder = m_dir->path() + "/out";
    QVERIFY(QDir().mkpath(rawFolder) && QDir().mkpath(outFolder));

    const QString bad = rawFolder + "/bad.CR2";
    const QString good = rawFolder + "/good.CRW";
    QVERIFY(QFile::copy(crwSample, good));
    imaging::isolation::setWorkerExecutable(VELLORAN_TEST_WORKER);

    std::thread killer;
    if (behaviour == "hang") {
        // A short limit for the hanging worker only: each job takes the time limit in
        // force when it is given, and the good file gets the generous default.
        testsupport::setLookAheadEnabled(false);
        imaging::isolation::Limits limits = imaging::isolation::defaultLimits();
        limits.timeLimitMs = 300;
        imaging::isolation::setLimits(limits);
        imaging::isolation::setJobHook([](int, const std::string &) {
            imaging::isolation::setLimits(imaging::isolation::defaultLimits());
        });
    }
    if (behaviour.isEmpty()) {
        // The hook tells the files apart only by the order of their jobs.
        testsupport::setLookAheadEnabled(false);
        QVERIFY(QFile::copy(cr2Sample, bad));
        // The worker dies a moment after it has begun to develop bad.CR2.
        imaging::isolation::setJobHook([&killer](int pid, const std::string &job) {
            if (job == "develop" && !killer.joinable())
                killer = std::thread([pid] {
                    QThread::msleep(100);
                    kill(pid, SIGKILL);
                });
        });
    } else {
        QVERIFY(writeFile(bad, "VELLORAN-TEST: " + behaviour + "\n"));
    }

    const QString log = runQueue({bad, good}, outFolder);
    if (killer.joinable())
        killer.join();
    QStringList lines = log.split('\n');
    QCOMPARE(lines.size(), 5);
    if (expected == Error::Ok) {
        QCOMPARE(lines.takeFirst(), outFolder + "/bad.jpg created.");
    } else {
        // The text of the cause, and its detail where the log shows one.
        const QString line = lines.takeFirst();
        const QString failed = failedLine(bad, expected);
        QVERIFY2(line == failed || line.startsWith(failed.chopped(1) + " ("), qPrintable(line));
    }
    QCOMPARE(lines.join('\n'), outFolder + "/good.jpg created.\nConversion finished.\n\n");
    QCOMPARE(entriesOf(outFolder).size(), expected == Error::Ok ? 2 : 1);
    QVERIFY(entriesOf(outFolder).contains("good.jpg"));
}

void RobustRunTest::faultWhileWriting_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("expected");
    QTest::newRow("the output folder is removed while a file develops")
        << "folder removed" << int(Error::OutputFolderMissing);
    QTest::newRow("the output folder is read-only") << "read-only" << int(Error::OutputUnwritable);
    QTest::newRow("the disk is full") << "disk full" << int(Error::OutputDiskFull);
}

void RobustRunTest::faultWhileWriting()
{
    QFETCH(QString, fault);
    QFETCH(int, expected);
    const QString rawFolder = m_dir->path() + "/raw";
    const QString outFolder = m_dir->path() + "/out";
    QVERIFY(QDir().mkpath(rawFolder) && QDir().mkpath(outFolder));
    const QString first = rawFolder + "/first.CRW";
    const QString second = rawFolder + "/second.CRW";
    QVERIFY(QFile::copy(crwSample, first) && QFile::copy(crwSample, second));
    const bool root = geteuid() == 0;

    // An output from an earlier run, which a failed conversion must leave alone.
    const QString earlier = outFolder + "/second.tif";
    const QByteArray earlierContent = "the output of an earlier run";
    QStringList inputs{first, second};
    QString expectedLog;

    if (fault == "folder removed") {
        // Jobs: first's check and development, second's check, then second's development.
        testsupport::setLookAheadEnabled(false);
        auto given = std::make_shared<int>(0);
        imaging::isolation::setJobHook([outFolder, given](int, const std::string &) {
            if (++*given == 4)
                QDir(outFolder).removeRecursively();
        });
        expectedLog = outFolder + "/first.tif created.\n"
            + failedLine(second, Error(expected)) + "\n";
    } else {
        if (fault == "disk full") {
            if (!root || !mountTmpfs(outFolder, "size=1m"))
                QSKIP("a small tmpfs needs root with the right to mount");
        } else if (root) {
            if (!mountTmpfs(outFolder, "size=16m"))
                QSKIP("a read-only folder for root needs the right to mount");
        }
        QVERIFY(writeFile(earlier, earlierContent));
        if (fault == "read-only") {
            if (root)
                QVERIFY(mount("tmpfs", QFile::encodeName(outFolder).constData(), "tmpfs",
                              MS_REMOUNT | MS_RDONLY, "size=16m") == 0);
            else
                QVERIFY(QFile::setPermissions(outFolder, QFile::ReadOwner | QFile::ExeOwner));
        }
        inputs = QStringList{second};
    }

    const QString log = runQueue(inputs, outFolder, true, {QMessageBox::Yes});
    QCOMPARE(log, expectedLog + (fault == "folder removed" ? QString()
                                 : failedLine(second, Error(expected)) + "\n")
                 + "Conversion finished.\n\n");
    if (fault == "folder removed") {
        QVERIFY(!QFileInfo::exists(outFolder));
    } else {
        QCOMPARE(readFile(earlier), earlierContent);
        QCOMPARE(entriesOf(outFolder), QStringList{"second.tif"});
    }
}

// On a nearly full disk the files of the queue get the room in their order: files
// developed ahead must not take it from the file being saved.
void RobustRunTest::workAheadNeverCostsAnEarlierFileItsRoom()
{
    const QString rawFolder = m_dir->path() + "/raw";
    const QString outFolder = m_dir->path() + "/out";
    QVERIFY(QDir().mkpath(rawFolder) && QDir().mkpath(outFolder));
    if (geteuid() != 0 || !mountTmpfs(outFolder, "size=6m"))
        QSKIP("a small tmpfs needs root with the right to mount");
    QStringList inputs;
    for (int i = 1; i <= 8; ++i) {
        inputs << rawFolder + "/IMG_000" + QString::number(i) + ".CRW";
        QVERIFY(QFile::copy(crwSample, inputs.last()));
    }

    const QStringList lines = runQueue(inputs, outFolder).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), inputs.size() + 1);
    int created = 0;
    while (created < inputs.size() && lines[created].endsWith(" created."))
        ++created;
    QVERIFY2(created >= 2, qPrintable(lines.join('\n')));
    for (int i = created; i < inputs.size(); ++i)
        QVERIFY2(lines[i].startsWith(failedLine(inputs[i], Error::OutputDiskFull).chopped(1)),
                 qPrintable(lines.join('\n')));
    QCOMPARE(entriesOf(outFolder).size(), created);
}

QTEST_MAIN(RobustRunTest)
#include "tst_robustrun.moc"
