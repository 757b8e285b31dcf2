// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli as a script or a user runs it: command lines against the result lines,
// the output files and the exit status; JSON lines read back; Ctrl-C in the middle of
// a batch; GNU parallel spreading a batch over several calls.

#include "clifixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

// The unnamed files that process pid has open in folder: outputs being written.
int unnamedFilesIn(qint64 pid, const QString &folder)
{
    // Linux keeps one symbolic link for each open descriptor under /proc/PID/fd. For a file that
    // has no name in any folder, the link's target still starts with the folder it was opened in
    // and ends with " (deleted)", which is what the count goes by.
    int count = 0;
    const QDir descriptors(QString("/proc/%1/fd").arg(pid));
    // Pipes and sockets may come through this filter too. They drop out below, as their targets do
    // not start with the folder.
    for (const QString &fd : descriptors.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        // The folder must be given in its canonical form, since the kernel reports resolved paths.
        // The added slash keeps a neighbour such as "out2" from counting as "out".
        if (target.startsWith(folder + "/") && target.endsWith(" (deleted)"))
            ++count;
    }
    // A process that has ended has no descriptor folder, so the list is empty and the count is 0.
    // Callers must watch the process state themselves.
    return count;
}

// Whether the process has a handler of its own for the signal (SigCgt in its status).
bool catchesSignal(qint64 pid, int signalNumber)
{
    // False also stands for a process that is gone or whose status cannot be read, so a caller
    // that waits for true needs a second way out of its wait.
    QFile status(QString("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The seven characters of "SigCgt:" are cut off and the rest is read as a hexadecimal mask
        // in which bit n - 1 stands for signal n. SIGTERM is 15, so its bit is 14 and a mask of
        // 4000 gives true.
        if (line.startsWith("SigCgt:"))
            return (line.mid(7).trimmed().toULongLong(nullptr, 16) >> (signalNumber - 1)) & 1;
    }
    return false;
}

// The reason without its details. Rows append " (OUTPUT, from INPUT)" and, for plain result lines,
// the full stop; the JSON test compares the same text without the full stop.
const QString clash = QStringLiteral("output: an earlier input of this run has the same output name");
// A file of a few bytes, with the decoder's word for it.
const QString notRaw =
        QStringLiteral("input: not a RAW file this program can read (LibRaw: input/output error)");
// The "damaged" fixture: the first MiB of a CR2.
const QString truncated = QStringLiteral("input: the file is truncated");

// "NAME" must be a complete image of the format; "NAME=old" must still hold the
// earlier output's bytes; "NAME=link" is a link the test made.
void verifyOutputs(const CliFixture &fixture, const QStringList &expected, const QByteArray &format)
{
    // A failed check in this helper returns from the helper alone. The calling test is marked as
    // failed but runs on, so a caller with further steps must ask for the state itself.
    QStringList names;
    for (const QString &entry : expected)
        names << entry.section('=', 0, 0);
    // outputEntries() is sorted, so the expected names are sorted too, and rows may list their
    // outputs in whatever order reads best.
    names.sort();
    // Comparing the whole list, hidden entries included, is what catches leftovers: a temporary
    // file or an output nobody expected fails here before a single image is opened.
    QCOMPARE(fixture.outputEntries(), names);
    for (const QString &entry : expected) {
        // For a link, being listed is the whole check. Its target is a folder outside the output
        // folder and cannot be read as an image.
        if (entry.endsWith("=link"))
            continue;
        const QString file = fixture.path("out/" + entry.section('=', 0, 0));
        // The three bytes "old" must still be there. A file that was emptied, or replaced by a new
        // picture, fails the comparison.
        if (entry.endsWith("=old")) {
            QFile old(file);
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("old"));
            continue;
        }
        QImageReader reader(file);
        QCOMPARE(reader.format(), format);
        // Reading decodes the pixels and not just the header, so a file that has the right format
        // but cannot be decoded is reported with the reader's own error text.
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(file + ": " + reader.errorString()));
        // The longer side is taken, so that an upright picture passes by its height. A thumbnail
        // of a few hundred pixels in place of the full picture fails.
        QVERIFY2(qMax(image.width(), image.height()) > 2000, qPrintable(file));
    }
}

} // namespace

// Runs the built program from outside and judges it by what a caller can see: result lines,
// standard error, exit status and files. Each test makes its own fixture, so no output of one row
// can be skipped or overwritten by the next. Plain calls go through CliFixture::run(); tests that
// need a shell, a terminal or a signal at a certain moment start VELLORAN_CLI through QProcess
// instead. Afterwards most of them hand the output folder to verifyOutputs().
class TestCli : public QObject
{
    Q_OBJECT

private slots:
    void commandLine_data();
    void commandLine();

    void usageError_data();
    void usageError();

    void helpAndVersion_data();
    void helpAndVersion();

    void jsonRecordsReadBack();
    void secondsAreEachFilesOwnWork();
    void progressBarOnlyOnATerminal_data();
    void progressBarOnlyOnATerminal();
    void writeErrorsFail_data();
    void writeErrorsFail();
    void namesThatAreNotUtf8_data();
    void namesThatAreNotUtf8();

    void interruptAbandonsFilesInProgress_data();
    void interruptAbandonsFilesInProgress();

    void closedOutputStopsCleanly();
    void signalIgnoredOnEntryStaysIgnored();
    void killedWhileDevelopingAheadLeavesNothing();

    void tiffDepthAndCompressionReachTheFile_data();
    void tiffDepthAndCompressionReachTheFile();

    void gnuParallelRecipe_data();
    void gnuParallelRecipe();
    void slurmArrayRecipe();
};

// Each row streams its values in the order of the columns below, with the exact types, or QtTest
// stops at the row. {tmp}, {raw} and {out} are filled in by commandLine(), once the fixture
// exists. Rows with relative paths such as raw/D30.CRW count on the program running inside the
// fixture's folder.
void TestCli::commandLine_data()
{
    QTest::addColumn<QStringList>("files");       // relative path=kind, see CliFixture::make
    QTest::addColumn<QByteArray>("list");         // written to {tmp}/list and given as input
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<bool>("anyOrder");
    QTest::addColumn<QStringList>("outputs");
    QTest::addColumn<QByteArray>("format");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("warning");         // a part of standard error; empty: none

    const QStringList one{"raw/D30.CRW=crw"};

    QTest::newRow("a file named on the command line becomes a JPEG named by its base name")
        << one << QByteArray() << QStringList{"-o", "{out}", "raw/D30.CRW"}
        << QStringList{"{out}/D30.jpg created."} << false << QStringList{"D30.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The output folder is given as "out/../out", yet the result line shows the plain {out}: the
    // path is made absolute and its detour removed before it is reported.
    QTest::newRow("the long output option and a relative output folder")
        << one << QByteArray() << QStringList{"--output", "out/../out", "{raw}/D30.CRW"}
        << QStringList{"{out}/D30.jpg created."} << false << QStringList{"D30.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("format tif writes a TIFF")
        << one << QByteArray() << QStringList{"-f", "tif", "-o", "{out}", "{raw}/D30.CRW"}
        << QStringList{"{out}/D30.tif created."} << false << QStringList{"D30.tif"}
        << QByteArray("tiff") << 0 << QString();
    QTest::newRow("format and quality as long options with values attached")
        << one << QByteArray()
        << QStringList{"--format=jpg", "--quality=1", "-o", "{out}", "{raw}/D30.CRW"}
        << QStringList{"{out}/D30.jpg created."} << false << QStringList{"D30.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The lines are compared in input order even with two jobs, so a file that is ready early must
    // still wait for its turn to be announced.
    QTest::newRow("a jobs count is taken")
        << QStringList{"raw/a.CRW=crw", "raw/b.CRW=crw", "raw/c.CRW=crw"} << QByteArray()
        << QStringList{"-j", "2", "-o", "{out}", "{raw}/a.CRW", "{raw}/b.CRW", "{raw}/c.CRW"}
        << QStringList{"{out}/a.jpg created.", "{out}/b.jpg created.", "{out}/c.jpg created."}
        << false << QStringList{"a.jpg", "b.jpg", "c.jpg"} << QByteArray("jpeg") << 0 << QString();
    // Of the eight files here three are to be found. The two hidden paths, the two names with
    // other suffixes and the file behind the link must stay out of the result. The top file is the
    // CRW sample under a .CR2 name, so the suffix selects a file but does not decide how it is
    // decoded.
    QTest::newRow("a folder is searched through its sub-folders in any letter case, without "
                  "hidden entries, other files or links to folders")
        << QStringList{"raw/top.CR2=crw", "raw/a/lower.crw=crw", "raw/a/b/Mixed.Cr2=crw",
                       "raw/.hidden.CRW=crw", "raw/.hiddenfolder/inside.CRW=crw",
                       "raw/a/notes.txt=text", "raw/a/picture.CRW.bak=text",
                       "elsewhere/linked.CRW=crw", "raw/link=link:../elsewhere"}
        << QByteArray() << QStringList{"-o", "{out}", "{raw}"}
        << QStringList{"{out}/top.jpg created.", "{out}/lower.jpg created.",
                       "{out}/Mixed.jpg created."}
        << true << QStringList{"Mixed.jpg", "lower.jpg", "top.jpg"} << QByteArray("jpeg") << 0
        << QString();
    // Being left out is no failure: the status stays 0, standard output says nothing about the
    // file, and the warning goes to standard error.
    QTest::newRow("a file named directly without a RAW suffix is left out with a warning")
        << QStringList{"raw/D30.CRW=crw", "raw/notes.txt=text"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/notes.txt", "{raw}/D30.CRW"}
        << QStringList{"{out}/D30.jpg created."} << false << QStringList{"D30.jpg"}
        << QByteArray("jpeg") << 0 << QString("notes.txt: not a .CR2 or .CRW file, left out");
    QTest::newRow("a missing input is reported, the others are converted, and the status is 1")
        << one << QByteArray() << QStringList{"-o", "{out}", "{raw}/gone.CR2", "{raw}/D30.CRW"}
        << QStringList{"{raw}/gone.CR2 not exists.", "{out}/D30.jpg created."} << false
        << QStringList{"D30.jpg"} << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("a damaged file fails alone, leaves nothing, and the status is 1")
        << QStringList{"raw/a.CRW=crw", "raw/damaged.CR2=damaged", "raw/b.CRW=crw"}
        << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/a.CRW", "{raw}/damaged.CR2", "{raw}/b.CRW"}
        << QStringList{"{out}/a.jpg created.", "{raw}/damaged.CR2 failed: " + truncated + ".",
                       "{out}/b.jpg created."}
        << false << QStringList{"a.jpg", "b.jpg"} << QByteArray("jpeg") << 1 << QString();
    // A skipped file counts as success, so a batch that is run again over finished work ends with
    // status 0.
    QTest::newRow("an existing output is skipped by default")
        << QStringList{"raw/D30.CRW=crw", "out/D30.jpg=old"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/D30.CRW"} << QStringList{"{raw}/D30.CRW skipped."}
        << false << QStringList{"D30.jpg=old"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("skip-existing skips an existing output and converts the rest")
        << QStringList{"raw/D30.CRW=crw", "raw/new.CRW=crw", "out/D30.jpg=old"} << QByteArray()
        << QStringList{"--skip-existing", "-o", "{out}", "{raw}/D30.CRW", "{raw}/new.CRW"}
        << QStringList{"{raw}/D30.CRW skipped.", "{out}/new.jpg created."} << false
        << QStringList{"D30.jpg=old", "new.jpg"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("overwrite replaces an existing output")
        << QStringList{"raw/D30.CRW=crw", "out/D30.jpg=old"} << QByteArray()
        << QStringList{"--overwrite", "-o", "{out}", "{raw}/D30.CRW"}
        << QStringList{"{out}/D30.jpg overwritten."} << false << QStringList{"D30.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The old bytes must survive a failed development. This holds as long as an existing output is
    // replaced after the new one is complete, not emptied at the start.
    QTest::newRow("a damaged file does not cost an existing output, even with overwrite")
        << QStringList{"raw/D30.CR2=damaged", "out/D30.jpg=old"} << QByteArray()
        << QStringList{"--overwrite", "-o", "{out}", "{raw}/D30.CR2"}
        << QStringList{"{raw}/D30.CR2 failed: " + truncated + "."} << false
        << QStringList{"D30.jpg=old"} << QByteArray("jpeg") << 1 << QString();
    // The failure line comes first although its file is second on the command line, because names
    // are compared before the first conversion starts. The input named first keeps the output
    // name.
    QTest::newRow("two inputs of one output name: the second is reported before the run, the "
                  "first converts")
        << QStringList{"raw/IMG_1.CR2=crw", "raw/IMG_1.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}
        << QStringList{"{raw}/IMG_1.CRW failed: " + clash + " ({out}/IMG_1.jpg, from "
                               "{raw}/IMG_1.CR2).",
                       "{out}/IMG_1.jpg created."}
        << false << QStringList{"IMG_1.jpg"} << QByteArray("jpeg") << 1 << QString();
    // Overwrite concerns files from before the run. The earlier output is replaced by the first
    // input, and the second must not then replace that one.
    QTest::newRow("two inputs of one output name: overwrite does not let the second replace it")
        << QStringList{"raw/IMG_1.CR2=crw", "raw/IMG_1.CRW=crw", "out/IMG_1.jpg=old"}
        << QByteArray()
        << QStringList{"--overwrite", "-o", "{out}", "{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}
        << QStringList{"{raw}/IMG_1.CRW failed: " + clash + " ({out}/IMG_1.jpg, from "
                               "{raw}/IMG_1.CR2).",
                       "{out}/IMG_1.jpg overwritten."}
        << false << QStringList{"IMG_1.jpg"} << QByteArray("jpeg") << 1 << QString();
    // With a folder as input, the order of the paths decides who keeps the name: 100CANON sorts
    // before 101CANON, so its picture is converted and the other is reported.
    QTest::newRow("two cards' folders of the same names clash in one folder")
        << QStringList{"raw/100CANON/IMG_1.CRW=crw", "raw/101CANON/IMG_1.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}"}
        << QStringList{"{raw}/101CANON/IMG_1.CRW failed: " + clash + " ({out}/IMG_1.jpg, from "
                               "{raw}/100CANON/IMG_1.CRW).",
                       "{out}/IMG_1.jpg created."}
        << false << QStringList{"IMG_1.jpg"} << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("two cards' folders of the same names, the tree kept: one output each")
        << QStringList{"raw/100CANON/IMG_1.CRW=crw", "raw/101CANON/IMG_1.CRW=crw"} << QByteArray()
        << QStringList{"--keep-tree", "-o", "{out}", "{raw}"}
        << QStringList{"{out}/100CANON/IMG_1.jpg created.", "{out}/101CANON/IMG_1.jpg created."}
        << false << QStringList{"100CANON/IMG_1.jpg", "101CANON/IMG_1.jpg"} << QByteArray("jpeg")
        << 0 << QString();
    // One input is relative and one absolute, but both lie below raw/a, which becomes the base for
    // {dir}. That leaves "c" and "b", and the lines keep the order of the command line.
    QTest::newRow("files named one by one keep the tree below the folder they share")
        << QStringList{"raw/a/b/one.CRW=crw", "raw/a/c/two.CRW=crw"} << QByteArray()
        << QStringList{"--name", "{dir}/{stem}", "-o", "{out}", "raw/a/c/two.CRW",
                       "{raw}/a/b/one.CRW"}
        << QStringList{"{out}/c/two.jpg created.", "{out}/b/one.jpg created."} << false
        << QStringList{"b/one.jpg", "c/two.jpg"} << QByteArray("jpeg") << 0 << QString();
    // Without the root option the shared folder would be raw/a, as in the row above, and the
    // outputs would be b/one.jpg and c/two.jpg. The root raw keeps the "a/" in front.
    QTest::newRow("a root folder makes the tree of every input relative to it")
        << QStringList{"raw/a/b/one.CRW=crw", "raw/a/c/two.CRW=crw"} << QByteArray()
        << QStringList{"--keep-tree", "--root", "{raw}", "-o", "{out}", "{raw}/a/b",
                       "raw/a/c/two.CRW"}
        << QStringList{"{out}/a/b/one.jpg created.", "{out}/a/c/two.jpg created."} << false
        << QStringList{"a/b/one.jpg", "a/c/two.jpg"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("an input outside the root folder fails and nothing is written outside")
        << QStringList{"raw/in.CRW=crw", "elsewhere/out.CRW=crw"} << QByteArray()
        << QStringList{"--keep-tree", "--root", "{raw}", "-o", "{out}", "{raw}/in.CRW",
                       "{tmp}/elsewhere/out.CRW"}
        << QStringList{"{tmp}/elsewhere/out.CRW failed: output: the input lies outside the root "
                       "folder {raw}.",
                       "{out}/in.jpg created."}
        << false << QStringList{"in.jpg"} << QByteArray("jpeg") << 1 << QString();
    // The kept tree asks for out/x/in.jpg, but out/x is a link to ../elsewhere, so writing through
    // it would put the picture outside the output folder. The file keep.txt makes that folder
    // exist; otherwise the link would dangle and the row would test something else.
    QTest::newRow("a link inside the output folder is not followed out of it")
        << QStringList{"raw/x/in.CRW=crw", "elsewhere/keep.txt=text", "out/x=link:../elsewhere"}
        << QByteArray()
        << QStringList{"--keep-tree", "-o", "{out}", "{raw}"}
        << QStringList{"{raw}/x/in.CRW failed: output: the file cannot be written "
                       "({out}/x: a link, not a folder)."}
        << false << QStringList{"x=link"} << QByteArray("jpeg") << 1 << QString();
    // For multi.dot.name.CR2 the stem is "multi.dot.name", the base "multi" and the extension
    // "CR2" as spelled in the input. The output's own suffix is then added to the result.
    QTest::newRow("the stem keeps every dot but the last, the fields make any name")
        << QStringList{"raw/multi.dot.name.CR2=crw"} << QByteArray()
        << QStringList{"--name", "{stem}-{base}-{ext}", "-o", "{out}", "{raw}/multi.dot.name.CR2"}
        << QStringList{"{out}/multi.dot.name-multi-CR2.jpg created."} << false
        << QStringList{"multi.dot.name-multi-CR2.jpg"} << QByteArray("jpeg") << 0 << QString();
    // The leading dot has to go before the base name is cut at the first dot, since ".hidden" cut
    // there would leave an empty name. A hidden file that is named directly is converted, while a
    // folder search passes it by.
    QTest::newRow("a hidden input does not become a hidden output")
        << QStringList{"raw/.hidden.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/.hidden.CRW"}
        << QStringList{"{out}/hidden.jpg created."} << false << QStringList{"hidden.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The input is reported as raw/D30.CRW with one slash, not two, and stays relative as it was
    // given, while the output is absolute.
    QTest::newRow("a folder named with a slash at its end")
        << one << QByteArray() << QStringList{"--json", "-o", "{out}", "raw/"}
        << QStringList{"{\"input\":\"raw/D30.CRW\",\"output\":\"{out}/D30.jpg\",\"status\":"
                       "\"created\",\"reason\":null,\"code\":null,\"seconds\":{seconds}}"}
        << false << QStringList{"D30.jpg"} << QByteArray("jpeg") << 0 << QString();
    // Bytes decide, not the rules of a language: "C" (0x43) comes before "_" (0x5F) and "a"
    // (0x61), and a.CRW before a/z.CRW because "." (0x2E) is smaller than "/" (0x2F). The files
    // are plain text, so that each fails at once and the order is tested without developing a
    // picture.
    QTest::newRow("a folder's files come in the byte order of their paths")
        << QStringList{"raw/b.CRW=text", "raw/a/z.CRW=text", "raw/C.CRW=text", "raw/a.CRW=text",
                       "raw/_.CRW=text"}
        << QByteArray() << QStringList{"-o", "{out}", "{raw}"}
        << QStringList{"{raw}/C.CRW failed: " + notRaw + ".", "{raw}/_.CRW failed: " + notRaw + ".",
                       "{raw}/a.CRW failed: " + notRaw + ".",
                       "{raw}/a/z.CRW failed: " + notRaw + ".",
                       "{raw}/b.CRW failed: " + notRaw + "."}
        << false << QStringList() << QByteArray("jpeg") << 1 << QString();
    // The carriage return belongs to the line end here and must be dropped, or both names would
    // end in "\r" and be reported as missing.
    QTest::newRow("a list with CRLF line ends")
        << QStringList{"raw/a.CRW=crw", "raw/b.CRW=crw"} << QByteArray("raw/a.CRW\r\n{raw}/b.CRW\r\n")
        << QStringList{"--from-file", "{tmp}/list", "-o", "{out}"}
        << QStringList{"{out}/a.jpg created.", "{out}/b.jpg created."} << false
        << QStringList{"a.jpg", "b.jpg"} << QByteArray("jpeg") << 0 << QString();
    // On the command line nothing marks a line end, so the carriage return stays part of the name.
    // It is written as the two characters \r, because a bare one would make a terminal write over
    // the start of the line.
    QTest::newRow("a carriage return inside a name is shown, not hidden")
        << QStringList{"raw/a.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/a.CRW\r"}
        << QStringList{"{raw}/a.CRW\\r not exists."} << false << QStringList()
        << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("the base name ends at the first dot")
        << QStringList{"raw/trip.day2.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/trip.day2.CRW"}
        << QStringList{"{out}/trip.jpg created."} << false << QStringList{"trip.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The empty line in the middle of the list is passed over, and the folder named in it is
    // searched just like one on the command line.
    QTest::newRow("a list names files and folders one a line, with blanks and non-ASCII")
        << QStringList{"raw/with blank.CRW=crw", "raw/Ærø ünïcödé.CRW=crw", "raw/f/in.CRW=crw"}
        << QByteArray("raw/with blank.CRW\n{raw}/Ærø ünïcödé.CRW\n\n{raw}/f\n")
        << QStringList{"--from-file", "{tmp}/list", "-o", "{out}"}
        << QStringList{"{out}/with blank.jpg created.", "{out}/Ærø ünïcödé.jpg created.",
                       "{out}/in.jpg created."}
        << false << QStringList{"in.jpg", "with blank.jpg", "Ærø ünïcödé.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    // The last name has no line break after it and must be read all the same. The list follows the
    // command line's files even though its option stands before them.
    QTest::newRow("a list on standard input, after the files of the command line")
        << QStringList{"raw/a.CRW=crw", "raw/b.CRW=crw"} << QByteArray("{raw}/b.CRW")
        << QStringList{"-o", "{out}", "--from-file", "-", "{raw}/a.CRW"}
        << QStringList{"{out}/a.jpg created.", "{out}/b.jpg created."} << false
        << QStringList{"a.jpg", "b.jpg"} << QByteArray("jpeg") << 0 << QString();
    // The line break in the name is escaped in the result, so that one result stays one line,
    // while the file itself gets the real line break. The NULs are added as characters, since a
    // string literal turned into a QByteArray would end at the first one.
    QTest::newRow("a NUL-separated list keeps a line break inside a name")
        << QStringList{"raw/two\nlines.CRW=crw", "raw/plain.CRW=crw"}
        << QByteArray("{raw}/two\nlines.CRW") + '\0' + QByteArray("{raw}/plain.CRW") + '\0'
        << QStringList{"-0", "--from-file", "-", "-o", "{out}"}
        << QStringList{"{out}/two\\nlines.jpg created.", "{out}/plain.jpg created."} << false
        << QStringList{"plain.jpg", "two\nlines.jpg"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("a damaged XMP sidecar is left out with a warning, the file converted")
        << QStringList{"raw/D30.CRW=crw", "raw/D30.xmp=text"} << QByteArray()
        << QStringList{"-o", "{out}", "raw/D30.CRW"} << QStringList{"{out}/D30.jpg created."}
        << false << QStringList{"D30.jpg"} << QByteArray("jpeg") << 0
        << QString("raw/D30.CRW: an XMP sidecar is damaged and was left out");
    // A list with nothing in it is valid input with status 0. A command line without a list or a
    // file is a usage error with status 2 instead, see usageError_data().
    QTest::newRow("an empty list converts nothing and succeeds")
        << QStringList() << QByteArray() << QStringList{"--from-file", "-", "-o", "{out}"}
        << QStringList() << false << QStringList() << QByteArray("jpeg") << 0 << QString();
}

// Builds the row's files, runs the program once and compares the result lines, the status, the
// warnings and at last the output folder. The row's texts are expanded here, because the fixture's
// folders are not known when the data function runs.
void TestCli::commandLine()
{
    QFETCH(QStringList, files);
    QFETCH(QByteArray, list);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, lines);
    QFETCH(bool, anyOrder);
    QFETCH(QStringList, outputs);
    QFETCH(QByteArray, format);
    QFETCH(int, exitCode);
    QFETCH(QString, warning);

    CliFixture fixture;
    QVERIFY(fixture.isValid());
    for (const QString &file : files) {
        const QString name = file.section('=', 0, 0);
        const QString kind = file.section('=', 1);
        // The target after "link:" is stored as it stands, and a relative one counts from the
        // folder that holds the link: raw/link with ../elsewhere leads to elsewhere beside raw.
        if (kind.startsWith("link:"))
            QVERIFY(QFile::link(kind.mid(5), fixture.path(name)));
        else
            QVERIFY2(fixture.make(name, kind), qPrintable(name));
    }
    // The same bytes go to the file {tmp}/list and to standard input, so a row chooses between the
    // two by its arguments alone. They are kept as bytes because a list may hold NULs.
    const QByteArray input = fixture.expandBytes(list);
    {
        // The inner block closes the file, and with that writes out its buffer, before the program
        // is started and may read it.
        QFile listFile(fixture.path("list"));
        QVERIFY(listFile.open(QIODevice::WriteOnly));
        listFile.write(input);
    }

    const CliFixture::Result result = fixture.run(fixture.expand(arguments), input);
    QVERIFY(!result.crashed);
    QStringList got = result.lines();
    QStringList expected = fixture.expand(lines);
    // A time cannot be foretold: any positive number stands for {seconds}.
    for (int i = 0; i < got.size() && i < expected.size(); ++i) {
        // The pattern is tied to the closing brace at the end of the line and allows exponents
        // such as 1.5e-05. A time of exactly 0 is left as it is and so fails the comparison,
        // because a created file must have taken some time.
        static const QRegularExpression seconds("\"seconds\":[0-9.e-]+}$");
        if (expected[i].endsWith("{seconds}}") && got[i].contains(seconds)
            && !got[i].endsWith("\"seconds\":0}"))
            got[i].replace(seconds, "\"seconds\":{seconds}}");
    }
    // For rows whose order is not promised both lists are sorted. A missing, doubled or extra line
    // still fails.
    if (anyOrder) {
        got.sort();
        expected.sort();
    }
    QCOMPARE(got, expected);
    QCOMPARE(result.exitCode, exitCode);
    // Without an expected warning standard error must be empty, which also proves that no progress
    // bar is drawn when it is not a terminal.
    if (warning.isEmpty())
        QCOMPARE(QString::fromUtf8(result.err), QString());
    else
        QVERIFY2(result.err.contains(warning.toUtf8()), result.err.constData());
    verifyOutputs(fixture, outputs, format);
}

// Rows of command lines that must be refused before any work, with a part of the message each.
// Fields such as {base} are not among the fixture's placeholders and reach the program unchanged.
void TestCli::usageError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("problem");

    QTest::newRow("an unknown option") << QStringList{"--bogus", "-o", "{out}", "{raw}"}
                                       << "Unknown option 'bogus'";
    QTest::newRow("an unknown short option") << QStringList{"-x", "-o", "{out}", "{raw}"}
                                             << "Unknown option 'x'";
    QTest::newRow("no output folder") << QStringList{"{raw}"} << "-o DIR is required";
    QTest::newRow("an output option without its value") << QStringList{"{raw}", "-o"}
                                                        << "Missing value after '-o'";
    QTest::newRow("an output folder that does not exist")
        << QStringList{"-o", "{tmp}/nowhere", "{raw}"} << "{tmp}/nowhere does not exist";
    // The path exists but is a file, and the message is the same as for a missing folder: what is
    // asked for is a folder of that name.
    QTest::newRow("an output folder that is a file")
        << QStringList{"-o", "{raw}/D30.CRW", "{raw}"} << "{raw}/D30.CRW does not exist";
    QTest::newRow("two output folders") << QStringList{"-o", "{out}", "-o", "{raw}", "{raw}"}
                                        << "--output is given more than once";
    QTest::newRow("a quality below 1") << QStringList{"-q", "0", "-o", "{out}", "{raw}"}
                                       << "quality '0' is not a whole number from 1 to 10";
    QTest::newRow("a quality above 10") << QStringList{"-q", "11", "-o", "{out}", "{raw}"}
                                        << "quality '11' is not a whole number from 1 to 10";
    QTest::newRow("a quality that is no number")
        << QStringList{"--quality", "ten", "-o", "{out}", "{raw}"}
        << "quality 'ten' is not a whole number from 1 to 10";
    QTest::newRow("an unknown format") << QStringList{"-f", "png", "-o", "{out}", "{raw}"}
                                       << "unknown format 'png': use jpg or tif";
    QTest::newRow("overwrite together with skip-existing")
        << QStringList{"--overwrite", "--skip-existing", "-o", "{out}", "{raw}"}
        << "--overwrite and --skip-existing exclude each other";
    QTest::newRow("no jobs at all") << QStringList{"-j", "0", "-o", "{out}", "{raw}"}
                                    << "jobs '0' is not a whole number from 1 to 4096";
    QTest::newRow("no input") << QStringList{"-o", "{out}"} << "no input";
    QTest::newRow("a NUL separator without a list") << QStringList{"-0", "-o", "{out}", "{raw}"}
                                                    << "-0 needs a list";
    QTest::newRow("a name template that climbs out of the output folder")
        << QStringList{"--name", "../{base}", "-o", "{out}", "{raw}"}
        << "the name template '../{base}' leads out of the output folder";
    // The template is judged by itself, not by the names it would give. Two steps up after {dir}
    // are refused although a deep enough input folder would still keep the result inside.
    QTest::newRow("a name template that climbs out further down")
        << QStringList{"--name", "{dir}/../../{base}", "-o", "{out}", "{raw}"}
        << "leads out of the output folder";
    QTest::newRow("an absolute name template")
        << QStringList{"--name", "/tmp/{base}", "-o", "{out}", "{raw}"}
        << "the name template '/tmp/{base}' is an absolute path";
    QTest::newRow("a name template with an unknown field")
        << QStringList{"--name", "{date}-{base}", "-o", "{out}", "{raw}"}
        << "the unknown field {date}: use {base}, {stem}, {ext} or {dir}";
    QTest::newRow("a name template with an open brace")
        << QStringList{"--name", "{base", "-o", "{out}", "{raw}"} << "has a { without its }";
    QTest::newRow("a name template that names a folder")
        << QStringList{"--name", "{dir}/", "-o", "{out}", "{raw}"} << "ends with a folder";
    // The attached form is used to give the option an empty value, which is a different error from
    // an option whose value is missing.
    QTest::newRow("an empty name template")
        << QStringList{"--name=", "-o", "{out}", "{raw}"} << "the name template is empty";
    QTest::newRow("a name template and keep-tree together")
        << QStringList{"--name", "{stem}", "--keep-tree", "-o", "{out}", "{raw}"}
        << "--name and --keep-tree exclude each other";
    QTest::newRow("a root folder that does not exist")
        << QStringList{"--root", "{tmp}/nowhere", "-o", "{out}", "{raw}"}
        << "the root folder {tmp}/nowhere does not exist";
    QTest::newRow("a list that cannot be read")
        << QStringList{"--from-file", "{tmp}/nolist", "-o", "{out}"}
        << "cannot read the list {tmp}/nolist";
    QTest::newRow("a TIFF depth other than 8 or 16")
        << QStringList{"-f", "tif", "--depth", "12", "-o", "{out}", "{raw}"}
        << "depth '12' is neither 8 nor 16";
    QTest::newRow("an unknown TIFF compression")
        << QStringList{"-f", "tif", "--compress", "jpeg", "-o", "{out}", "{raw}"}
        << "unknown compression 'jpeg': use none, lzw, deflate or zstd";
    QTest::newRow("a TIFF depth for JPEG output")
        << QStringList{"--depth", "16", "-o", "{out}", "{raw}"}
        << "--depth and --compress are for TIFF output: add -f tif";
    QTest::newRow("a TIFF compression for JPEG output")
        << QStringList{"-f", "jpg", "--compress", "lzw", "-o", "{out}", "{raw}"}
        << "--depth and --compress are for TIFF output: add -f tif";
}

// A refused command line must end with status 2, one line on standard error, nothing on standard
// output and an untouched output folder.
void TestCli::usageError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);

    CliFixture fixture;
    // A real sample is in place, so that a program which went on in spite of the error would leave
    // a picture and be caught by the last check.
    QVERIFY(fixture.make("raw/D30.CRW", "crw"));
    const CliFixture::Result result = fixture.run(fixture.expand(arguments));
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    const QString error = QString::fromUtf8(result.err);
    // One line with the program's name in front, so that a script's log shows who complained. A
    // usage text printed after the error would fail the count of line breaks.
    QVERIFY2(error.startsWith("velloran-cli: ") && error.endsWith('\n') && error.count('\n') == 1,
             qPrintable(error));
    QVERIFY2(error.contains(fixture.expand(problem)), qPrintable(error));
    QCOMPARE(fixture.outputEntries(), QStringList());
}

// The compression numbers are those of the TIFF format: 1 for none, 5 for LZW, 8 for deflate and
// 50000 for Zstandard. The depth is expected three times, once for each colour channel.
void TestCli::tiffDepthAndCompressionReachTheFile_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("bitsPerSample");
    QTest::addColumn<QString>("compression");   // the TIFF tag's value

    QTest::newRow("a TIFF is 8 bits a channel and uncompressed by default")
        << QStringList{} << "8 8 8" << "1";
    QTest::newRow("depth 16") << QStringList{"--depth", "16"} << "16 16 16" << "1";
    QTest::newRow("depth 16 with deflate, the files developed ahead")
        << QStringList{"--depth=16", "--compress=deflate", "-j", "2"} << "16 16 16" << "8";
    QTest::newRow("depth 8 with LZW") << QStringList{"--depth", "8", "--compress", "lzw"}
                                      << "8 8 8" << "5";
    // The name is given in capitals, so this row also shows that the letter case of a compression
    // does not matter.
    QTest::newRow("zstd") << QStringList{"--compress", "ZSTD"} << "8 8 8" << "50000";
}

void TestCli::tiffDepthAndCompressionReachTheFile()
{
    QFETCH(QStringList, options);
    QFETCH(QString, bitsPerSample);
    QFETCH(QString, compression);

    CliFixture fixture;
    // Two files are needed, because the second may be developed ahead of its turn. The TIFF
    // options have to reach that path as well as the direct one.
    QVERIFY(fixture.make("raw/a.CRW", "crw") && fixture.make("raw/b.CRW", "crw"));
    const CliFixture::Result result = fixture.run(
            fixture.expand(QStringList{"-f", "tif", "-o", "{out}"} + options
                           + QStringList{"{raw}/a.CRW", "{raw}/b.CRW"}));
    QCOMPARE(result.exitCode, 0);
    for (const QString name : {"a.tif", "b.tif"}) {
        QProcess exiftool;
        // With -n exiftool prints the stored numbers instead of words, and three times -s leaves
        // bare values, one a line. Naming IFD0 keeps the values of another image in the file, such
        // as a preview, out of the answer.
        exiftool.start("exiftool", {"-n", "-s", "-s", "-s", "-IFD0:BitsPerSample",
                                    "-IFD0:Compression", fixture.path("out/" + name)});
        QVERIFY(exiftool.waitForFinished(60000));
        // The output ends with a line break, so splitting it gives an empty third entry, which
        // mid() cuts off. A missing tag makes the list differ and fails.
        QCOMPARE(QString::fromUtf8(exiftool.readAllStandardOutput()).split('\n').mid(0, 2),
                 (QStringList{bitsPerSample, compression}));
    }
}

void TestCli::helpAndVersion_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("shown");

    // An option added to the program has to be added here by hand. The test looks for these texts
    // in the help and cannot notice one that is absent from this list.
    const QStringList options{"Usage:", "FILE|FOLDER", "--output", "--format", "--quality",
                              "--name", "--keep-tree", "--root", "--overwrite",
                              "--skip-existing", "--jobs", "--json", "--from-file", "--null",
                              "--depth", "--compress", "--version"};
    QTest::newRow("help lists every option") << "--help" << options;
    QTest::newRow("h is help") << "-h" << options;
    QTest::newRow("help-all, which Qt programs know, is help too") << "--help-all" << options;
    QTest::newRow("version names the program and its version")
        << "--version" << QStringList{"velloran-cli 1.2.0.0\n"};
}

// Help and version are answers, not errors: they go to standard output with status 0 and need
// neither an input nor an output folder.
void TestCli::helpAndVersion()
{
    QFETCH(QString, argument);
    QFETCH(QStringList, shown);

    CliFixture fixture;
    const CliFixture::Result result = fixture.run({argument});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    for (const QString &text : shown)
        QVERIFY2(result.out.contains(text.toUtf8()), qPrintable(text));
    // Only what works is advertised.
    QVERIFY2(!result.out.contains("--help-all"), result.out.constData());
}

// One run that meets each status of a record: ignored, failed, created, skipped and missing. Each
// line is parsed by itself and compared field by field with the table below.
void TestCli::jsonRecordsReadBack()
{
    CliFixture fixture;
    // The quotes in the name must be escaped in the record. If they were not, the line would not
    // parse or would give back another name.
    QVERIFY(fixture.make("raw/new \"quoted\".CRW", "crw"));
    QVERIFY(fixture.make("raw/kept.CRW", "crw"));
    QVERIFY(fixture.make("out/kept.jpg", "old"));
    QVERIFY(fixture.make("raw/damaged.CR2", "damaged"));
    QVERIFY(fixture.make("raw/notes.txt", "text"));
    QVERIFY(fixture.make("raw/IMG_1.CR2", "crw"));
    QVERIFY(fixture.make("raw/IMG_1.CRW", "crw"));

    const CliFixture::Result result = fixture.run(fixture.expand(QStringList{
        "--json", "-o", "{out}", "{raw}/new \"quoted\".CRW", "{raw}/kept.CRW", "{raw}/notes.txt",
        "{raw}/damaged.CR2", "{raw}/gone.CRW", "{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}));
    QCOMPARE(result.exitCode, 1);

    // Reason and code are JSON values, not strings, so that null can be told from an empty text.
    // The flag says whether time was spent on the file, which the damaged one shares with the
    // created ones.
    struct Expected {
        QString input, output, status;
        QJsonValue reason, code;
        bool converted;
    };
    // Left out and clashing inputs are known before the run, and come first.
    const QList<Expected> expected{
        {"{raw}/notes.txt", QString(), "ignored", "not a .CR2 or .CRW file", QJsonValue::Null,
         false},
        {"{raw}/IMG_1.CRW", "{out}/IMG_1.jpg", "failed",
         clash + " ({out}/IMG_1.jpg, from {raw}/IMG_1.CR2)", "OutputClash", false},
        {"{raw}/new \"quoted\".CRW", "{out}/new \"quoted\".jpg", "created", QJsonValue::Null,
         QJsonValue::Null, true},
        {"{raw}/kept.CRW", "{out}/kept.jpg", "skipped", "the output file exists",
         QJsonValue::Null, false},
        {"{raw}/damaged.CR2", "{out}/damaged.jpg", "failed", truncated, "InputTruncated", true},
        {"{raw}/gone.CRW", "{out}/gone.jpg", "missing",
         "input: the file is missing or cannot be read", "InputUnreadable", false},
        {"{raw}/IMG_1.CR2", "{out}/IMG_1.jpg", "created", QJsonValue::Null, QJsonValue::Null, true},
    };
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        QVERIFY2(error.error == QJsonParseError::NoError, lines[i].constData());
        const QJsonObject record = document.object();
        // QJsonObject returns its keys sorted, hence the alphabetical list. The comparison demands
        // the same six keys in each record: a field without a value is null, not left out.
        QCOMPARE(record.keys(),
                 QStringList({"code", "input", "output", "reason", "seconds", "status"}));
        QCOMPARE(record["input"].toString(), fixture.expand(expected[i].input));
        // An empty expected output stands for null. An input that was left out has no output name,
        // while a missing or clashing one still tells the name it would have had.
        QCOMPARE(record["output"], expected[i].output.isEmpty()
                         ? QJsonValue()
                         : QJsonValue(fixture.expand(expected[i].output)));
        QCOMPARE(record["status"].toString(), expected[i].status);
        QCOMPARE(record["reason"], expected[i].reason.isString()
                         ? QJsonValue(fixture.expand(expected[i].reason.toString()))
                         : expected[i].reason);
        QCOMPARE(record["code"], expected[i].code);
        QVERIFY(record["seconds"].isDouble());
        // A damaged file has been worked on before it fails, so its time is above 0. Files that
        // were skipped, missing, clashing or left out must report exactly 0.
        if (expected[i].converted)
            QVERIFY2(record["seconds"].toDouble() > 0, lines[i].constData());
        else
            QCOMPARE(record["seconds"].toDouble(), 0.0);
    }
}

// Converts a small file beside a big one and then again alone, and compares the two times that the
// records give for it.
void TestCli::secondsAreEachFilesOwnWork()
{
    CliFixture fixture;
    QVERIFY(fixture.make("raw/big.CR2", "cr2"));
    QVERIFY(fixture.make("raw/small.CRW", "crw"));
    // The second run needs a folder of its own: in "out" the small picture already exists and
    // would be skipped with a time of 0.
    QVERIFY(QDir().mkpath(fixture.path("alone")));
    const auto secondsOf = [](const CliFixture::Result &result, const QString &name) {
        for (const QString &line : result.lines()) {
            const QJsonObject record = QJsonDocument::fromJson(line.toUtf8()).object();
            if (record["input"].toString().endsWith(name))
                return record["seconds"].toDouble();
        }
        // A file without a record gives -1, which no real time can be. Either call returning it
        // makes the last check fail.
        return -1.0;
    };

    // Developed beside the big file, the small one is ready long before its turn: its
    // save only puts it in place. Its time is still the time its development took, not
    // the moment its save needed.
    const CliFixture::Result together =
        fixture.run({"--json", "-j", "2", "-o", "out", "raw/big.CR2", "raw/small.CRW"});
    QCOMPARE(together.exitCode, 0);
    const CliFixture::Result alone = fixture.run({"--json", "-o", "alone", "raw/small.CRW"});
    QCOMPARE(alone.exitCode, 0);
    const double ahead = secondsOf(together, "small.CRW");
    const double byItself = secondsOf(alone, "small.CRW");
    // Timings vary with the load of the machine, so a third is enough: 0.6 s alone asks for more
    // than 0.2 s ahead. Putting a finished file in place takes far less than that share.
    QVERIFY2(byItself > 0 && ahead > byItself / 3,
             qPrintable(QString("%1 s ahead, %2 s by itself").arg(ahead).arg(byItself)));
}

void TestCli::progressBarOnlyOnATerminal_data()
{
    QTest::addColumn<QString>("term");      // empty: TERM not set
    QTest::addColumn<bool>("drawn");

    QTest::newRow("a terminal that moves the cursor shows the bar") << "xterm-256color" << true;
    QTest::newRow("a dumb terminal gets no escapes") << "dumb" << false;
    QTest::newRow("a terminal of no known kind gets no escapes") << "" << false;
}

// Standard output goes to a file in all rows, so what arrives on the terminal comes from standard
// error. Whether the bar is drawn then depends on TERM alone.
void TestCli::progressBarOnlyOnATerminal()
{
    QFETCH(QString, term);
    QFETCH(bool, drawn);

    CliFixture fixture;
    QVERIFY(fixture.make("raw/a.CRW", "crw"));
    QVERIFY(fixture.make("raw/b.CRW", "crw"));

    // script(1) gives the program a terminal for its standard error; the result lines
    // go to a file.
    QProcess terminal;
    QProcessEnvironment environment = CliFixture::environment();
    // The value from the tester's own environment is removed first, and the command line sets or
    // unsets it inside the new terminal. No row can so inherit a terminal type by chance.
    environment.remove("TERM");
    const QString setTerm = term.isEmpty() ? QString("unset TERM;") : "export TERM=" + term + ";";
    terminal.setProcessEnvironment(environment);
    terminal.setWorkingDirectory(fixture.path());
    // -q keeps script's own messages off the screen, -e passes on the exit status of the program,
    // and /dev/null takes the recording. The redirection stands inside the command, so it concerns
    // the program and not script.
    terminal.start("script",
                   {"-q", "-e", "-c",
                    QString("%1 %2 -o out raw/a.CRW raw/b.CRW > lines").arg(setTerm, VELLORAN_CLI),
                    "/dev/null"});
    QVERIFY(terminal.waitForFinished(300000));
    QCOMPARE(terminal.exitCode(), 0);
    const QByteArray screen = terminal.readAllStandardOutput();
    if (drawn) {
        for (const QByteArray &shown : {QByteArray("0/2"), QByteArray("1/2"),
                                        QByteArray("files/s"), QByteArray(" left")})
            QVERIFY2(screen.contains(shown), screen.constData());
        // The bar is taken off the line again at the end.
        QVERIFY2(screen.endsWith("\r\033[K"), screen.right(40).toHex().constData());
    } else {
        // No escape character at all may arrive, and no plain text form of the bar either. The
        // screen is shown in hexadecimal, since escapes would not be visible in the test's log.
        QVERIFY2(!screen.contains('\033') && !screen.contains("0/2"), screen.toHex().constData());
    }

    QFile lines(fixture.path("lines"));
    QVERIFY(lines.open(QIODevice::ReadOnly));
    QCOMPARE(lines.readAll(), fixture.expandBytes("{out}/a.jpg created.\n{out}/b.jpg created.\n"));
}

// Linux fails each write to /dev/full with "No space left on device", which gives a write error
// without filling a disk.
void TestCli::writeErrorsFail_data()
{
    QTest::addColumn<QString>("redirection");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");   // on standard error; empty: none can be seen

    const QStringList convert{"-o", "out", "raw"};
    QTest::newRow("result lines to a full device")
        << ">/dev/full" << convert << "velloran-cli: standard output: No space left on device";
    QTest::newRow("JSON lines to a full device")
        << ">/dev/full" << (QStringList{"--json"} + convert)
        << "velloran-cli: standard output: No space left on device";
    QTest::newRow("the help to a full device")
        << ">/dev/full" << QStringList{"--help"}
        << "velloran-cli: standard output: No space left on device";
    // The full device is standard error itself, so no message about the error can get through, and
    // the status has to tell. notes.txt is there to cause the warning.
    QTest::newRow("a warning to a full device")
        << "2>/dev/full" << QStringList{"-o", "out", "raw", "notes.txt"} << QString();
}

void TestCli::writeErrorsFail()
{
    QFETCH(QString, redirection);
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);

    CliFixture fixture;
    QVERIFY(fixture.make("raw/a.CRW", "crw"));
    QVERIFY(fixture.make("notes.txt", "text"));
    QProcess shell;
    shell.setProcessEnvironment(CliFixture::environment());
    shell.setWorkingDirectory(fixture.path());
    // exec puts the program in the place of the shell, so the status read below is its own. The
    // arguments are joined without quoting, so rows must keep to words without blanks or
    // characters special to the shell.
    shell.start("sh", {"-c", QString("exec %1 %2 %3").arg(VELLORAN_CLI, arguments.join(' '),
                                                          redirection)});
    QVERIFY(shell.waitForFinished(300000));
    QCOMPARE(shell.exitStatus(), QProcess::NormalExit);
    // The status is 1 although the picture itself was converted: a caller that lost the result
    // lines must be able to notice.
    QCOMPARE(shell.exitCode(), 1);
    if (!message.isEmpty()) {
        const QString error = QString::fromUtf8(shell.readAllStandardError());
        QVERIFY2(error.contains(message), qPrintable(error));
    }
    // The conversion itself was not given up.
    if (arguments.contains("raw"))
        verifyOutputs(fixture, {"a.jpg"}, "jpeg");
}

void TestCli::namesThatAreNotUtf8_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArrayList>("outputs");

    // "caf\xe9" in Latin-1, as an old camera card or a Windows share may have it.
    const QString cafe = QString("caf") + QChar(0xDCE9);
    // The byte 0xE9 alone is not valid UTF-8 and is held as the single code unit U+DCE9. It stands
    // in a file's name and in a folder's name, so that both are tested on the folder walk.
    const QStringList files{"raw/" + cafe + ".CRW", "raw/" + cafe + "/IMG_1.CRW"};
    QTest::newRow("a name on the command line")
        << files << QByteArray() << QStringList{"-o", "{out}", "{raw}/" + cafe + ".CRW"}
        << QByteArray("{out}/caf\\xe9.jpg created.\n") << QByteArrayList{"caf\xe9.jpg"};
    QTest::newRow("names found in a folder walk, the tree kept")
        << files << QByteArray() << QStringList{"--keep-tree", "-o", "{out}", "{raw}"}
        << QByteArray("{out}/caf\\xe9.jpg created.\n{out}/caf\\xe9/IMG_1.jpg created.\n")
        << QByteArrayList{"caf\xe9/IMG_1.jpg", "caf\xe9.jpg"};
    // The list holds the raw byte, as find would write it, while the command line rows hold the
    // escaped code unit. Both must lead to the same file.
    QTest::newRow("a name in a list")
        << files << QByteArray("{raw}/caf\xe9.CRW\n")
        << QStringList{"--from-file", "-", "-o", "{out}"}
        << QByteArray("{out}/caf\\xe9.jpg created.\n") << QByteArrayList{"caf\xe9.jpg"};
    QTest::newRow("JSON gives the bytes as surrogate escapes")
        << files << QByteArray() << QStringList{"--json", "-o", "{out}", "{raw}/" + cafe + ".CRW"}
        << QByteArray("{\"input\":\"{raw}/caf\\udce9.CRW\",\"output\":\"{out}/caf\\udce9.jpg\","
                      "\"status\":\"created\"")
        << QByteArrayList{"caf\xe9.jpg"};
}

void TestCli::namesThatAreNotUtf8()
{
    QFETCH(QStringList, files);
    QFETCH(QByteArray, list);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, lines);
    QFETCH(QByteArrayList, outputs);

    CliFixture fixture;
    for (const QString &file : files)
        QVERIFY(fixture.make(file, "crw"));
    const CliFixture::Result result =
        fixture.run(fixture.expand(arguments), fixture.expandBytes(list));
    QCOMPARE(QString::fromUtf8(result.err), QString());
    QCOMPARE(result.exitCode, 0);
    // Only the start is compared, because a JSON record goes on with fields that the row leaves
    // out. For the other rows the text given is the complete output.
    QVERIFY2(result.out.startsWith(fixture.expandBytes(lines)), result.out.constData());
    // The outputs carry the very bytes of the inputs' names.
    for (const QByteArray &output : outputs) {
        QFile file;
        // The file is opened by its bytes through the system call. Going through a QString would
        // leave it to Qt's file name encoding how the odd byte is written, and the test is about
        // that very byte.
        const int descriptor =
            ::open(QFile::encodeName(fixture.path("out/")) + output, O_RDONLY | O_CLOEXEC);
        QVERIFY2(descriptor >= 0, output.constData());
        // From here the QFile owns the descriptor and closes it at the end of the loop's turn. The
        // file has to be opened before the reader, which works on it as a device.
        QVERIFY(file.open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle));
        QImageReader reader(&file);
        QCOMPARE(reader.format(), QByteArray("jpeg"));
        QVERIFY(reader.read().width() > 2000);
    }
}

void TestCli::interruptAbandonsFilesInProgress_data()
{
    QTest::addColumn<bool>("wholeGroup");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("Ctrl-C on a terminal reaches the program and its workers") << true << SIGINT;
    QTest::newRow("SIGINT sent to the program alone") << false << SIGINT;
    QTest::newRow("SIGTERM from a job scheduler") << false << SIGTERM;
}

// Waits for the first result line, sends the signal and checks that the program ends by itself,
// with each finished picture announced and nothing else in the folder.
void TestCli::interruptAbandonsFilesInProgress()
{
    QFETCH(bool, wholeGroup);
    QFETCH(int, signalNumber);

    CliFixture fixture;
    // Enough large files that the run is still busy when the first line has been read. If it could
    // finish before the signal arrives, the check for fewer lines than files would fail.
    const int count = 24;
    for (int i = 0; i < count; ++i)
        QVERIFY(fixture.make(QString("raw/IMG_%1.CR2").arg(i, 2, 10, QChar('0')), "cr2"));

    // setsid gives the program a process group of its own, as a shell gives a job, so
    // that the signal can go to the whole group as the terminal sends it.
    QProcess process;
    process.setProcessEnvironment(CliFixture::environment());
    QStringList arguments{"-o", fixture.path("out"), fixture.path("raw")};
    if (wholeGroup)
        process.start("setsid", QStringList{VELLORAN_CLI} + arguments);
    else
        process.start(VELLORAN_CLI, arguments);
    QVERIFY(process.waitForStarted());
    // Waiting for a line proves that one file is done and the next are under way. The macro runs
    // the event loop between its tries, which lets QProcess take in output, and a program that
    // ended early stops the wait at once.
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine() || process.state() == QProcess::NotRunning,
                             120000);
    const pid_t pid = static_cast<pid_t>(process.processId());
    QVERIFY(pid > 0);
    // A negative number addresses the process group with that leader. setsid runs the program in
    // its own process here, so the number QProcess knows is the program's and the group's at once.
    QCOMPARE(::kill(wholeGroup ? -pid : pid, signalNumber), 0);
    QVERIFY(process.waitForFinished(60000));

    // The program must catch the signal and exit on its own with the status a shell would show:
    // 128 + 2 = 130 for SIGINT, 128 + 15 = 143 for SIGTERM. Death by the signal itself would be a
    // crash exit.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signalNumber);
    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.size() < count, qPrintable(lines.join('\n')));
    // Only finished files, each announced; no temporary file of an abandoned one.
    QStringList announced;
    for (const QString &line : lines) {
        QVERIFY2(line.endsWith(".jpg created."), qPrintable(line));
        // "/.../IMG_00.jpg created." is cut to what follows the last slash and then loses the nine
        // characters of " created.", leaving IMG_00.jpg.
        announced << line.section('/', -1).chopped(QString(" created.").size());
    }
    // The announced names and the folder must match exactly, so a picture put in place without its
    // line fails just as a line without its picture does.
    verifyOutputs(fixture, announced, "jpeg");
    const QString error = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(error.contains("interrupted"), qPrintable(error));
}

void TestCli::closedOutputStopsCleanly()
{
    CliFixture fixture;
    for (int i = 0; i < 24; ++i)
        QVERIFY(fixture.make(QString("raw/IMG_%1.CR2").arg(i), "cr2"));

    // A reader that has what it wants goes away, as head does.
    QProcess shell;
    shell.setProcessEnvironment(CliFixture::environment());
    shell.setWorkingDirectory(fixture.path());
    // PIPESTATUS holds the status of each part of the pipe, and the first entry is the program's.
    // It is a feature of bash, so sh would not do; the status of the whole pipe would be that of
    // head.
    shell.start("bash", {"-c", QString("%1 -o out raw | head -n 1; echo \"${PIPESTATUS[0]}\"")
                                   .arg(VELLORAN_CLI)});
    QVERIFY(shell.waitForFinished(300000));
    const QStringList lines =
        QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    // One line passed on by head and one printed by echo. The second is checked against 128 + 13 =
    // 141, the number for SIGPIPE.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[1], QString::number(128 + SIGPIPE));
    // Finished files stay, complete; nothing of the abandoned ones.
    const QStringList written = fixture.outputEntries();
    QVERIFY2(!written.isEmpty() && written.size() < 24, qPrintable(written.join(' ')));
    // The lines after the first are lost with the reader, so the names come from the folder
    // itself. The check is then that each file found there is a complete picture.
    verifyOutputs(fixture, written, "jpeg");
}

// A program started with SIGINT ignored must leave it so. The signal is sent while the program
// waits for its list, and the whole batch must still be converted.
void TestCli::signalIgnoredOnEntryStaysIgnored()
{
    CliFixture fixture;
    QStringList names;
    QByteArray list;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(fixture.make(QString("raw/%1.CRW").arg(i), "crw"));
        names << QString("%1.jpg").arg(i);
        list += QString("raw/%1.CRW\n").arg(i).toUtf8();
    }
    // What a shell does for a background job, and nohup for SIGHUP. The list comes on
    // standard input and stays open until the signal has been sent, so that the signal
    // finds the program at work, reading its list.
    QProcess process;
    process.setProcessEnvironment(CliFixture::environment());
    process.setWorkingDirectory(fixture.path());
    // An empty trap makes the shell ignore SIGINT, and an ignored signal stays ignored across
    // exec. exec also keeps the process number, so the signal below reaches the program itself.
    process.start("bash", {"-c", QString("trap '' INT; exec %1 -o out --from-file -")
                                         .arg(VELLORAN_CLI)});
    QVERIFY(process.waitForStarted());
    const qint64 pid = process.processId();
    QVERIFY(pid > 0);
    // The program sets up SIGTERM after SIGINT: once it catches SIGTERM, it has decided
    // about SIGINT too.
    const QString program = QFileInfo(VELLORAN_CLI).canonicalFilePath();
    // The link /proc/PID/exe must show the program before its signals are looked at, since until
    // the exec the same number belongs to bash, which may have handlers of its own. If the process
    // ends, the wait ends too and the next check fails at once.
    QTRY_VERIFY_WITH_TIMEOUT(
            (QFileInfo(QString("/proc/%1/exe").arg(pid)).canonicalFilePath() == program
             && catchesSignal(pid, SIGTERM))
                    || process.state() == QProcess::NotRunning,
            60000);
    QCOMPARE(process.state(), QProcess::Running);
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGINT), 0);
    process.write(list);
    // Closing the channel is the end of the list for the program. Without it the program would go
    // on waiting for names, and the test would run into its time limit.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(300000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == 0, process.readAllStandardError().constData());
    verifyOutputs(fixture, names, "jpeg");
}

// Kills the program with a signal it cannot catch, at a moment when unfinished outputs are open,
// so that no clean-up code can help. Unnamed files vanish with their last descriptor, which is
// what keeps the folder free of leftovers.
void TestCli::killedWhileDevelopingAheadLeavesNothing()
{
    CliFixture fixture;
    const int count = 16;
    for (int i = 0; i < count; ++i)
        QVERIFY(fixture.make(QString("raw/IMG_%1.CR2").arg(i), "cr2"));
    // The folder must exist before its canonical path is taken further down, because Qt returns an
    // empty path for something that does not exist.
    QVERIFY(QDir().mkpath(fixture.path("out")));

    QProcess process;
    process.setProcessEnvironment(CliFixture::environment());
    process.start(VELLORAN_CLI, {"-j", "3", "-o", fixture.path("out"), fixture.path("raw")});
    QVERIFY(process.waitForStarted());
    const qint64 pid = process.processId();
    QVERIFY(pid > 0);
    // Killed in the middle of the run, after its first file, while the outputs of files
    // ahead are open.
    const QString out = QFileInfo(fixture.path("out")).canonicalFilePath();
    // Once seen, the moment has come: QTRY asks again after its loop.
    bool seen = false;
    // Two things must come together: a first line is ready to be read, and at least two unnamed
    // files are open in the output folder. If the program ends first, the wait ends as well and
    // the check after it fails.
    QTRY_VERIFY_WITH_TIMEOUT(
            seen = seen || (process.canReadLine() && unnamedFilesIn(pid, out) >= 2)
                    || process.state() == QProcess::NotRunning,
            120000);
    QVERIFY(process.state() != QProcess::NotRunning);
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    QVERIFY(process.waitForFinished(60000));
    // QProcess reports an end by a signal as a crash. A normal exit here would mean that the run
    // had finished before it was hit.
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);

    // The files the run announced, complete, and perhaps one put in place just before
    // the kill, also complete; nothing else, no temporary file in particular.
    QStringList announced;
    for (const QString &line :
         QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QVERIFY2(line.endsWith(" created."), qPrintable(line));
        // sizeof counts the closing NUL of the literal, hence the minus 1, which leaves the nine
        // characters of " created.".
        announced << QFileInfo(line.chopped(int(sizeof " created.") - 1)).fileName();
    }
    QVERIFY2(announced.size() < count, "the run ended before the kill");
    const QStringList entries = fixture.outputEntries();
    for (const QString &name : announced)
        QVERIFY2(entries.contains(name), qPrintable(name));
    // A picture is put in place before its line is written, so the kill can fall between the two.
    // That explains one more file than lines; two more would not fit.
    QVERIFY2(entries.size() <= announced.size() + 1, qPrintable(entries.join(' ')));
    verifyOutputs(fixture, entries, "jpeg");
}

void TestCli::gnuParallelRecipe_data()
{
    QTest::addColumn<QStringList>("inputs");    // below raw/

    QStringList folders;
    // Odd numbers go to a/ and even ones to b/c/. Number 3 becomes "a/card 3 ünï.CRW", so that a
    // blank and letters beyond ASCII pass through find, parallel and the program.
    for (int i = 0; i < 8; ++i) {
        const QString name = QString(i == 3 ? "card %1 ünï" : "IMG_%1").arg(i);
        folders << QString(i % 2 ? "a/" : "b/c/") + name + ".CRW";
    }
    QTest::newRow("files of one card in folders") << folders;
    // Two cards' folders with the same file names: a flat output folder would keep one
    // picture of each pair, whichever call came first.
    QStringList cards;
    // Six numbers, 25 to 30, on two cards give twelve files. The numbers are padded to four
    // digits, as in IMG_0025.CRW.
    for (const char *card : {"100CANON", "101CANON"})
        for (int i = 25; i <= 30; ++i)
            cards << QString("DCIM/%1/IMG_%2.CRW").arg(card).arg(i, 4, 10, QChar('0'));
    QTest::newRow("two cards' worth of the same names") << cards;
}

// Runs the recipe twice, first on fresh files and then with part of the outputs removed, and
// checks the lines, the log of the calls and the pictures after both.
void TestCli::gnuParallelRecipe()
{
    QFETCH(QStringList, inputs);

    const QString parallel = QStandardPaths::findExecutable("parallel");
    QVERIFY2(!parallel.isEmpty(), "GNU parallel is missing (Debian package parallel)");

    CliFixture fixture;
    QStringList names;
    for (const QString &input : inputs) {
        QVERIFY(fixture.make("raw/" + input, "crw"));
        names << input.chopped(4) + ".jpg";
    }
    // This file is not among the expected names. find has to pass over the hidden folder, or an
    // additional line and picture would appear.
    QVERIFY(fixture.make("raw/.hidden/skipped.CRW", "crw"));
    names.sort();

    // The README's recipe, with the local host as the only host: 3 files a call, 3 calls
    // at once, 2 files developed at once in each.
    const QString recipe = QString(
        "find raw -name '.*' -prune -o \\( -iname '*.cr2' -o -iname '*.crw' \\) -print0 |"
        " parallel --will-cite -0 -n 3 --joblog joblog --sshlogin 3/: %1 -j 2 --keep-tree"
        " --root raw -o out").arg(VELLORAN_CLI);
    QProcessEnvironment environment = CliFixture::environment();
    environment.insert("HOME", fixture.path());    // GNU parallel keeps a folder there
    // The lines come back through a pointer because the check macros leave with a plain return,
    // which a function with a result could not compile.
    const auto runRecipe = [&](QStringList *lines) {
        QProcess shell;
        shell.setProcessEnvironment(environment);
        shell.setWorkingDirectory(fixture.path());
        shell.start("bash", {"-c", recipe});
        QVERIFY(shell.waitForFinished(300000));
        const QString error = QString::fromUtf8(shell.readAllStandardError());
        QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0,
                 qPrintable(error));
        *lines = QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        // Three calls run side by side and finish in no fixed order, so the lines can only be
        // compared sorted.
        lines->sort();
        // Every call of velloran-cli ended well.
        QFile joblog(fixture.path("joblog"));
        QVERIFY(joblog.open(QIODevice::ReadOnly));
        const QList<QByteArray> jobs = joblog.readAll().trimmed().split('\n');
        // One heading line and one line a call, with three files a call rounded up: 8 files give
        // (8 + 2) / 3 = 3 calls and 4 lines, 12 files give 4 calls and 5 lines.
        QCOMPARE(jobs.size(), 1 + (inputs.size() + 2) / 3);
        // The first line holds the column headings and is left out. The columns are separated by
        // tabs, and index 6 is the seventh of them.
        for (const QByteArray &job : jobs.mid(1))
            QCOMPARE(job.split('\t').value(6), QByteArray("0"));   // Exitval
    };

    QStringList lines;
    runRecipe(&lines);
    // A failed check inside the lambda ends the lambda alone. Without this question the test would
    // go on with lines that were not filled in.
    if (QTest::currentTestFailed())
        return;
    QStringList expected;
    for (const QString &name : names)
        expected << fixture.path("out/" + name) + " created.";
    expected.sort();
    QCOMPARE(lines, expected);
    verifyOutputs(fixture, names, "jpeg");

    // Resumed after some outputs were lost: those are converted, the others skipped.
    QStringList resumed;
    // The outputs at index 1, 4, 7 and so on are removed: three of 8 files, or four of 12. Removed
    // and kept ones alternate through the sorted list, so a call may well meet both kinds.
    for (int i = 0; i < names.size(); ++i) {
        const QString output = fixture.path("out/" + names[i]);
        if (i % 3 == 1) {
            QVERIFY(QFile::remove(output));
            resumed << output + " created.";
        } else {
            // A skipped file is reported by its input, relative as find wrote it, while a created
            // one is reported by its absolute output path.
            resumed << "raw/" + names[i].chopped(4) + ".CRW skipped.";
        }
    }
    resumed.sort();
    runRecipe(&lines);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(lines, resumed);
    verifyOutputs(fixture, names, "jpeg");
}

void TestCli::slurmArrayRecipe()
{
    CliFixture fixture;
    QStringList names;
    QByteArray list;
    // Two cards, the same names on both.
    for (int i = 0; i < 7; ++i) {
        // The card alternates with i and the number goes up with every second file: 0 gives
        // 100CANON/IMG_0, 1 gives 101CANON/IMG_0, 6 gives 100CANON/IMG_3. Lines next to each other
        // in the list so share a name and go to different tasks.
        const QString name = QString("%1CANON/IMG_%2").arg(100 + i % 2).arg(i / 2);
        QVERIFY(fixture.make("raw/" + name + ".CRW", "crw"));
        list += "raw/" + name.toUtf8() + ".CRW\n";
        names << name + ".jpg";
    }
    {
        QFile archiveList(fixture.path("archive.list"));
        QVERIFY(archiveList.open(QIODevice::WriteOnly));
        archiveList.write(list);
    }

    // The README's array script, task by task, as Slurm would start it: together the
    // tasks convert every file once; a task started again finds its files done.
    const QString task = QString(
        "awk -v n=\"$SLURM_ARRAY_TASK_COUNT\" -v i=\"$SLURM_ARRAY_TASK_ID\" '(NR - 1) % n == i' archive.list |"
        " %1 --json -j \"$SLURM_CPUS_PER_TASK\" --keep-tree --root raw -o out --from-file -")
        .arg(VELLORAN_CLI);
    const int tasks = 3;
    QStringList converted;
    for (int round = 0; round < 2; ++round) {
        for (int id = 0; id < tasks; ++id) {
            QProcess shell;
            QProcessEnvironment environment = CliFixture::environment();
            environment.insert("SLURM_ARRAY_TASK_COUNT", QString::number(tasks));
            environment.insert("SLURM_ARRAY_TASK_ID", QString::number(id));
            environment.insert("SLURM_CPUS_PER_TASK", "2");
            shell.setProcessEnvironment(environment);
            shell.setWorkingDirectory(fixture.path());
            shell.start("bash", {"-c", task});
            QVERIFY(shell.waitForFinished(300000));
            QCOMPARE(shell.exitCode(), 0);
            const QList<QByteArray> lines = shell.readAllStandardOutput().trimmed().split('\n');
            // Seven files among three tasks leave one over, which goes to task 0: it reports 3
            // lines and the other two report 2 each.
            QCOMPARE(lines.size(), id < 7 % tasks ? 7 / tasks + 1 : 7 / tasks);
            for (const QByteArray &line : lines) {
                const QJsonObject record = QJsonDocument::fromJson(line).object();
                // The first round must create each file and the second must skip each one with
                // status 0, so starting a finished task again costs nothing.
                QCOMPARE(record["status"].toString(), round == 0 ? "created" : "skipped");
                if (round == 0)
                    converted << record["output"].toString().mid(fixture.path("out/").size());
            }
        }
    }
    converted.sort();
    names.sort();
    // Both lists are sorted and compared as a whole. A file converted by two tasks would appear
    // twice and one left out by all would be missing, so equality proves that the tasks share the
    // list without overlap or gap.
    QCOMPARE(converted, names);
    verifyOutputs(fixture, names, "jpeg");
}

// A main function with a plain core application, so the tests need no display. Decoding pictures
// with QImageReader works without one.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
