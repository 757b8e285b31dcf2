// SPDX-License-Identifier: GPL-3.0-or-later
// The conversion run through the real window and the real imaging library, with files
// and outputs that go wrong: damaged RAW files by the hundred, a worker that hangs,
// crashes or is killed, an output folder that vanishes, is read-only or full. The
// program goes on, each file gets exactly one log line, a failed file leaves nothing
// behind and an existing output stays as it was.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "../conversionrun/boxanswerer.h"
#include "isolationtesting.h"
#include "rawconversion.h"
#include "rawmutator.h"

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

namespace {

const char *const cr2Sample = "/usr/share/doc/rawtran/IMG_5952.CR2";
const char *const crwSample = VELLORAN_SOURCE_DIR "/tests/data/RAW_CANON_D30_SRGB.CRW";

QString failedLine(const QString &input, Error error)
{
    return input + " failed: " + conversionErrorText(error) + ".";
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeContent(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size() && file.flush();
}

} // namespace

class RobustRunTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void damagedFilesInOneRun();
    void misbehavingWorkerFailsOnlyItsFile_data();
    void misbehavingWorkerFailsOnlyItsFile();
    void faultWhileWriting_data();
    void faultWhileWriting();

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

void RobustRunTest::damagedFilesInOneRun()
{
    const QString rawFolder = m_dir->path() + "/raw";
    const QString outFolder = m_dir->path() + "/out";
    QVERIFY(QDir().mkpath(rawFolder) && QDir().mkpath(outFolder));

    constexpr int mutantCount = 200;
    constexpr std::uint64_t seed = 20261218;
    const robustness::RawMutator mutators[] = {
        robustness::RawMutator(robustness::readFile(cr2Sample)),
        robustness::RawMutator(robustness::readFile(crwSample))};
    QVERIFY(mutators[0].headerFieldCount() > 50 && mutators[1].headerFieldCount() > 50);
    QStringList inputs;
    for (int i = 0; i < mutantCount; ++i) {
        const bool cr2 = (i / 5) % 2 == 0;
        const robustness::Mutant mutant = mutators[cr2 ? 0 : 1].mutant(seed, i);
        const QString path = QString("%1/m%2-%3%4").arg(rawFolder).arg(i, 3, 10, QChar('0'))
                                 .arg(robustness::mutationName(mutant.mutation), cr2 ? ".CR2" : ".CRW");
        QVERIFY(writeContent(path, QByteArray(reinterpret_cast<const char *>(mutant.bytes.data()),
                                              int(mutant.bytes.size()))));
        inputs << path;
    }

    const auto before = imaging::isolation::workerStatistics();
    const QStringList lines = runQueue(inputs, outFolder).split('\n');
    const auto after = imaging::isolation::workerStatistics();

    QCOMPARE(lines.size(), mutantCount + 3);
    QCOMPARE(lines.mid(mutantCount), QStringList({"Conversion finished.", "", ""}));
    int created = 0;
    QStringList expectedOutputs;
    for (int i = 0; i < mutantCount; ++i) {
        const QString output = outFolder + "/" + QFileInfo(inputs[i]).baseName() + ".jpg";
        if (lines[i] == output + " created.") {
            ++created;
            expectedOutputs << QFileInfo(output).fileName();
            QImageReader reader(output);
            QVERIFY2(reader.canRead() && reader.size().width() > 1000, qPrintable(lines[i]));
        } else {
            QVERIFY2(lines[i].startsWith(inputs[i] + " failed: ") && lines[i].endsWith("."),
                     qPrintable(lines[i]));
        }
    }
    // Nothing of a failed file and no temporary file: exactly the outputs logged.
    QCOMPARE(QDir(outFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden,
                                       QDir::Name),
             expectedOutputs);
    qInfo("%d of %d damaged files converted; the workers of this run crashed %llu and hung "
          "%llu times",
          created, mutantCount, (unsigned long long)(after.crashed - before.crashed),
          (unsigned long long)(after.timedOut - before.timedOut));
    // The damage is real: a good share of the files must fail, and some still convert.
    QVERIFY(created > 0 && created < mutantCount * 9 / 10);
}

void RobustRunTest::misbehavingWorkerFailsOnlyItsFile_data()
{
    QTest::addColumn<QByteArray>("behaviour");  // empty: the real CR2, killed while it develops
    QTest::newRow("a worker that hangs is stopped at the time limit") << QByteArray("hang");
    QTest::newRow("a worker that crashes") << QByteArray("crash");
    QTest::newRow("a worker killed mid-conversion") << QByteArray();
}

void RobustRunTest::misbehavingWorkerFailsOnlyItsFile()
{
    QFETCH(QByteArray, behaviour);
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
        imaging::isolation::Limits limits = imaging::isolation::defaultLimits();
        limits.timeLimitMs = 2000;
        imaging::isolation::setLimits(limits);
        imaging::isolation::setJobHook([](int, const std::string &) {
            imaging::isolation::setLimits(imaging::isolation::defaultLimits());
        });
    }
    if (behaviour.isEmpty()) {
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
        QVERIFY(writeContent(bad, "VELLORAN-TEST: " + behaviour + "\n"));
    }

    const QString log = runQueue({bad, good}, outFolder);
    if (killer.joinable())
        killer.join();
    QCOMPARE(log, failedLine(bad, Error::DamagedFile) + "\n" + outFolder + "/good.jpg created.\n"
                      + "Conversion finished.\n\n");
    QCOMPARE(QDir(outFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"good.jpg"});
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
        QVERIFY(writeContent(earlier, earlierContent));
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
        QCOMPARE(contentOf(earlier), earlierContent);
        QCOMPARE(QDir(outFolder).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 QStringList{"second.tif"});
    }
}

QTEST_MAIN(RobustRunTest)
#include "tst_robustrun.moc"
