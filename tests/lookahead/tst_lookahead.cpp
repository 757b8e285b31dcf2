// SPDX-License-Identifier: GPL-3.0-or-later
// Look-ahead and the live window through the real imaging library: a run gives the
// same log, questions and output bytes with look-ahead on and off; a changed input or
// other settings at the save develop afresh; Abort stops every worker ahead and leaves
// no temporary file; the window keeps its event loop while a file converts.

#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxanswerer.h"
#include "conversionlookahead.h"
#include "isolationtesting.h"
#include "lookahead.h"
#include "lookaheadswitch.h"
#include "rawconversion.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fstream>
#include <memory>

namespace {


// The processes whose parent is this one: the imaging workers.
int childProcesses()
{
    // Counts by reading /proc, where each process has a directory named by its number, and
    // compares the parent recorded there with this process.
    int count = 0;
    DIR *proc = opendir("/proc");
    if (!proc)
        return -1;
    while (dirent *entry = readdir(proc)) {
        // atoi gives 0 for entries that are no number, such as "self" or "meminfo", so the test
        // below passes over them.
        const int pid = std::atoi(entry->d_name);
        if (pid <= 0)
            continue;
        // A process may end between the listing and this open. The line then stays empty, no ')'
        // is found, and the process is not counted.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or a ')', so the
        // fields are read from the last one on: in "812 (a) b) S 77" the scan finds the state S
        // and the parent 77.
        const auto close = line.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos
            && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2
            && parent == getpid())
            ++count;
    }
    closedir(proc);
    return count;
}

} // namespace

// QtTest calls init() and cleanup() around each row of each test, so every row starts with an
// empty temporary directory and a new window. Some tests drive that window, others call the
// library directly and use only the directory. What they check is mostly the same: the library's
// counters before and after, and the exact list of files left in the output directory.
class LookAheadTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void sameRunWithAndWithoutLookAhead_data();
    void sameRunWithAndWithoutLookAhead();
    void changedInputOrSettingsDevelopAfresh_data();
    void changedInputOrSettingsDevelopAfresh();
    void aPreparedFileIsPutInPlaceUnderTheSavesRules_data();
    void aPreparedFileIsPutInPlaceUnderTheSavesRules();
    void aFifoOnTheListHoldsNothingUp();
    void abortStopsEveryWorkerAheadAndLeavesNothing();
    void theWindowRunsItsEventsWhileAFileConverts();
    void anAbandonedSaveLeavesNothing_data();
    void theReserveWorkerOutlivesTheThreadsAhead();
    void anAbandonedSaveLeavesNothing();

private:
    // The name must be the object name of a widget of type T: findChild gives null for anything
    // else, and the callers use the result at once.
    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    QString rawDir() const { return m_dir->path() + "/raw"; }
    QString outDir() const { return m_dir->path() + "/out"; }
    // Returns the path of the copy, or an empty string when the copy failed.
    QString copySample(const char *sample, const QString &name);
    void startRun();
    void newWindow();

    // Declared before the window, so that the window is destroyed first and its directories
    // outlive it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MainWindow> m_window;
};

void LookAheadTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(rawDir()) && QDir().mkpath(outDir()));
    newWindow();
}

void LookAheadTest::cleanup()
{
    // A test may have switched look-ahead off and then returned early on a failed check, so the
    // switch is set back here, where it happens in either case.
    testsupport::setLookAheadEnabled(true);
    // The window goes before the directory that it may still be using.
    m_window.reset();
    m_dir.reset();
    // The retries run the event loop, so widgets that wait for a deferred deletion can go. One
    // that stays fails the test that left it, not the next one.
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

void LookAheadTest::newWindow()
{
    // One window at a time: each one initialises the library and terminates it.
    m_window.reset();
    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Sends the window's output to the test's own directory, which the tests then list.
    widget<QLineEdit>("outdir_edit")->setText(outDir());
    widget<QTabWidget>("tabWidget")->setCurrentIndex(3);
}

QString LookAheadTest::copySample(const char *sample, const QString &name)
{
    const QString path = rawDir() + "/" + name;
    // QFile::copy refuses to overwrite, so an earlier file of that name has to go first.
    QFile::remove(path);
    return QFile::copy(sample, path) ? path : QString();
}

void LookAheadTest::startRun()
{
    // The run happens inside the press: the slot returns only after the done box.
    QTest::mouseClick(widget<QPushButton>("start_btn"), Qt::LeftButton);
}

void LookAheadTest::sameRunWithAndWithoutLookAhead_data()
{
    QTest::addColumn<bool>("tif");
    QTest::newRow("to JPEG") << false;
    QTest::newRow("to TIFF") << true;
}

void LookAheadTest::sameRunWithAndWithoutLookAhead()
{
    QFETCH(bool, tif);
    const QString extension = tif ? ".tif" : ".jpg";
    // New files, a damaged one, a vanished one, one queued twice (asked about its own
    // earlier output, Yes), one over an earlier output (asked, No), and one more after
    // them.
    QStringList queue{copySample(testsamples::eos30dCr2, "IMG_5952.CR2"),
                      rawDir() + "/damaged.CR2",
                      rawDir() + "/vanished.CRW",
                      copySample(testsamples::d30Crw, "D30.CRW"),
                      rawDir() + "/IMG_5952.CR2",
                      copySample(testsamples::d30Crw, "earlier.CRW"),
                      copySample(testsamples::d30Crw, "last.CRW")};
    // Only the first 1,048,576 bytes are kept, which cuts the file short: the log below expects
    // InputTruncated for it.
    QVERIFY(testsupport::writeFile(queue[1], testsupport::readFile(testsamples::eos30dCr2).left(1 << 20)));
    // This is no picture, so a conversion that wrongly replaced it would show in the bytes.
    const QByteArray earlierOutput = "an output of an earlier run";

    // What a user can observe of one run: the log, the message boxes, and the names and bytes of
    // the files in the output directory.
    struct Run {
        QString log;
        QList<ShownBox> boxes;
        QStringList files;
        QList<QByteArray> contents;
    };
    // Entry 0 is the run without look-ahead and serves as the reference, entry 1 the run with it.
    QList<Run> runs;
    for (const bool lookAhead : {false, true}) {
        testsupport::setLookAheadEnabled(lookAhead);
        // Both runs must start from the same directory. The outputs of the first would otherwise
        // make the second ask about files that were new before.
        QVERIFY(QDir(outDir()).removeRecursively() && QDir().mkpath(outDir()));
        QVERIFY(testsupport::writeFile(outDir() + "/earlier" + extension, earlierOutput));
        QFile::remove(queue[2]);
        // A new window starts with an empty log and an empty list, so nothing of the first run
        // gets into the second.
        newWindow();
        widget<QRadioButton>(tif ? "tif_radio" : "jpg_radio")->setChecked(true);
        widget<QListWidget>("files_list")->addItems(queue);

        // Only differences between two readings are used, so it does not matter what earlier tests
        // have added to the counters.
        const auto before = imaging::lookahead::statistics();
        // The answers follow the queue's order: Yes for the second IMG_5952.CR2, whose output this
        // same run has made, then No for earlier.CRW.
        BoxAnswerer answerer(m_window.get(), {QMessageBox::Yes, QMessageBox::No});
        startRun();
        const auto after = imaging::lookahead::statistics();
        // The run with look-ahead took its files from it, or it would show nothing.
        if (lookAhead)
            QVERIFY2(after.taken - before.taken >= 3, qPrintable(QString::number(after.taken - before.taken)));
        else
            QCOMPARE(after.started, before.started);

        // The log is complete here, since startRun() returns only when the run is over.
        Run run{widget<QPlainTextEdit>("log_plain")->toPlainText(), answerer.shownBoxes(), {}, {}};
        // Nothing prepared ahead is left behind.
        QTRY_COMPARE(testsupport::entriesOf(outDir()).filter(".velloran-"), QStringList());
        run.files = testsupport::entriesOf(outDir());
        for (const QString &name : run.files)
            run.contents << testsupport::readFile(outDir() + "/" + name);
        runs << run;
    }

    const QString reason = conversionErrorText(imaging::Error::InputTruncated);
    // One line for each of the seven entries, in the order of the queue, whichever was prepared
    // first. The fifth entry is the repeated IMG_5952.CR2, hence "overwritten", and the sixth the
    // one answered with No, hence "skipped".
    QCOMPARE(runs[0].log, outDir() + "/IMG_5952" + extension + " created.\n"
                              + queue[1] + " failed: " + reason + ".\n"
                              + queue[2] + " not exists.\n"
                              + outDir() + "/D30" + extension + " created.\n"
                              + outDir() + "/IMG_5952" + extension + " overwritten.\n"
                              + queue[5] + " skipped.\n"
                              + outDir() + "/last" + extension + " created.\n"
                              + "Conversion finished.\n\n");
    QCOMPARE(runs[1].log, runs[0].log);
    QCOMPARE(runs[1].boxes.size(), runs[0].boxes.size());
    // The progress value is compared too: a question has to come up at the same point of the run,
    // not merely with the same words.
    for (int i = 0; i < runs[0].boxes.size(); ++i) {
        QCOMPARE(runs[1].boxes[i].title, runs[0].boxes[i].title);
        QCOMPARE(runs[1].boxes[i].text, runs[0].boxes[i].text);
        QCOMPARE(runs[1].boxes[i].progressValue, runs[0].boxes[i].progressValue);
    }
    // The names are in sorted order, capitals before small letters. The damaged, vanished and
    // skipped entries add no file of their own.
    QCOMPARE(runs[0].files, QStringList({"D30" + extension, "IMG_5952" + extension,
                                         "earlier" + extension, "last" + extension}));
    QCOMPARE(runs[1].files, runs[0].files);
    for (int i = 0; i < runs[0].files.size(); ++i)
        QVERIFY2(runs[1].contents[i] == runs[0].contents[i], qPrintable(runs[0].files[i]));
    // Index 2 is "earlier" in the sorted list above. Its bytes must be those written before the
    // run.
    QCOMPARE(runs[1].contents[2], earlierOutput);
}

void LookAheadTest::changedInputOrSettingsDevelopAfresh_data()
{
    // Names the branch of the test that makes the change; "none" and "tiff" match no branch and
    // leave everything as planned.
    QTest::addColumn<QString>("change");
    // Whether the save is to use the prepared file rather than develop the input again.
    QTest::addColumn<bool>("taken");

    QTest::newRow("an unchanged input takes the prepared file") << "none" << true;
    QTest::newRow("an input rewritten in place with another picture develops afresh")
            << "rewritten" << false;
    QTest::newRow("an input replaced by another file develops afresh") << "replaced" << false;
    QTest::newRow("an input touched since develops afresh") << "touched" << false;
    QTest::newRow("another quality at the save develops afresh") << "quality" << false;
    QTest::newRow("another type at the save develops afresh") << "type" << false;
    QTest::newRow("a TIFF of the planned settings takes the prepared file") << "tiff" << true;
    QTest::newRow("another TIFF depth at the save develops afresh") << "depth" << false;
    QTest::newRow("another TIFF compression at the save develops afresh")
            << "compression" << false;
    QTest::newRow("an XMP sidecar written since develops afresh") << "sidecar" << false;
}

void LookAheadTest::changedInputOrSettingsDevelopAfresh()
{
    QFETCH(QString, change);
    QFETCH(bool, taken);
    const QString input = copySample(testsamples::d30Crw, "input.CRW");
    const QString output = outDir() + "/input.jpg";
    // Kept outside the output directory, so that the listing at the end shows only what the save
    // and the look-ahead left there.
    const QString reference = m_dir->path() + "/reference.jpg";

    // The way a QtCore program without a window uses the engine; the TIFF rows plan a
    // 16-bit deflate TIFF.
    const bool tiffRow = change == "tiff" || change == "depth" || change == "compression";
    const TiffOutput planned16{16, imaging::TiffCompression::Deflate};
    ConversionLookAhead lookAhead({input}, [&](const QString &) { return output; }, !tiffRow, 10,
                                  tiffRow ? planned16 : TiffOutput());
    const auto planned = imaging::lookahead::statistics();
    // The change below must come after the preparation. Made earlier, it could already be part of
    // what the worker reads, and the prepared file would rightly be taken.
    QTRY_VERIFY_WITH_TIMEOUT(imaging::lookahead::statistics().prepared > planned.prepared, 30000);

    // These start out equal to the plan, and each branch below changes just one thing: the input,
    // its sidecar or one setting.
    bool jpeg = !tiffRow;
    int quality = 10;
    TiffOutput tiff = tiffRow ? planned16 : TiffOutput();
    if (change == "rewritten") {
        QVERIFY(testsupport::writeFile(input, testsupport::readFile(testsamples::eos30dCr2)));
    } else if (change == "replaced") {
        // The copy is made under another name and renamed over the input, so that the path then
        // leads to a different file instead of to the same one with new contents.
        QVERIFY(QFile::copy(testsamples::eos30dCr2, input + ".new"));
        QVERIFY(::rename(QFile::encodeName(input + ".new"), QFile::encodeName(input)) == 0);
    } else if (change == "touched") {
        QFile file(input);
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The contents stay the same and only the time moves. A minute ahead differs from the
        // copy's own time even on a file system that keeps times coarsely.
        QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    } else if (change == "quality") {
        quality = 4;
    } else if (change == "type") {
        // The output path still ends in .jpg: the type passed to the save is what differs from the
        // plan, not the name.
        jpeg = false;
    } else if (change == "depth") {
        tiff.bitsPerChannel = 8;
    } else if (change == "compression") {
        tiff.compression = imaging::TiffCompression::Zstd;
    } else if (change == "sidecar") {
        // The sidecar lies beside input.CRW under the same base name. The raw file itself stays as
        // it was, so looking at the input alone would not reveal this change.
        QVERIFY(testsupport::writeFile(
                QFileInfo(input).path() + "/input.xmp",
                QByteArray("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                           "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='3'/>"
                           "</rdf:RDF></x:xmpmeta>")));
    }

    const auto before = imaging::lookahead::statistics();
    QCOMPARE(convertRawFile(input, output, jpeg, quality, true, tiff), imaging::Error::Ok);
    const auto after = imaging::lookahead::statistics();
    // The counter rises by one when the prepared file was used and stays where it was when the
    // input was developed afresh.
    QCOMPARE(after.taken - before.taken, std::uint64_t(taken ? 1 : 0));
    // Stopped before the reference is made, which is meant to come from a development of its own.
    lookAhead.stop();

    // Exactly what a conversion of the file as it is now gives.
    QCOMPARE(convertRawFile(input, reference, jpeg, quality, true, tiff), imaging::Error::Ok);
    QVERIFY(testsupport::readFile(output) == testsupport::readFile(reference));
    // A prepared file that was not taken must be gone as well, so the output is the only entry.
    QCOMPARE(testsupport::entriesOf(outDir()), QStringList{"input.jpg"});
}

void LookAheadTest::aPreparedFileIsPutInPlaceUnderTheSavesRules_data()
{
    // False asks the save to leave alone a file that already has the output's name.
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("existing");      // written after the file was prepared
    QTest::addColumn<int>("existingMode");      // of a file there before the run, or 0
    QTest::addColumn<int>("error");

    QTest::newRow("a new output goes to the name that is still free")
            << false << QString() << 0 << int(imaging::Error::Ok);
    QTest::newRow("a file that takes the name meanwhile stays, and the save fails")
            << false << QString("appeared meanwhile") << 0 << int(imaging::Error::OutputAppeared);
    // 0600 is narrower than the 0644 that a new file gets under the common umask of 022, so bits
    // that were not carried over would show.
    QTest::newRow("an overwritten output keeps its permission bits")
            << true << QString() << 0600 << int(imaging::Error::Ok);
}

void LookAheadTest::aPreparedFileIsPutInPlaceUnderTheSavesRules()
{
    QFETCH(bool, replace);
    QFETCH(QString, existing);
    QFETCH(int, existingMode);
    QFETCH(int, error);
    const QString input = copySample(testsamples::d30Crw, "input.CRW");
    const QString output = outDir() + "/input.jpg";
    const QString reference = m_dir->path() + "/reference.jpg";
    // This file has to exist before the planning, unlike the one of the "existing" column, which
    // is written after the preparation.
    if (existingMode != 0) {
        QVERIFY(testsupport::writeFile(output, "an earlier output"));
        QVERIFY(::chmod(QFile::encodeName(output), mode_t(existingMode)) == 0);
    }

    ConversionLookAhead lookAhead({input}, [&](const QString &) { return output; }, true, 10);
    const auto planned = imaging::lookahead::statistics();
    // Only once the file is prepared may the other one take its name, so that it is the final
    // placing that meets it and not the development.
    QTRY_VERIFY_WITH_TIMEOUT(imaging::lookahead::statistics().prepared > planned.prepared, 30000);
    if (!existing.isEmpty())
        QVERIFY(testsupport::writeFile(output, existing.toUtf8()));

    const auto before = imaging::lookahead::statistics();
    QCOMPARE(int(convertRawFile(input, output, true, 10, replace)), error);
    // Holds for the failing row too: the prepared file was taken, and only putting it in place was
    // refused.
    QCOMPARE(imaging::lookahead::statistics().taken - before.taken, std::uint64_t(1));
    lookAhead.stop();

    // In the failing row this one entry is the file that appeared meanwhile; the prepared one must
    // not stay beside it under a temporary name.
    QCOMPARE(testsupport::entriesOf(outDir()), QStringList{"input.jpg"});
    // No picture was put in place in this row, so there is nothing to compare with a reference.
    if (!existing.isEmpty()) {
        QCOMPARE(testsupport::readFile(output), existing.toUtf8());
        return;
    }
    QCOMPARE(convertRawFile(input, reference, true, 10), imaging::Error::Ok);
    QVERIFY(testsupport::readFile(output) == testsupport::readFile(reference));
    if (existingMode != 0) {
        struct stat status;
        QCOMPARE(::stat(QFile::encodeName(output).constData(), &status), 0);
        // The mask drops the file type from the mode: a regular file's 0100600 becomes 0600.
        QCOMPARE(int(status.st_mode & 07777), existingMode);
    }
}

void LookAheadTest::aFifoOnTheListHoldsNothingUp()
{
    const QString fifo = rawDir() + "/x.CR2";
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would wait
    // without end.
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString input = copySample(testsamples::d30Crw, "input.CRW");
    // baseName() stops at the first dot, so x.CR2 gives x.jpg and input.CRW gives input.jpg.
    auto outputFor = [this](const QString &path) {
        return outDir() + "/" + QFileInfo(path).baseName() + ".jpg";
    };

    // One thread ahead: a blocking open of the FIFO would keep it from the next file.
    ConversionLookAhead lookAhead({fifo, input}, outputFor, true, 10, 1);
    const auto planned = imaging::lookahead::statistics();
    // Only the second file can be prepared, so a rise of the counter shows that the single thread
    // got past the FIFO.
    QTRY_VERIFY_WITH_TIMEOUT(imaging::lookahead::statistics().prepared > planned.prepared, 30000);
    QCOMPARE(convertRawFile(fifo, outputFor(fifo), true, 10, false),
             imaging::Error::InputNotRegular);
    // Read after the FIFO's failed conversion, so that the difference below belongs to the second
    // file alone.
    const auto before = imaging::lookahead::statistics();
    QCOMPARE(convertRawFile(input, outputFor(input), true, 10, false), imaging::Error::Ok);
    QCOMPARE(imaging::lookahead::statistics().taken - before.taken, std::uint64_t(1));
    lookAhead.stop();
    QCOMPARE(testsupport::entriesOf(outDir()), QStringList{"input.jpg"});
}

void LookAheadTest::abortStopsEveryWorkerAheadAndLeavesNothing()
{
    // Twelve files, CR2 at even and CRW at odd numbers, leave plenty of work ahead when Abort is
    // pressed.
    QStringList queue;
    for (int i = 0; i < 12; ++i)
        queue << copySample(i % 2 ? testsamples::d30Crw : testsamples::eos30dCr2,
                            QString("F%1.%2").arg(i).arg(i % 2 ? "CRW" : "CR2"));
    widget<QListWidget>("files_list")->addItems(queue);
    // Two workers ahead at least, so that there is work to stop.
    testsupport::setLookAheadEnabled(true);

    const auto before = imaging::lookahead::statistics();
    // startRun() blocks until the run is over, so the press has to come from a timer that fires in
    // the event loop of the run itself.
    QTimer presser;
    bool pressed = false;
    connect(&presser, &QTimer::timeout, this, [&] {
        auto *progress = m_window->findChild<QProgressDialog *>();
        if (pressed || !progress || !progress->isVisible()
            || imaging::lookahead::statistics().started - before.started < 2)
            return;
        for (QPushButton *button : progress->findChildren<QPushButton *>())
            if (button->text() == "Abort") {
                // Set before the click, because the click may run events and bring the timer back
                // here.
                pressed = true;
                button->click();
            }
    });
    presser.start(1);
    BoxAnswerer answerer(m_window.get());
    startRun();

    QVERIFY(pressed);
    // A log of n files splits into n + 3 parts: their lines, "Conversion finished." and two empty
    // strings from the closing line breaks. One file gives 4 and the whole queue 15, so fewer than
    // 15 shows that the run was cut short.
    const QStringList lines = widget<QPlainTextEdit>("log_plain")->toPlainText().split('\n');
    // The file under way when Abort came was finished and logged, nothing after it.
    QVERIFY2(lines.size() >= 4 && lines.size() < queue.size() + 3, qPrintable(lines.join('|')));
    QCOMPARE(lines.mid(lines.size() - 3), QStringList({"Conversion finished.", "", ""}));
    // The logged files must be the first ones of the queue, in its order and without gaps, so line
    // i is checked against entry i.
    QStringList logged;
    for (int i = 0; i < lines.size() - 3; ++i) {
        const QString output = outDir() + "/" + QFileInfo(queue[i]).baseName() + ".jpg";
        QCOMPARE(lines[i], output + " created.");
        logged << QFileInfo(output).fileName();
    }
    // The directory's list comes sorted by name, where F10.jpg stands before F2.jpg, unlike in the
    // queue.
    logged.sort();
    // Just the closing box: aborting must bring up neither a question nor an error.
    QCOMPARE(answerer.shownBoxes().size(), 1);
    QCOMPARE(answerer.shownBoxes()[0].title, QString("Done"));

    // Every worker ahead is gone (the one kept in reserve stays) and so is its work.
    QTRY_VERIFY(childProcesses() <= 1);
    QTRY_COMPARE(testsupport::entriesOf(outDir()), logged);
    const auto after = imaging::lookahead::statistics();
    // Shows that there really was work ahead to throw away; otherwise the checks above would prove
    // little.
    QVERIFY(after.discarded > before.discarded);
}

void LookAheadTest::theWindowRunsItsEventsWhileAFileConverts()
{
    widget<QListWidget>("files_list")->addItem(copySample(testsamples::eos30dCr2, "IMG_5952.CR2"));
    auto *log = widget<QPlainTextEdit>("log_plain");
    // With one file in the queue, the time before its log line is its conversion.
    int ticksWhileConverting = 0;
    int paintsWhileConverting = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, this, [&] {
        auto *progress = m_window->findChild<QProgressDialog *>();
        // Counts only while the dialog is up and the log still empty, that is before the single
        // file's line has been written.
        if (progress && progress->isVisible() && log->toPlainText().isEmpty()) {
            ++ticksWhileConverting;
            // Asks for a repaint, so that there are paint events to count. They arrive only if the
            // event loop goes on running.
            m_window->update();
        }
    });
    // Watches the window's events from outside and calls the given function at each paint.
    class PaintCounter : public QObject
    {
    public:
        explicit PaintCounter(std::function<void()> counted) : m_counted(std::move(counted)) {}
        bool eventFilter(QObject *object, QEvent *event) override
        {
            if (event->type() == QEvent::Paint)
                m_counted();
            // The base class returns false, so the event goes on to the window and is handled as
            // usual.
            return QObject::eventFilter(object, event);
        }

    private:
        std::function<void()> m_counted;
    } counter([&] { paintsWhileConverting += log->toPlainText().isEmpty(); });
    m_window->installEventFilter(&counter);
    // At 5 ms a tenth of a second holds about 20 ticks, well above the 5 asked for below, which
    // leaves room for a busy machine.
    ticker.start(5);

    BoxAnswerer answerer(m_window.get());
    startRun();
    m_window->removeEventFilter(&counter);

    QCOMPARE(log->toPlainText(), outDir() + "/IMG_5952.jpg created.\nConversion finished.\n\n");
    // A development takes a good tenth of a second at least; a window that waited
    // blocked would have seen its timer once at most, between the file's steps.
    QVERIFY2(ticksWhileConverting >= 5, qPrintable(QString::number(ticksWhileConverting)));
    QVERIFY2(paintsWhileConverting >= 5, qPrintable(QString::number(paintsWhileConverting)));
}

void LookAheadTest::anAbandonedSaveLeavesNothing_data()
{
    QTest::addColumn<bool>("planned");
    // Planned, the file's check waits for its development ahead (or, before that has
    // begun, checks it in a worker), and the save would find it done: the wait given up
    // is the check's.
    QTest::newRow("the check of a file planned ahead") << true;
    QTest::newRow("a save that develops the file itself") << false;
}

namespace {

// Shared by the test and its wait handler. A row may leave it true, so the test sets it anew
// before it installs the handler.
bool givingUp = false;

// Waits plainly until givingUp is set, then gives the wait up, as Ctrl-C would.
int waitOrGiveUp(void *, int descriptor, int timeoutMs)
{
    // Reports the wait as failed, in the way poll does, with -1 and errno. Both rows expect the
    // library to turn this into Error::Internal.
    if (givingUp) {
        errno = ECANCELED;
        return -1;
    }
    // Otherwise the result is that of poll: positive when the descriptor is ready, 0 when the time
    // is up, -1 on an error.
    pollfd waiting{descriptor, POLLIN, 0};
    return ::poll(&waiting, 1, timeoutMs);
}

} // namespace

void LookAheadTest::anAbandonedSaveLeavesNothing()
{
    QFETCH(bool, planned);
    const QString input = copySample(testsamples::eos30dCr2, "IMG_5952.CR2");
    const QString output = outDir() + "/IMG_5952.tif";
    // Named variables, not temporaries, because the pointers taken from them with c_str() are used
    // further down.
    const std::wstring inputPath = input.toStdWString();
    const std::wstring outputPath = output.toStdWString();
    if (planned) {
        const imaging::PlannedConversion conversion{inputPath.c_str(), outputPath.c_str(),
                                                    imaging::TargetType::Tiff, {10, 0, 0}};
        QCOMPARE(imaging::planConversions(&conversion, 1, 1), imaging::Error::Ok);
    }
    // With a planned file the very first wait is given up, which is the one in createImageRef().
    // Without a plan the waits stay normal until the save.
    givingUp = planned;
    QCOMPARE(imaging::setWaitHandler(waitOrGiveUp, nullptr), imaging::Error::Ok);

    // Null from the start, so that the loop below can release whatever was made and pass over the
    // rest, wherever the sequence ended.
    imaging::StreamRef in = nullptr, out = nullptr;
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::openFileStream(inputPath.c_str(), imaging::FileDisposition::OpenExisting,
                                     imaging::FileAccess::Read, &in), imaging::Error::Ok);
    // The result is kept and compared only after the clean-up: a failed QCOMPARE returns at once
    // and would leave the references and the handler behind.
    imaging::Error ended = imaging::createImageRef(in, &image);
    if (!planned) {
        QCOMPARE(ended, imaging::Error::Ok);
        QCOMPARE(imaging::openFileStream(outputPath.c_str(), imaging::FileDisposition::CreateAlways,
                                         imaging::FileAccess::Write, &out), imaging::Error::Ok);
        // Set only now that the image has been checked, so that the wait given up is one of the
        // save's own.
        givingUp = true;
        ended = imaging::saveImage(image, imaging::TargetType::Tiff, {10, 0, 0}, out);
    }
    for (imaging::Object *reference : {in, image, out})
        if (reference)
            imaging::release(reference);
    // The handler and the plan are taken back before the checks, since a check that fails leaves
    // the function and later tests would then run with both in force.
    imaging::setWaitHandler(nullptr, nullptr);
    imaging::planConversions(nullptr, 0, 0);

    QCOMPARE(ended, imaging::Error::Internal);
    // The output opened with CreateAlways must be gone too: an abandoned save leaves neither a
    // partial nor an empty file.
    QTRY_COMPARE(testsupport::entriesOf(outDir()), QStringList());
    // One worker may remain, the one kept in reserve.
    QTRY_VERIFY(childProcesses() <= 1);
}

void LookAheadTest::theReserveWorkerOutlivesTheThreadsAhead()
{
    QStringList inputs;
    for (int i = 0; i < 3; ++i)
        inputs << copySample(testsamples::d30Crw, QString("F%1.CRW").arg(i));
    const auto before = imaging::lookahead::statistics();
    {
        // The inner block ends the object's life before shutdown() is called, so the threads are
        // gone when the next image is opened.
        ConversionLookAhead lookAhead(inputs, [this](const QString &input) {
            return outDir() + "/" + QFileInfo(input).baseName() + ".jpg";
        }, true, 10);
        QTRY_VERIFY_WITH_TIMEOUT(imaging::lookahead::statistics().prepared - before.prepared >= 3, 30000);
    }
    // Every thread of the look-ahead has ended now.
    imaging::lookahead::shutdown();

    // A worker dies with the thread that started it: the next image must find the
    // reserve alive, take it and start only the next one.
    const auto started = imaging::isolation::workerStatistics().started;
    const std::wstring input = inputs[0].toStdWString();
    imaging::StreamRef stream = nullptr;
    imaging::ImageRef image = nullptr;
    QCOMPARE(imaging::openFileStream(input.c_str(), imaging::FileDisposition::OpenExisting,
                                     imaging::FileAccess::Read, &stream), imaging::Error::Ok);
    QCOMPARE(imaging::createImageRef(stream, &image), imaging::Error::Ok);
    // A second start would mean that the reserve had died with its thread and had to be replaced
    // before the image could be opened.
    QCOMPARE(imaging::isolation::workerStatistics().started - started, std::uint64_t(1));
    imaging::release(stream);
    imaging::release(image);
    // The three prepared files were never asked for by a save, so none of them may appear in the
    // output directory.
    QTRY_COMPARE(testsupport::entriesOf(outDir()), QStringList());
}

// Creates the application object that the windows of these tests need.
QTEST_MAIN(LookAheadTest)
#include "tst_lookahead.moc"
