// SPDX-License-Identifier: GPL-3.0-or-later
#include "mainwindow.h"
#include "ui_mainwindow.h"

#include "boxanswerer.h"
#include "lookaheadswitch.h"
#include "rawconversion.h"
#include "recordingimaging.h"
#include "testfiles.h"

#include <QApplication>
#include <QPushButton>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include <memory>

using fake::Op;
using Answers = QList<QMessageBox::StandardButton>;

namespace {

// Presses the window's start button with a recording fake in place of the imaging library, and
// checks what a user and the library each get to see. queueInputs writes input files and lists
// them, run() presses the button while a BoxAnswerer closes the boxes, and the tests then read the
// log, the boxes, the output folder and the recorded calls. To act in the middle of a run, a test
// hangs a function on the fake's afterCall, because the press returns only when the run is over.
const QString endOfRun = "Conversion finished.\n\n";
// Differs from what the fake writes on a save, so a file's content tells whether it was replaced
// or kept.
const QByteArray oldOutput = "an output of an earlier run";
// The reason without a detail in brackets. The expected log lines add the full stop themselves.
const QString failureReason = conversionErrorText(imaging::Error::NotRawImage);

// Lets data rows hold answers as plain strings. An unknown name gives NoButton, which no box
// offers, so BoxAnswerer would click the box's first button.
QMessageBox::StandardButton answerNamed(const QString &name)
{
    if (name == "Yes")
        return QMessageBox::Yes;
    if (name == "YesToAll")
        return QMessageBox::YesToAll;
    if (name == "No")
        return QMessageBox::No;
    if (name == "NoToAll")
        return QMessageBox::NoToAll;
    return QMessageBox::NoButton;
}

// Compared as a whole, so a missing or an additional button fails.
const QMessageBox::StandardButtons fileExistsButtons =
        QMessageBox::Yes | QMessageBox::YesToAll | QMessageBox::No | QMessageBox::NoToAll;

} // namespace

// init and cleanup surround every data row, so a row begins with a new window, empty folders and a
// cleared recorder. Several runs inside one test share all three, and their log text and recorded
// calls add up.
class TestConversionRun : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void folderChecksStopTheRun_data();
    void folderChecksStopTheRun();
    void logLinesAndAnswers_data();
    void logLinesAndAnswers();
    void outputFolderForms_data();
    void outputFolderForms();
    void pathsShowLiterally_data();
    void pathsShowLiterally();
    void emptyQueueStillEndsTheRun();
    void progressDialogFollowsTheWalk();
    void itemQueuedDuringTheRunIsConverted();
    void abortStopsAfterTheFileUnderWay_data();
    void abortStopsAfterTheFileUnderWay();
    void formatAndQualityReachTheConversion_data();
    void formatAndQualityReachTheConversion();
    void switchingFormatBetweenRuns();
    void settingsAreReadAsEachFileIsConverted();
    void theRunHandsOverItsListAndKeepsEachFilesCalls_data();
    void theRunHandsOverItsListAndKeepsEachFilesCalls();
    void abortEndsTheWorkAheadBeforeTheFileUnderWayEnds();
    void closingTheWindowStopsTheRunAndCloses();

private:
    template<typename T> T *widget(const char *name) { return m_window->findChild<T *>(name); }
    QListWidget *queue() { return widget<QListWidget>("files_list"); }
    QPlainTextEdit *log() { return widget<QPlainTextEdit>("log_plain"); }
    // Finds a dialog only while a run is on. Tests use the null result afterwards as proof that
    // the run removed it.
    QProgressDialog *progressDialog() { return m_window->findChild<QProgressDialog *>(); }

    QString rawDir() const { return m_dir.path() + "/raw"; }
    QString outDir() const { return m_dir.path() + "/out"; }
    // Data functions run before init has made the temporary folder, so rows carry placeholders
    // that are filled in here once the real path is known.
    QString expand(QString text) const;
    QStringList expand(const QStringList &texts) const;
    // "gone:NAME" queues a file that is deleted before the run.
    void queueInputs(const QStringList &names);
    QList<ShownBox> run(const Answers &answers = {});
    void pressAbort();

    // Held by pointer so that every row gets a new folder and cleanup decides when the old one
    // goes.
    std::unique_ptr<QTemporaryDir> m_tempDir;
    QDir m_dir;
    QString m_startDir;
    std::unique_ptr<MainWindow> m_window;
};

void TestConversionRun::initTestCase()
{
    // Read once, before the first init changes the current folder, so that cleanup has a place to
    // return to.
    m_startDir = QDir::currentPath();
}

void TestConversionRun::init()
{
    // Must come before the window is made: building the window records one call, and some tests
    // expect to find exactly that one.
    fake::RecordingImaging::instance().reset();
    m_tempDir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tempDir->isValid());
    m_dir.setPath(m_tempDir->path());
    QVERIFY(m_dir.mkpath("raw"));
    QVERIFY(m_dir.mkpath("out"));
    // Relative folders are resolved against the current folder.
    QVERIFY(QDir::setCurrent(m_dir.path()));

    m_window = std::make_unique<MainWindow>();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Sets a usable folder for the tests that do not care about it; the others overwrite the text.
    widget<QLineEdit>("outdir_edit")->setText(outDir());
}

void TestConversionRun::cleanup()
{
    // Done here and not in the test itself, because a failed check leaves a test early and could
    // leave look-ahead switched off for the next row.
    testsupport::setLookAheadEnabled(true);
    // The window goes before the recorder is reset, so whatever its destruction records is wiped
    // as well.
    m_window.reset();
    fake::RecordingImaging::instance().reset();
    // The current folder lies inside the temporary one, so the process steps out before that is
    // deleted.
    QDir::setCurrent(m_startDir);
    m_tempDir.reset();
    QTRY_VERIFY(QApplication::topLevelWidgets().isEmpty());
}

QString TestConversionRun::expand(QString text) const
{
    // The text is a copy, so replacing in place leaves the caller's string alone. Text without a
    // placeholder passes through unchanged.
    return text.replace("{raw}", rawDir()).replace("{out}", outDir()).replace("{tmp}", m_dir.path());
}

QStringList TestConversionRun::expand(const QStringList &texts) const
{
    QStringList result;
    for (const QString &text : texts)
        result << expand(text);
    return result;
}

void TestConversionRun::queueInputs(const QStringList &names)
{
    QStringList gone;
    // Taken by value because the prefix is cut from it: gone:IMG_1.CR2 loses five characters and
    // becomes IMG_1.CR2.
    for (QString name : names) {
        const bool vanishes = name.startsWith("gone:");
        if (vanishes)
            name.remove(0, 5);
        const QString path = rawDir() + "/" + name;
        // A name such as sub/IMG_1.CR2 needs its folder first.
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        // A failed check returns from this helper only. The test is marked as failed, but the
        // caller carries on.
        QVERIFY(testsupport::writeFile(path, "raw data of " + name.toUtf8()));
        if (vanishes)
            gone << path;
        queue()->addItem(path);
    }
    // Files are deleted once the whole queue stands, so every item named a real file when it was
    // added.
    for (const QString &path : gone)
        QFile::remove(path);
}

QList<ShownBox> TestConversionRun::run(const Answers &answers)
{
    widget<QTabWidget>("tabWidget")->setCurrentIndex(3);
    // Has to be running before the press, since nothing after the press executes until the last
    // box is closed.
    BoxAnswerer answerer(m_window.get(), answers);
    // The run happens inside the press: the slot returns only after the done box.
    QTest::mouseClick(widget<QPushButton>("start_btn"), Qt::LeftButton);
    // Only a warning: an answer that was not asked for also shows in the number of boxes, which
    // the tests check.
    if (answerer.unusedAnswers() != 0)
        qWarning("%d scripted answers were not asked for", answerer.unusedAnswers());
    // Returned as a copy, because the answerer and its list end with this function.
    return answerer.shownBoxes();
}

// Meant to be called from an afterCall function, in the middle of a run, when the dialog exists.
void TestConversionRun::pressAbort()
{
    QProgressDialog *progress = progressDialog();
    QVERIFY(progress);
    // The button is found by its text, as the user would find it, so a changed label fails here.
    for (QPushButton *button : progress->findChildren<QPushButton *>())
        if (button->text() == "Abort")
            return button->click();
    QFAIL("the progress dialog has no Abort button");
}

void TestConversionRun::folderChecksStopTheRun_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("message");

    const QString missingFolder = "You nee to select an output directory!";
    // Expected texts are what the box shows on screen, and {tmp}, {raw} and {out} are filled in by
    // expand().
    QTest::newRow("an empty folder text asks for a folder") << "" << missingFolder;
    QTest::newRow("a folder text of blanks only asks for a folder") << " \t  " << missingFolder;
    QTest::newRow("a missing folder is named by its absolute path")
            << "{tmp}/missing" << "Folder {tmp}/missing not exists!";
    // The test queues IMG_1.CR2, so this path does exist, but as a file.
    QTest::newRow("a file named like the folder is not a folder")
            << "{raw}/IMG_1.CR2" << "Folder {raw}/IMG_1.CR2 not exists!";
    // With a blank in front the text no longer starts with a slash, so it counts as relative. The
    // result is {tmp}, a slash and the text unchanged, and its last blank meets the one before
    // "not", which makes two.
    QTest::newRow("blanks around an existing folder make another, relative folder")
            << " {out} " << "Folder {tmp}/ {out}  not exists!";
    // nowhere does not exist, yet nowhere/.. cancels out, and the doubled and trailing slashes
    // disappear.
    QTest::newRow("a missing relative folder is resolved against the current folder")
            << "nowhere/..//missing/" << "Folder {tmp}/missing not exists!";
    // The box text is compared after rendering. A tag that was not escaped would vanish from it,
    // and the entity would shrink to a single ampersand.
    QTest::newRow("markup in a missing folder's name shows literally")
            << "{tmp}/<b>&amp;x" << "Folder {tmp}/<b>&amp;x not exists!";
    QTest::newRow("an entity in a missing folder's name shows literally")
            << "{tmp}/&lt;i&gt;" << "Folder {tmp}/&lt;i&gt; not exists!";
}

void TestConversionRun::folderChecksStopTheRun()
{
    QFETCH(QString, folder);
    QFETCH(QString, message);
    // A convertible file is queued, so a run that got past the folder check would leave log text,
    // calls and an output.
    queueInputs({"IMG_1.CR2"});
    widget<QLineEdit>("outdir_edit")->setText(expand(folder));

    const QList<ShownBox> boxes = run();

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Critical);
    QCOMPARE(boxes[0].title, QString("Error"));
    QCOMPARE(boxes[0].text, expand(message));
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(boxes[0].progressMaximum, -1);   // no progress dialog was made
    QCOMPARE(log()->toPlainText(), QString());
    // The one call comes from building the window; the stopped run added none.
    QCOMPARE(fake::RecordingImaging::instance().calls().size(), std::size_t(1));  // initialise
    QCOMPARE(QDir(outDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList());
}

void TestConversionRun::logLinesAndAnswers_data()
{
    // A row is one run: the queued files, the outputs already there, part of a path that fails to
    // convert, the answers in turn, the outputs asked about, the log lines, and the outputs that
    // hold new content at the end.
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("existingOutputs");
    QTest::addColumn<QString>("failingInput");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<QStringList>("askedAbout");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QStringList>("convertedOutputs");

    QTest::newRow("a file without an output is created")
            << QStringList{"IMG_1.CR2"} << QStringList{} << "" << QStringList{} << QStringList{}
            << QStringList{"{out}/IMG_1.jpg created."} << QStringList{"IMG_1.jpg"};
    QTest::newRow("Yes replaces the existing output")
            << QStringList{"IMG_1.CR2"} << QStringList{"IMG_1.jpg"} << "" << QStringList{"Yes"}
            << QStringList{"IMG_1.jpg"} << QStringList{"{out}/IMG_1.jpg overwritten."}
            << QStringList{"IMG_1.jpg"};
    // Yes covers one file only: the second question is asked and may be answered differently.
    QTest::newRow("after Yes the next existing output is asked about again")
            << QStringList{"IMG_1.CR2", "IMG_2.CR2"} << QStringList{"IMG_1.jpg", "IMG_2.jpg"} << ""
            << QStringList{"Yes", "No"} << QStringList{"IMG_1.jpg", "IMG_2.jpg"}
            << QStringList{"{out}/IMG_1.jpg overwritten.", "{raw}/IMG_2.CR2 skipped."}
            << QStringList{"IMG_1.jpg"};
    // IMG_2 has no output yet, so its line says created although the answer for all is already
    // given.
    QTest::newRow("Yes to All replaces every later existing output without asking")
            << QStringList{"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"}
            << QStringList{"IMG_1.jpg", "IMG_3.jpg"} << "" << QStringList{"YesToAll"}
            << QStringList{"IMG_1.jpg"}
            << QStringList{"{out}/IMG_1.jpg overwritten.", "{out}/IMG_2.jpg created.",
                           "{out}/IMG_3.jpg overwritten."}
            << QStringList{"IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg"};
    QTest::newRow("No keeps the existing output and the next one is asked about again")
            << QStringList{"IMG_1.CR2", "IMG_2.CR2"} << QStringList{"IMG_1.jpg", "IMG_2.jpg"} << ""
            << QStringList{"No", "Yes"} << QStringList{"IMG_1.jpg", "IMG_2.jpg"}
            << QStringList{"{raw}/IMG_1.CR2 skipped.", "{out}/IMG_2.jpg overwritten."}
            << QStringList{"IMG_2.jpg"};
    // The answer for all applies to existing outputs only, which is why IMG_2 between the two
    // skipped files is still converted.
    QTest::newRow("No to All skips every later existing output while new ones are still created")
            << QStringList{"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"}
            << QStringList{"IMG_1.jpg", "IMG_3.jpg"} << "" << QStringList{"NoToAll"}
            << QStringList{"IMG_1.jpg"}
            << QStringList{"{raw}/IMG_1.CR2 skipped.", "{out}/IMG_2.jpg created.",
                           "{raw}/IMG_3.CR2 skipped."}
            << QStringList{"IMG_2.jpg"};
    // No question is asked for a vanished file, and its line names the input where a success names
    // the output.
    QTest::newRow("a vanished input is logged with its path as stored and the rest converted")
            << QStringList{"gone:IMG_1.CR2", "IMG_2.CR2"} << QStringList{} << "" << QStringList{}
            << QStringList{}
            << QStringList{"{raw}/IMG_1.CR2 not exists.", "{out}/IMG_2.jpg created."}
            << QStringList{"IMG_2.jpg"};
    // An output this run has written is an existing output like any other.
    QTest::newRow("IMG_1.CR2 and IMG_1.CRW share one output: the second asks, Yes replaces")
            << QStringList{"IMG_1.CR2", "IMG_1.CRW"} << QStringList{} << "" << QStringList{"Yes"}
            << QStringList{"IMG_1.jpg"}
            << QStringList{"{out}/IMG_1.jpg created.", "{out}/IMG_1.jpg overwritten."}
            << QStringList{"IMG_1.jpg"};
    // Both inputs map to IMG_1.jpg because the folder of an input plays no part in the output's
    // name. The skipped line gives the input's full path, which tells the two apart.
    QTest::newRow("files of one name from two folders: the second asks, No keeps the first")
            << QStringList{"IMG_1.CR2", "sub/IMG_1.CR2"} << QStringList{} << ""
            << QStringList{"No"} << QStringList{"IMG_1.jpg"}
            << QStringList{"{out}/IMG_1.jpg created.", "{raw}/sub/IMG_1.CR2 skipped."}
            << QStringList{"IMG_1.jpg"};
    QTest::newRow("after Yes to All an output of this run is replaced without asking")
            << QStringList{"IMG_1.CR2", "IMG_1.CRW"} << QStringList{"IMG_1.jpg"} << ""
            << QStringList{"YesToAll"} << QStringList{"IMG_1.jpg"}
            << QStringList{"{out}/IMG_1.jpg overwritten.", "{out}/IMG_1.jpg overwritten."}
            << QStringList{"IMG_1.jpg"};
    // The answer is given for IMG_2 before IMG_1.jpg exists. The run then creates IMG_1.jpg
    // itself, and the standing answer protects it from the CRW file.
    QTest::newRow("after No to All an output of this run is kept without asking")
            << QStringList{"IMG_2.CR2", "IMG_1.CR2", "IMG_1.CRW"} << QStringList{"IMG_2.jpg"}
            << "" << QStringList{"NoToAll"} << QStringList{"IMG_2.jpg"}
            << QStringList{"{raw}/IMG_2.CR2 skipped.", "{out}/IMG_1.jpg created.",
                           "{raw}/IMG_1.CRW skipped."}
            << QStringList{"IMG_1.jpg"};
    QTest::newRow("a file queued twice asks the second time")
            << QStringList{"IMG_1.CR2", "IMG_1.CR2"} << QStringList{} << "" << QStringList{"Yes"}
            << QStringList{"IMG_1.jpg"}
            << QStringList{"{out}/IMG_1.jpg created.", "{out}/IMG_1.jpg overwritten."}
            << QStringList{"IMG_1.jpg"};
    // The part after the first dot is lost, so trip.day2.CR2 and trip.day3.CR2 would both go to
    // trip.jpg.
    QTest::newRow("a name with two dots is cut before the first one")
            << QStringList{"trip.day2.CR2"} << QStringList{} << "" << QStringList{} << QStringList{}
            << QStringList{"{out}/trip.jpg created."} << QStringList{"trip.jpg"};
    QTest::newRow("a failed conversion is logged with its reason and leaves no output")
            << QStringList{"bad.CR2", "IMG_2.CR2"} << QStringList{} << "bad" << QStringList{}
            << QStringList{}
            << QStringList{"{raw}/bad.CR2 failed: " + failureReason + ".",
                           "{out}/IMG_2.jpg created."}
            << QStringList{"IMG_2.jpg"};
    // The last column is empty because the old content must survive: Yes allows the replacement,
    // but the failed conversion does not carry it out.
    QTest::newRow("a failed conversion over an existing output keeps that output")
            << QStringList{"bad.CR2"} << QStringList{"bad.jpg"} << "bad" << QStringList{"Yes"}
            << QStringList{"bad.jpg"} << QStringList{"{raw}/bad.CR2 failed: " + failureReason + "."}
            << QStringList{};
}

void TestConversionRun::logLinesAndAnswers()
{
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, existingOutputs);
    QFETCH(QString, failingInput);
    QFETCH(QStringList, answers);
    QFETCH(QStringList, askedAbout);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, convertedOutputs);

    auto &imaging = fake::RecordingImaging::instance();
    // An empty column means that no failure is set up.
    if (!failingInput.isEmpty())
        imaging.setFailingInput(failingInput.toStdWString(), imaging::Error::NotRawImage);
    queueInputs(inputs);
    for (const QString &name : existingOutputs)
        QVERIFY(testsupport::writeFile(outDir() + "/" + name, oldOutput));
    Answers scripted;
    for (const QString &answer : answers)
        scripted << answerNamed(answer);

    const QList<ShownBox> boxes = run(scripted);

    // Lines are joined by single breaks, one more follows the last line, and the closing text ends
    // in two. The comparison covers the whole log, so any extra line fails.
    QCOMPARE(log()->toPlainText(), expand(lines).join('\n') + '\n' + endOfRun);

    // One box for each question and the done box at the end, so a question too many or too few
    // shows here before the boxes are indexed.
    QCOMPARE(boxes.size(), askedAbout.size() + 1);
    for (int i = 0; i < askedAbout.size(); ++i) {
        QCOMPARE(boxes[i].icon, QMessageBox::Information);
        QCOMPARE(boxes[i].title, QString("File exists"));
        QCOMPARE(boxes[i].text, "File " + outDir() + "/" + askedAbout[i]
                         + " exists.\n\nIt will be overwritten. Okay?");
        QCOMPARE(boxes[i].buttons, fileExistsButtons);
    }
    QCOMPARE(boxes.last().title, QString("Done"));
    QCOMPARE(boxes.last().text, QString("Conversion finished."));

    // One conversion per line that reports one, and nothing read for the other lines.
    int conversions = 0;
    // A failed conversion counts too, since its image step is called and recorded before it
    // reports the error. Skipped and vanished files add nothing.
    for (const QString &line : lines)
        conversions += line.endsWith(" created.") || line.endsWith(" overwritten.")
                || line.contains(" failed: ");
    QCOMPARE(int(imaging.callsOf(Op::CreateImageRef).size()), conversions);

    QStringList expectedFiles = convertedOutputs;
    // The folder must hold the new outputs and the earlier ones, each name once, so an overwritten
    // file is not added twice.
    for (const QString &name : existingOutputs)
        if (!expectedFiles.contains(name))
            expectedFiles << name;
    expectedFiles.sort();
    QCOMPARE(QDir(outDir()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name),
             expectedFiles);
    for (const QString &name : expectedFiles) {
        // Names alone cannot show whether an output was replaced, so the content decides: the
        // fake's bytes for a converted file, the earlier text for a kept one.
        const QByteArray expected = convertedOutputs.contains(name)
                ? QByteArray(fake::RecordingImaging::savedContent) : oldOutput;
        QCOMPARE(testsupport::readFile(outDir() + "/" + name), expected);
    }
}

void TestConversionRun::outputFolderForms_data()
{
    QTest::addColumn<QString>("folder");
    // The folder in which the output has to land, in the form the log gives it.
    QTest::addColumn<QString>("outputFolder");

    QTest::newRow("an absolute folder") << "{out}" << "{out}";
    QTest::newRow("a folder with .. and repeated slashes is resolved")
            << "{tmp}//raw/..//out/" << "{out}";
    QTest::newRow("a relative folder is resolved against the current folder") << "out" << "{out}";
    QTest::newRow("a relative folder with dot segments is resolved")
            << "./raw/../out" << "{out}";
    // The blank in front makes the text relative, and both blanks stay in the name of the folder
    // below {tmp}.
    QTest::newRow("blanks around a folder name belong to the name") << " out " << "{tmp}/ out ";
}

void TestConversionRun::outputFolderForms()
{
    QFETCH(QString, folder);
    QFETCH(QString, outputFolder);
    // Creates the folder with blanks in its name; for the rows that mean {out} it is there
    // already, and mkpath succeeds as well.
    QVERIFY(QDir().mkpath(expand(outputFolder)));
    queueInputs({"IMG_1.CR2"});
    widget<QLineEdit>("outdir_edit")->setText(expand(folder));

    run();

    const QString outputPath = expand(outputFolder) + "/IMG_1.jpg";
    QCOMPARE(log()->toPlainText(), outputPath + " created.\n" + endOfRun);
    QCOMPARE(testsupport::readFile(outputPath), QByteArray(fake::RecordingImaging::savedContent));
    // The first open is the input and the second the output, so index 1 shows the resolved folder
    // as the library receives it.
    const auto opened = fake::RecordingImaging::instance().callsOf(Op::OpenFileStream);
    QCOMPARE(int(opened.size()), 2);
    QCOMPARE(QString::fromStdWString(opened[1].path), QDir::toNativeSeparators(outputPath));
}

void TestConversionRun::pathsShowLiterally_data()
{
    QTest::addColumn<QString>("outFolderName");
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("outputExists");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("line");

    // Holds a tag, an entity and a line-break tag. Read as markup, the tags would disappear, the
    // entity would become a bare ampersand and the line would split. There is no closing tag
    // because its slash would cut the file name in two.
    const QString name = "<b>&amp;<br>x";
    QTest::newRow("a created output in a folder with markup in its name")
            << name << "IMG_1.CR2" << false << false << "{tmp}/" + name + "/IMG_1.jpg created.";
    QTest::newRow("a created output with markup in its name")
            << "out" << name + ".CR2" << false << false << "{out}/" + name + ".jpg created.";
    QTest::newRow("a vanished input with markup in its name")
            << "out" << "gone:" + name + ".CR2" << false << false
            << "{raw}/" + name + ".CR2 not exists.";
    QTest::newRow("a skipped input with markup in its name, after its question")
            << "out" << name + ".CR2" << true << false << "{raw}/" + name + ".CR2 skipped.";
    // The CRW ending selects the failure: the test makes paths containing .CRW fail, and the other
    // rows use CR2.
    QTest::newRow("a failed input with markup in its name")
            << "out" << name + ".CRW" << false << true
            << "{raw}/" + name + ".CRW failed: " + failureReason + ".";
    // The file on disk has a real line break in its name. The log writes it as a backslash and an
    // n, so one file still takes one line.
    QTest::newRow("a created output with a line break in its name keeps one line")
            << "out" << "two\nlines.CR2" << false << false << "{out}/two\\nlines.jpg created.";
    QTest::newRow("a failed input with a line break in its name keeps one line")
            << "out" << "two\r\nlines.CRW" << false << true
            << "{raw}/two\\r\\nlines.CRW failed: " + failureReason + ".";
    // Rendered as ordinary markup, runs of blanks would collapse to one, so the folder and the
    // file both contain doubled ones.
    QTest::newRow("an output with blanks kept as they are")
            << " two  blanks " << " a  b.CR2" << true << false << "{raw}/ a  b.CR2 skipped.";
}

void TestConversionRun::pathsShowLiterally()
{
    QFETCH(QString, outFolderName);
    QFETCH(QString, input);
    QFETCH(bool, outputExists);
    QFETCH(bool, fails);
    QFETCH(QString, line);

    const QString folder = m_dir.path() + "/" + outFolderName;
    QVERIFY(QDir().mkpath(folder));
    widget<QLineEdit>("outdir_edit")->setText(folder);
    queueInputs({input});
    // Drops the marker and cuts at the first dot, as the output's name does: gone:a.CR2 gives a.
    const QString baseName = QString(input).remove("gone:").section('.', 0, 0);
    const QString outputPath = folder + "/" + baseName + ".jpg";
    if (outputExists)
        QVERIFY(testsupport::writeFile(outputPath, oldOutput));
    if (fails)
        fake::RecordingImaging::instance().setFailingInput(L".CRW", imaging::Error::NotRawImage);

    // A question comes up only when the output exists, and No leads to the skipped line that the
    // row expects.
    const QList<ShownBox> boxes = run(outputExists ? Answers{QMessageBox::No} : Answers{});

    QCOMPARE(log()->toPlainText(), expand(line) + '\n' + endOfRun);
    // The path is one run of plain text in one paragraph: no markup of its own.
    const QTextDocument *document = log()->document();
    // The path's line, the closing line and two empty blocks from the two final breaks make four.
    // A break let through from a file name would add a fifth.
    QCOMPARE(document->blockCount(), 4);
    // Goes through the pieces of the first block. Markup taken from a path would show as a bold,
    // italic or linked piece even where the plain text looked right.
    for (QTextBlock::iterator it = document->firstBlock().begin(); !it.atEnd(); ++it) {
        const QTextCharFormat format = it.fragment().charFormat();
        QCOMPARE(format.fontWeight(), int(QFont::Normal));
        QVERIFY(!format.fontItalic());
        QVERIFY(!format.isAnchor());
    }

    QCOMPARE(boxes.size(), outputExists ? 2 : 1);
    if (outputExists)
        QCOMPARE(boxes[0].text, "File " + outputPath + " exists.\n\nIt will be overwritten. Okay?");
}

void TestConversionRun::emptyQueueStillEndsTheRun()
{
    const QList<ShownBox> boxes = run();

    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, QMessageBox::Information);
    QCOMPARE(boxes[0].title, QString("Done"));
    QCOMPARE(boxes[0].text, QString("Conversion finished."));
    QCOMPARE(boxes[0].buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // The dialog is made even when there is nothing to convert, with the range 0 to 0, and it is
    // still visible behind the done box.
    QVERIFY(boxes[0].progressShown);
    QCOMPARE(boxes[0].progressMinimum, 0);
    QCOMPARE(boxes[0].progressMaximum, 0);
    QCOMPARE(log()->toPlainText(), endOfRun);
    // The closing line and the two empty blocks after it; no line for a file comes before them.
    QCOMPARE(log()->document()->blockCount(), 3);
    QVERIFY(!progressDialog());
    QCOMPARE(fake::RecordingImaging::instance().calls().size(), std::size_t(1));
}

void TestConversionRun::progressDialogFollowsTheWalk()
{
    // Values are copied during the run, because the dialog is gone by the time the checks are
    // made.
    struct Seen {
        bool shown;
        bool modalOverWindow;
        QString label;
        int minimum, maximum, value;
        QStringList buttons;
    };
    QList<Seen> seen;
    queueInputs({"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"});

    fake::RecordingImaging::instance().afterCall = [&](const fake::Call &call) {
        // One save happens per file, so this gives one snapshot for each.
        if (call.op != Op::SaveImage)
            return;
        QProgressDialog *progress = progressDialog();
        // A missing dialog is recorded as not shown and not just passed over, so the count stays
        // at three and the check on visibility fails.
        if (!progress)
            return seen.append(Seen{false, false, {}, -1, -1, -1, {}});
        QStringList buttons;
        for (QPushButton *button : progress->findChildren<QPushButton *>())
            buttons << button->text();
        // Both conditions matter: the dialog is declared modal for its window, and it is the modal
        // widget that is active at that moment.
        seen.append(Seen{progress->isVisible(),
                         progress->windowModality() == Qt::WindowModal
                                 && QApplication::activeModalWidget() == progress,
                         progress->labelText(), progress->minimum(), progress->maximum(),
                         progress->value(), buttons});
    };

    const QList<ShownBox> boxes = run();

    QCOMPARE(seen.size(), 3);
    for (int i = 0; i < seen.size(); ++i) {
        QVERIFY(seen[i].shown);
        QVERIFY(seen[i].modalOverWindow);
        QCOMPARE(seen[i].label, QString("Converting ..."));
        QCOMPARE(seen[i].buttons, QStringList{"Abort"});
        QCOMPARE(seen[i].minimum, 0);
        QCOMPARE(seen[i].maximum, 3);
        // The value is the index of the file under way, not the number finished: 0, 1 and 2 with a
        // maximum of 3. It thus stays short of the maximum, where a QProgressDialog resets itself
        // by default.
        QCOMPARE(seen[i].value, i);
    }
    QCOMPARE(log()->toPlainText(), expand(QStringList{"{out}/IMG_1.jpg created.",
                                                      "{out}/IMG_2.jpg created.",
                                                      "{out}/IMG_3.jpg created."}).join('\n')
                     + '\n' + endOfRun);
    // The done box stands over the dialog, which still shows the last item's index.
    QCOMPARE(boxes.size(), 1);
    QVERIFY(boxes[0].progressShown);
    QCOMPARE(boxes[0].progressValue, 2);
    QVERIFY(!progressDialog());
}

void TestConversionRun::itemQueuedDuringTheRunIsConverted()
{
    queueInputs({"IMG_1.CR2"});
    const QString appended = rawDir() + "/IMG_2.CR2";
    // The file has to exist before it is queued, or the run would log it as missing.
    QVERIFY(testsupport::writeFile(appended, "raw data"));
    auto &imaging = fake::RecordingImaging::instance();
    imaging.afterCall = [&](const fake::Call &call) {
        // The count limits this to the first save. Without it every save would append another item
        // and the run would not end. The test passes only if the walk looks at the list's length
        // again after a file.
        if (call.op == Op::SaveImage && queue()->count() == 1)
            queue()->addItem(appended);
    };

    run();

    QCOMPARE(log()->toPlainText(),
             outDir() + "/IMG_1.jpg created.\n" + outDir() + "/IMG_2.jpg created.\n" + endOfRun);
}

void TestConversionRun::abortStopsAfterTheFileUnderWay_data()
{
    // Index, from 0, of the file during whose save Abort is pressed.
    QTest::addColumn<int>("abortDuring");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("Abort during the first file ends the walk after it")
            << 0 << QStringList{"{out}/IMG_1.jpg created."};
    QTest::newRow("Abort during the second file ends the walk after it")
            << 1 << QStringList{"{out}/IMG_1.jpg created.", "{out}/IMG_2.jpg created."};
    QTest::newRow("Abort during the last file changes nothing but the dialog")
            << 2
            << QStringList{"{out}/IMG_1.jpg created.", "{out}/IMG_2.jpg created.",
                           "{out}/IMG_3.jpg created."};
}

void TestConversionRun::abortStopsAfterTheFileUnderWay()
{
    QFETCH(int, abortDuring);
    QFETCH(QStringList, lines);
    queueInputs({"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"});
    auto &imaging = fake::RecordingImaging::instance();
    int saves = 0;
    imaging.afterCall = [&](const fake::Call &call) {
        // The counter moves on saves only, because the left side is tested first. With abortDuring
        // at 1, the first save compares 0 and the second compares 1 and presses.
        if (call.op == Op::SaveImage && saves++ == abortDuring)
            pressAbort();
    };

    const QList<ShownBox> boxes = run();

    QCOMPARE(log()->toPlainText(), expand(lines).join('\n') + '\n' + endOfRun);
    // An aborted run ends with the same done box as a complete one.
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].title, QString("Done"));
    QCOMPARE(boxes[0].text, QString("Conversion finished."));
    // The file under way was finished; no later file was even opened.
    QCOMPARE(int(imaging.callsOf(Op::SaveImage).size()), abortDuring + 1);
    // Every converted file opens two streams, its input and its output. With abortDuring at 1 that
    // is four, and a fifth would mean the third file had been touched.
    QCOMPARE(int(imaging.callsOf(Op::OpenFileStream).size()), 2 * (abortDuring + 1));
    QCOMPARE(int(QDir(outDir()).entryList(QDir::Files).size()), abortDuring + 1);
    QCOMPARE(imaging.liveReferences(), std::size_t(0));
    QVERIFY(!progressDialog());
}

void TestConversionRun::formatAndQualityReachTheConversion_data()
{
    QTest::addColumn<bool>("tif");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("targetType");

    // A quality of 0 means that the test leaves the slider alone; it then expects 10.
    QTest::newRow("JPG at the slider's starting value") << false << 0 << "IMG_1.jpg" << 1;
    QTest::newRow("JPG at the lowest quality") << false << 1 << "IMG_1.jpg" << 1;
    QTest::newRow("TIF gets the slider's value too") << true << 3 << "IMG_1.tif" << 7;
}

void TestConversionRun::formatAndQualityReachTheConversion()
{
    QFETCH(bool, tif);
    QFETCH(int, quality);
    QFETCH(QString, output);
    QFETCH(int, targetType);
    queueInputs({"IMG_1.CR2"});
    if (tif)
        widget<QRadioButton>("tif_radio")->setChecked(true);
    // Moving the slider and leaving it are separate cases: the untouched one checks the value that
    // the form starts with.
    if (quality != 0)
        widget<QSlider>("jpeg_quality_slider")->setValue(quality);
    else
        quality = 10;

    run();

    QCOMPARE(log()->toPlainText(), outDir() + "/" + output + " created.\n" + endOfRun);
    const auto saves = fake::RecordingImaging::instance().callsOf(Op::SaveImage);
    QCOMPARE(int(saves.size()), 1);
    QCOMPARE(int(saves[0].targetType), targetType);
    QCOMPARE(int(saves[0].settings.jpegQuality), quality);
    // These two must be 0 whatever the format and quality are.
    QCOMPARE(int(saves[0].settings.reserved1), 0);
    QCOMPARE(int(saves[0].settings.reserved2), 0);
}

void TestConversionRun::switchingFormatBetweenRuns()
{
    queueInputs({"IMG_1.CR2"});
    auto &imaging = fake::RecordingImaging::instance();
    auto *tif = widget<QRadioButton>("tif_radio");
    auto *jpg = widget<QRadioButton>("jpg_radio");

    tif->setChecked(true);
    // One box means no question: the output folder is empty at this point, and the JPG run after
    // it looks for another extension.
    QCOMPARE(run().size(), 1);
    jpg->setChecked(true);
    QCOMPARE(run().size(), 1);
    // Back to TIF: the first run's output is found now.
    tif->setChecked(true);
    const QList<ShownBox> boxes = run({QMessageBox::Yes});

    // The log keeps earlier runs. A later run starts a new paragraph, which puts one more break
    // between the closing text and the next line.
    QCOMPARE(log()->toPlainText(),
             outDir() + "/IMG_1.tif created.\n" + endOfRun + '\n' + outDir()
                     + "/IMG_1.jpg created.\n" + endOfRun + '\n' + outDir()
                     + "/IMG_1.tif overwritten.\n" + endOfRun);
    QCOMPARE(boxes.size(), 2);
    QCOMPARE(boxes[0].text,
             "File " + outDir() + "/IMG_1.tif exists.\n\nIt will be overwritten. Okay?");
    // The recorder is not reset between runs, so the saves of all three are here in order.
    const auto saves = imaging.callsOf(Op::SaveImage);
    QCOMPARE(int(saves.size()), 3);
    QCOMPARE(int(saves[0].targetType), 7);
    QCOMPARE(int(saves[1].targetType), 1);
    QCOMPARE(int(saves[2].targetType), 7);
}

void TestConversionRun::settingsAreReadAsEachFileIsConverted()
{
    queueInputs({"IMG_1.CR2", "IMG_2.CR2"});
    auto &imaging = fake::RecordingImaging::instance();
    imaging.afterCall = [&](const fake::Call &call) {
        // Acts once, after the first file is saved and before the second is read, which is the
        // moment a user could change the form during a run.
        if (call.op == Op::SaveImage && imaging.callsOf(Op::SaveImage).size() == 1) {
            widget<QRadioButton>("tif_radio")->setChecked(true);
            widget<QSlider>("jpeg_quality_slider")->setValue(4);
        }
    };

    run();

    // The extension is chosen once for the run; format and quality at each file.
    QCOMPARE(log()->toPlainText(),
             outDir() + "/IMG_1.jpg created.\n" + outDir() + "/IMG_2.jpg created.\n" + endOfRun);
    // The second file is saved as type 7 with quality 4 even though its name ends in .jpg, because
    // only the name was fixed at the start.
    const auto saves = imaging.callsOf(Op::SaveImage);
    QCOMPARE(int(saves.size()), 2);
    QCOMPARE(int(saves[0].targetType), 1);
    QCOMPARE(int(saves[0].settings.jpegQuality), 10);
    QCOMPARE(int(saves[1].targetType), 7);
    QCOMPARE(int(saves[1].settings.jpegQuality), 4);
}

void TestConversionRun::theRunHandsOverItsListAndKeepsEachFilesCalls_data()
{
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QStringList>("existingOutputs");
    QTest::addColumn<QStringList>("answers");
    QTest::addColumn<bool>("tif");
    QTest::addColumn<QStringList>("converted");   // the inputs that reach a save, in order
    QTest::addColumn<QStringList>("planned");     // the inputs handed to the look-ahead

    QTest::newRow("three new files, each converted with the same six calls")
            << QStringList{"IMG_1.CR2", "IMG_2.CRW", "IMG_3.CR2"} << QStringList{}
            << QStringList{} << false << QStringList{"IMG_1.CR2", "IMG_2.CRW", "IMG_3.CR2"}
            << QStringList{"IMG_1.CR2", "IMG_2.CRW", "IMG_3.CR2"};
    // A file asked about may well be answered Yes; a vanished one cannot be converted.
    QTest::newRow("a vanished file is left off the list, one asked about and skipped is on it")
            << QStringList{"gone:IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2", "IMG_4.CR2"}
            << QStringList{"IMG_3.tif"} << QStringList{"No"} << true
            << QStringList{"IMG_2.CR2", "IMG_4.CR2"}
            << QStringList{"IMG_2.CR2", "IMG_3.CR2", "IMG_4.CR2"};
    // The plan is made before the answers are known. No leaves one conversion, but both entries
    // have already been handed over.
    QTest::newRow("a file queued twice is on the list twice, since the second is asked about")
            << QStringList{"IMG_1.CR2", "IMG_1.CR2"} << QStringList{} << QStringList{"No"}
            << false << QStringList{"IMG_1.CR2"} << QStringList{"IMG_1.CR2", "IMG_1.CR2"};
    // Here Yes lets the second file through as well, so the converted and the planned inputs
    // agree.
    QTest::newRow("two files of one output are both on the list and both converted on Yes")
            << QStringList{"IMG_1.CR2", "IMG_1.CRW", "IMG_2.CR2"} << QStringList{}
            << QStringList{"Yes"} << false
            << QStringList{"IMG_1.CR2", "IMG_1.CRW", "IMG_2.CR2"}
            << QStringList{"IMG_1.CR2", "IMG_1.CRW", "IMG_2.CR2"};
}

void TestConversionRun::theRunHandsOverItsListAndKeepsEachFilesCalls()
{
    QFETCH(QStringList, inputs);
    QFETCH(QStringList, existingOutputs);
    QFETCH(QStringList, answers);
    QFETCH(bool, tif);
    QFETCH(QStringList, converted);
    QFETCH(QStringList, planned);
    auto &imaging = fake::RecordingImaging::instance();
    const QString extension = tif ? ".tif" : ".jpg";
    if (tif)
        widget<QRadioButton>("tif_radio")->setChecked(true);
    // Differs from the starting value of 10, so the planned settings must have been read from the
    // slider.
    widget<QSlider>("jpeg_quality_slider")->setValue(7);
    queueInputs(inputs);
    Answers scripted;
    for (const QString &answer : answers)
        scripted << answerNamed(answer);

    // The same run without look-ahead, then with it: the six operations see the same.
    std::vector<std::vector<fake::Call>> callsOfRun;
    for (const bool lookAhead : {false, true}) {
        testsupport::setLookAheadEnabled(lookAhead);
        // Written anew for each pass, since the output folder is emptied at the end of the one
        // before.
        for (const QString &name : existingOutputs)
            QVERIFY(testsupport::writeFile(outDir() + "/" + name, oldOutput));
        int savesWithHandler = 0;
        imaging.afterCall = [&](const fake::Call &call) {
            if (call.op == Op::SaveImage && imaging.waitHandler())
                ++savesWithHandler;
        };
        // The recorder runs on through both passes and already holds the window's own call, so the
        // position marks where this run's calls begin.
        const std::size_t before = imaging.calls().size();
        const std::size_t listsBefore = imaging.plannedLists().size();
        run(scripted);
        // The function refers to a counter that ends with this loop pass, so it must not stay
        // attached.
        imaging.afterCall = nullptr;
        // Copied out, because the recorder goes on growing in the next pass.
        callsOfRun.emplace_back(imaging.calls().begin() + long(before), imaging.calls().end());
        // Outputs left in place would make the second pass ask about every file, and the two call
        // lists could no longer match.
        QVERIFY(QDir(outDir()).removeRecursively() && m_dir.mkpath("out"));

        // Every save waits through the window's event loop, and only during the run.
        QCOMPARE(savesWithHandler, converted.size());
        QVERIFY(!imaging.waitHandler());

        const std::vector<fake::PlannedList> lists(imaging.plannedLists().begin() + long(listsBefore),
                                                   imaging.plannedLists().end());
        // One list per run, then the call that ends its work.
        QCOMPARE(int(lists.size()), lookAhead ? 2 : 0);
        // Without look-ahead no list was handed over, so there is nothing further to check in this
        // pass.
        if (!lookAhead)
            continue;
        // An empty list is the call that ends the work ahead, and it must be the last one.
        QVERIFY(lists.back().entries.empty());
        const fake::PlannedList &list = lists.front();
        // The planned column leaves out vanished files and keeps those that will be asked about.
        // The length is checked before the entries are indexed.
        QCOMPARE(int(list.entries.size()), planned.size());
        QCOMPARE(list.maxJobs, 0u);
        for (int i = 0; i < planned.size(); ++i) {
            const QString input = rawDir() + "/" + QString(planned[i]).remove("gone:");
            // baseName() cuts at the first dot, just as the run does when it names an output.
            const QString output = outDir() + "/" + QFileInfo(input).baseName() + extension;
            QCOMPARE(QString::fromStdWString(list.entries[i].inputPath), QDir::toNativeSeparators(input));
            QCOMPARE(QString::fromStdWString(list.entries[i].outputPath), QDir::toNativeSeparators(output));
            QCOMPARE(int(list.entries[i].targetType), tif ? 7 : 1);
            QCOMPARE(int(list.entries[i].settings.jpegQuality), 7);
        }
    }

    // Each converted file: its input opened, the image made, the output opened, one
    // save, and the three references given back in that order; nothing for the others.
    std::vector<Op> expected;
    for (int i = 0; i < converted.size(); ++i)
        expected.insert(expected.end(), {Op::OpenFileStream, Op::CreateImageRef, Op::OpenFileStream,
                                         Op::SaveImage, Op::Release, Op::Release, Op::Release});
    for (const std::vector<fake::Call> &calls : callsOfRun) {
        std::vector<Op> ops;
        for (const fake::Call &call : calls)
            ops.push_back(call.op);
        // Proves that there are seven calls per converted file, which the index below depends on.
        QVERIFY(ops == expected);
        // Call 7 times i is the input's open for file i: with two files, calls 0 and 7. Skipped
        // and vanished files take no place in this count.
        for (int i = 0; i < converted.size(); ++i)
            QCOMPARE(QString::fromStdWString(calls[std::size_t(7 * i)].path),
                     QDir::toNativeSeparators(rawDir() + "/" + converted[i]));
    }
    // Equal lengths come first, since the loop reads both lists by one index.
    QCOMPARE(callsOfRun[0].size(), callsOfRun[1].size());
    // References are left out of the comparison, because objects need not have the same addresses
    // in two runs.
    for (std::size_t i = 0; i < callsOfRun[0].size(); ++i) {
        QVERIFY(callsOfRun[0][i].path == callsOfRun[1][i].path);
        QCOMPARE(callsOfRun[0][i].disposition, callsOfRun[1][i].disposition);
        QCOMPARE(callsOfRun[0][i].access, callsOfRun[1][i].access);
        QCOMPARE(callsOfRun[0][i].targetType, callsOfRun[1][i].targetType);
        QCOMPARE(callsOfRun[0][i].settings.jpegQuality, callsOfRun[1][i].settings.jpegQuality);
    }
}

void TestConversionRun::abortEndsTheWorkAheadBeforeTheFileUnderWayEnds()
{
    queueInputs({"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"});
    auto &imaging = fake::RecordingImaging::instance();
    int listsWhenAborted = -1;
    imaging.afterCall = [&](const fake::Call &call) {
        // The negative start value makes this act on the first save only.
        if (call.op == Op::SaveImage && listsWhenAborted < 0) {
            pressAbort();
            // Read directly after the press, with the save call not yet returned: the run's own
            // list is one, and the empty list that ends the work is the second.
            listsWhenAborted = int(imaging.plannedLists().size());
        }
    };

    run();

    // The press itself ended the work ahead, while the first file was still being saved.
    QCOMPARE(listsWhenAborted, 2);
    QVERIFY(imaging.plannedLists()[1].entries.empty());
    QCOMPARE(log()->toPlainText(), outDir() + "/IMG_1.jpg created.\n" + endOfRun);
    // One file gives back three references, so no second file was begun.
    QCOMPARE(int(imaging.callsOf(Op::Release).size()), 3);
    QCOMPARE(imaging.liveReferences(), std::size_t(0));
}

void TestConversionRun::closingTheWindowStopsTheRunAndCloses()
{
    queueInputs({"IMG_1.CR2", "IMG_2.CR2", "IMG_3.CR2"});
    auto &imaging = fake::RecordingImaging::instance();
    bool stillShownAfterClose = false;
    imaging.afterCall = [&](const fake::Call &call) {
        // The second of three files is chosen so that there is one file before the close and one
        // after it.
        if (call.op == Op::SaveImage && imaging.callsOf(Op::SaveImage).size() == 2) {
            m_window->close();
            // close() returns while the run is still on the call stack, so the window must put off
            // its closing and remain visible.
            stillShownAfterClose = m_window->isVisible();
        }
    };

    const QList<ShownBox> boxes = run();

    // The file under way is finished and logged, nothing later is touched, and the
    // window goes once the run has ended, without a done box that nobody would read.
    QVERIFY(stillShownAfterClose);
    // The window object outlives its closing, so the log can still be read. The closing text is
    // written even though the done box is left out.
    QCOMPARE(log()->toPlainText(), expand(QStringList{"{out}/IMG_1.jpg created.",
                                                      "{out}/IMG_2.jpg created."}).join('\n')
                     + '\n' + endOfRun);
    QVERIFY(boxes.isEmpty());
    QCOMPARE(int(imaging.callsOf(Op::SaveImage).size()), 2);
    QCOMPARE(imaging.liveReferences(), std::size_t(0));
    // The window may close only after control is back in the event loop, so the check repeats
    // until it is hidden or the time runs out.
    QTRY_VERIFY(!m_window->isVisible());
    QVERIFY(!progressDialog());
}

QTEST_MAIN(TestConversionRun)
#include "tst_conversionrun.moc"
