// SPDX-License-Identifier: GPL-3.0-or-later
// velloran-cli as a script or a user runs it: command lines against the result lines,
// the output files and the exit status; JSON lines read back; Ctrl-C in the middle of
// a batch; GNU parallel spreading a batch over several calls.

#include "clifixture.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

namespace {

// The unnamed files that process pid has open in folder: outputs being written.
int unnamedFilesIn(qint64 pid, const QString &folder)
{
    int count = 0;
    const QDir descriptors(QString("/proc/%1/fd").arg(pid));
    for (const QString &fd : descriptors.entryList(QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(descriptors.filePath(fd));
        if (target.startsWith(folder + "/") && target.endsWith(" (deleted)"))
            ++count;
    }
    return count;
}

const QString clash = QStringLiteral("output: this run has already written a file of that name");
// The "damaged" fixture: the first MiB of a CR2.
const QString truncated = QStringLiteral("input: the file is truncated");

// "NAME" must be a complete image of the format; "NAME=old" must still hold the
// earlier output's bytes.
void verifyOutputs(const CliFixture &fixture, const QStringList &expected, const QByteArray &format)
{
    QStringList names;
    for (const QString &entry : expected)
        names << entry.section('=', 0, 0);
    names.sort();
    QCOMPARE(fixture.outputEntries(), names);
    for (const QString &entry : expected) {
        const QString file = fixture.path("out/" + entry.section('=', 0, 0));
        if (entry.endsWith("=old")) {
            QFile old(file);
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("old"));
            continue;
        }
        QImageReader reader(file);
        QCOMPARE(reader.format(), format);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(file + ": " + reader.errorString()));
        QVERIFY2(qMax(image.width(), image.height()) > 2000, qPrintable(file));
    }
}

} // namespace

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
    void progressBarOnlyOnATerminal();

    void interruptAbandonsFilesInProgress_data();
    void interruptAbandonsFilesInProgress();

    void closedOutputStopsCleanly();
    void signalIgnoredOnEntryStaysIgnored();
    void killedWhileDevelopingAheadLeavesNothing();

    void tiffDepthAndCompressionReachTheFile_data();
    void tiffDepthAndCompressionReachTheFile();

    void gnuParallelRecipe();
    void slurmArrayRecipe();
};

void TestCli::commandLine_data()
{
    QTest::addColumn<QStringList>("files");       // relative path=kind, see CliFixture::make
    QTest::addColumn<QByteArray>("list");         // written to {dir}/list and given as input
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
    QTest::newRow("a jobs count is taken")
        << QStringList{"raw/a.CRW=crw", "raw/b.CRW=crw", "raw/c.CRW=crw"} << QByteArray()
        << QStringList{"-j", "2", "-o", "{out}", "{raw}/a.CRW", "{raw}/b.CRW", "{raw}/c.CRW"}
        << QStringList{"{out}/a.jpg created.", "{out}/b.jpg created.", "{out}/c.jpg created."}
        << false << QStringList{"a.jpg", "b.jpg", "c.jpg"} << QByteArray("jpeg") << 0 << QString();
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
    QTest::newRow("a damaged file does not cost an existing output, even with overwrite")
        << QStringList{"raw/D30.CR2=damaged", "out/D30.jpg=old"} << QByteArray()
        << QStringList{"--overwrite", "-o", "{out}", "{raw}/D30.CR2"}
        << QStringList{"{raw}/D30.CR2 failed: " + truncated + "."} << false
        << QStringList{"D30.jpg=old"} << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("two inputs of one base name: the second fails on the first's output")
        << QStringList{"raw/IMG_1.CR2=crw", "raw/IMG_1.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}
        << QStringList{"{out}/IMG_1.jpg created.",
                       "{raw}/IMG_1.CRW failed: " + clash + " ({out}/IMG_1.jpg, from "
                               "{raw}/IMG_1.CR2)."}
        << false << QStringList{"IMG_1.jpg"} << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("two inputs of one base name: overwrite does not replace the first's output")
        << QStringList{"raw/IMG_1.CR2=crw", "raw/IMG_1.CRW=crw", "out/IMG_1.jpg=old"}
        << QByteArray()
        << QStringList{"--overwrite", "-o", "{out}", "{raw}/IMG_1.CR2", "{raw}/IMG_1.CRW"}
        << QStringList{"{out}/IMG_1.jpg overwritten.",
                       "{raw}/IMG_1.CRW failed: " + clash + " ({out}/IMG_1.jpg, from "
                               "{raw}/IMG_1.CR2)."}
        << false << QStringList{"IMG_1.jpg"} << QByteArray("jpeg") << 1 << QString();
    QTest::newRow("the base name ends at the first dot")
        << QStringList{"raw/trip.day2.CRW=crw"} << QByteArray()
        << QStringList{"-o", "{out}", "{raw}/trip.day2.CRW"}
        << QStringList{"{out}/trip.jpg created."} << false << QStringList{"trip.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("a list names files and folders one a line, with blanks and non-ASCII")
        << QStringList{"raw/with blank.CRW=crw", "raw/Ærø ünïcödé.CRW=crw", "raw/f/in.CRW=crw"}
        << QByteArray("raw/with blank.CRW\n{raw}/Ærø ünïcödé.CRW\n\n{raw}/f\n")
        << QStringList{"--from-file", "{dir}/list", "-o", "{out}"}
        << QStringList{"{out}/with blank.jpg created.", "{out}/Ærø ünïcödé.jpg created.",
                       "{out}/in.jpg created."}
        << false << QStringList{"in.jpg", "with blank.jpg", "Ærø ünïcödé.jpg"}
        << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("a list on standard input, after the files of the command line")
        << QStringList{"raw/a.CRW=crw", "raw/b.CRW=crw"} << QByteArray("{raw}/b.CRW")
        << QStringList{"-o", "{out}", "--from-file", "-", "{raw}/a.CRW"}
        << QStringList{"{out}/a.jpg created.", "{out}/b.jpg created."} << false
        << QStringList{"a.jpg", "b.jpg"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("a NUL-separated list keeps a line break inside a name")
        << QStringList{"raw/two\nlines.CRW=crw", "raw/plain.CRW=crw"}
        << QByteArray("{raw}/two\nlines.CRW") + '\0' + QByteArray("{raw}/plain.CRW") + '\0'
        << QStringList{"-0", "--from-file", "-", "-o", "{out}"}
        << QStringList{"{out}/two", "lines.jpg created.", "{out}/plain.jpg created."} << false
        << QStringList{"plain.jpg", "two\nlines.jpg"} << QByteArray("jpeg") << 0 << QString();
    QTest::newRow("a damaged XMP sidecar is left out with a warning, the file converted")
        << QStringList{"raw/D30.CRW=crw", "raw/D30.xmp=text"} << QByteArray()
        << QStringList{"-o", "{out}", "raw/D30.CRW"} << QStringList{"{out}/D30.jpg created."}
        << false << QStringList{"D30.jpg"} << QByteArray("jpeg") << 0
        << QString("raw/D30.CRW: an XMP sidecar is damaged and was left out");
    QTest::newRow("an empty list converts nothing and succeeds")
        << QStringList() << QByteArray() << QStringList{"--from-file", "-", "-o", "{out}"}
        << QStringList() << false << QStringList() << QByteArray("jpeg") << 0 << QString();
}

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
        if (kind.startsWith("link:"))
            QVERIFY(QFile::link(kind.mid(5), fixture.path(name)));
        else
            QVERIFY2(fixture.make(name, kind), qPrintable(name));
    }
    const QByteArray input = fixture.expandBytes(list);
    {
        QFile listFile(fixture.path("list"));
        QVERIFY(listFile.open(QIODevice::WriteOnly));
        listFile.write(input);
    }

    const CliFixture::Result result = fixture.run(fixture.expand(arguments), input);
    QVERIFY(!result.crashed);
    QStringList got = result.lines();
    QStringList expected = fixture.expand(lines);
    if (anyOrder) {
        got.sort();
        expected.sort();
    }
    QCOMPARE(got, expected);
    QCOMPARE(result.exitCode, exitCode);
    if (warning.isEmpty())
        QCOMPARE(QString::fromUtf8(result.err), QString());
    else
        QVERIFY2(result.err.contains(warning.toUtf8()), result.err.constData());
    verifyOutputs(fixture, outputs, format);
}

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
        << QStringList{"-o", "{dir}/nowhere", "{raw}"} << "{dir}/nowhere does not exist";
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
    QTest::newRow("a list that cannot be read")
        << QStringList{"--from-file", "{dir}/nolist", "-o", "{out}"}
        << "cannot read the list {dir}/nolist";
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

void TestCli::usageError()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, problem);

    CliFixture fixture;
    QVERIFY(fixture.make("raw/D30.CRW", "crw"));
    const CliFixture::Result result = fixture.run(fixture.expand(arguments));
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    const QString error = QString::fromUtf8(result.err);
    QVERIFY2(error.startsWith("velloran-cli: ") && error.endsWith('\n') && error.count('\n') == 1,
             qPrintable(error));
    QVERIFY2(error.contains(fixture.expand(problem)), qPrintable(error));
    QCOMPARE(fixture.outputEntries(), QStringList());
}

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
    QTest::newRow("zstd") << QStringList{"--compress", "ZSTD"} << "8 8 8" << "50000";
}

void TestCli::tiffDepthAndCompressionReachTheFile()
{
    QFETCH(QStringList, options);
    QFETCH(QString, bitsPerSample);
    QFETCH(QString, compression);

    CliFixture fixture;
    QVERIFY(fixture.make("raw/a.CRW", "crw") && fixture.make("raw/b.CRW", "crw"));
    const CliFixture::Result result = fixture.run(
            fixture.expand(QStringList{"-f", "tif", "-o", "{out}"} + options
                           + QStringList{"{raw}/a.CRW", "{raw}/b.CRW"}));
    QCOMPARE(result.exitCode, 0);
    for (const QString name : {"a.tif", "b.tif"}) {
        QProcess exiftool;
        exiftool.start("exiftool", {"-n", "-s", "-s", "-s", "-IFD0:BitsPerSample",
                                    "-IFD0:Compression", fixture.path("out/" + name)});
        QVERIFY(exiftool.waitForFinished(60000));
        QCOMPARE(QString::fromUtf8(exiftool.readAllStandardOutput()).split('\n').mid(0, 2),
                 (QStringList{bitsPerSample, compression}));
    }
}

void TestCli::helpAndVersion_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("shown");

    const QStringList options{"Usage:", "FILE|FOLDER", "--output", "--format", "--quality",
                              "--overwrite", "--skip-existing", "--jobs", "--json",
                              "--from-file", "--null", "--depth", "--compress", "--version"};
    QTest::newRow("help lists every option") << "--help" << options;
    QTest::newRow("h is help") << "-h" << options;
    QTest::newRow("version names the program and its version")
        << "--version" << QStringList{"velloran-cli 1.2.0.0\n"};
}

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
}

void TestCli::jsonRecordsReadBack()
{
    CliFixture fixture;
    QVERIFY(fixture.make("raw/new \"quoted\".CRW", "crw"));
    QVERIFY(fixture.make("raw/kept.CRW", "crw"));
    QVERIFY(fixture.make("out/kept.jpg", "old"));
    QVERIFY(fixture.make("raw/damaged.CR2", "damaged"));

    const QStringList inputs = fixture.expand(QStringList{
        "{raw}/new \"quoted\".CRW", "{raw}/kept.CRW", "{raw}/damaged.CR2", "{raw}/gone.CRW"});
    const CliFixture::Result result =
        fixture.run(QStringList{"--json", "-o", fixture.path("out")} + inputs);
    QCOMPARE(result.exitCode, 1);

    struct Expected {
        QString output, status;
        QJsonValue reason;
        bool converted;
    };
    const QList<Expected> expected{
        {"{out}/new \"quoted\".jpg", "created", QJsonValue::Null, true},
        {"{out}/kept.jpg", "skipped", "the output file exists", false},
        {"{out}/damaged.jpg", "failed", truncated, true},
        {"{out}/gone.jpg", "missing", "input: the file is missing or cannot be read", false},
    };
    const QList<QByteArray> lines = result.out.trimmed().split('\n');
    QCOMPARE(lines.size(), expected.size());
    for (int i = 0; i < lines.size(); ++i) {
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(lines[i], &error);
        QVERIFY2(error.error == QJsonParseError::NoError, lines[i].constData());
        const QJsonObject record = document.object();
        QCOMPARE(record.keys(), QStringList({"input", "output", "reason", "seconds", "status"}));
        QCOMPARE(record["input"].toString(), inputs[i]);
        QCOMPARE(record["output"].toString(), fixture.expand(expected[i].output));
        QCOMPARE(record["status"].toString(), expected[i].status);
        QCOMPARE(record["reason"], expected[i].reason);
        QVERIFY(record["seconds"].isDouble());
        if (expected[i].converted)
            QVERIFY2(record["seconds"].toDouble() > 0, lines[i].constData());
        else
            QCOMPARE(record["seconds"].toDouble(), 0.0);
    }
}

void TestCli::progressBarOnlyOnATerminal()
{
    CliFixture fixture;
    QVERIFY(fixture.make("raw/a.CRW", "crw"));
    QVERIFY(fixture.make("raw/b.CRW", "crw"));

    // script(1) gives the program a terminal for its standard error; the result lines
    // go to a file.
    QProcess terminal;
    terminal.setProcessEnvironment(CliFixture::environment());
    terminal.setWorkingDirectory(fixture.path());
    terminal.start("script", {"-q", "-e", "-c",
                              QString("%1 -o out raw/a.CRW raw/b.CRW > lines").arg(VELLORAN_CLI),
                              "/dev/null"});
    QVERIFY(terminal.waitForFinished(300000));
    QCOMPARE(terminal.exitCode(), 0);
    const QByteArray screen = terminal.readAllStandardOutput();
    for (const QByteArray &shown : {QByteArray("0/2"), QByteArray("1/2"), QByteArray("files/s"),
                                    QByteArray(" left")})
        QVERIFY2(screen.contains(shown), screen.constData());
    // The bar is taken off the line again at the end.
    QVERIFY2(screen.endsWith("\r\033[K"), screen.right(40).toHex().constData());

    QFile lines(fixture.path("lines"));
    QVERIFY(lines.open(QIODevice::ReadOnly));
    QCOMPARE(lines.readAll(), fixture.expandBytes("{out}/a.jpg created.\n{out}/b.jpg created.\n"));
}

void TestCli::interruptAbandonsFilesInProgress_data()
{
    QTest::addColumn<bool>("wholeGroup");
    QTest::addColumn<int>("signalNumber");

    QTest::newRow("Ctrl-C on a terminal reaches the program and its workers") << true << SIGINT;
    QTest::newRow("SIGINT sent to the program alone") << false << SIGINT;
    QTest::newRow("SIGTERM from a job scheduler") << false << SIGTERM;
}

void TestCli::interruptAbandonsFilesInProgress()
{
    QFETCH(bool, wholeGroup);
    QFETCH(int, signalNumber);

    CliFixture fixture;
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
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine() || process.state() == QProcess::NotRunning,
                             120000);
    const pid_t pid = static_cast<pid_t>(process.processId());
    QVERIFY(pid > 0);
    QCOMPARE(::kill(wholeGroup ? -pid : pid, signalNumber), 0);
    QVERIFY(process.waitForFinished(60000));

    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 128 + signalNumber);
    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QVERIFY2(!lines.isEmpty() && lines.size() < count, qPrintable(lines.join('\n')));
    // Only finished files, each announced; no temporary file of an abandoned one.
    QStringList announced;
    for (const QString &line : lines) {
        QVERIFY2(line.endsWith(".jpg created."), qPrintable(line));
        announced << line.section('/', -1).chopped(QString(" created.").size());
    }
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
    shell.start("bash", {"-c", QString("%1 -o out raw | head -n 1; echo \"${PIPESTATUS[0]}\"")
                                   .arg(VELLORAN_CLI)});
    QVERIFY(shell.waitForFinished(300000));
    const QStringList lines =
        QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[1], QString::number(128 + SIGPIPE));
    // Finished files stay, complete; nothing of the abandoned ones.
    const QStringList written = fixture.outputEntries();
    QVERIFY2(!written.isEmpty() && written.size() < 24, qPrintable(written.join(' ')));
    verifyOutputs(fixture, written, "jpeg");
}

void TestCli::signalIgnoredOnEntryStaysIgnored()
{
    CliFixture fixture;
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        QVERIFY(fixture.make(QString("raw/%1.CRW").arg(i), "crw"));
        names << QString("%1.jpg").arg(i);
    }
    // What a shell does for a background job, and nohup for SIGHUP.
    QProcess process;
    process.setProcessEnvironment(CliFixture::environment());
    process.setWorkingDirectory(fixture.path());
    process.start("bash", {"-c", QString("trap '' INT; exec %1 -o out raw").arg(VELLORAN_CLI)});
    QVERIFY(process.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(process.canReadLine() || process.state() == QProcess::NotRunning,
                             120000);
    // A run that has ended already has no pid any more, and kill(0) would reach the
    // test's own process group.
    const pid_t pid = static_cast<pid_t>(process.processId());
    if (pid > 0)
        ::kill(pid, SIGINT);
    if (process.state() != QProcess::NotRunning)
        QVERIFY(process.waitForFinished(300000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    verifyOutputs(fixture, names, "jpeg");
}

void TestCli::killedWhileDevelopingAheadLeavesNothing()
{
    CliFixture fixture;
    const int count = 16;
    for (int i = 0; i < count; ++i)
        QVERIFY(fixture.make(QString("raw/IMG_%1.CR2").arg(i), "cr2"));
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
    QTRY_VERIFY_WITH_TIMEOUT(
            seen = seen || (process.canReadLine() && unnamedFilesIn(pid, out) >= 2)
                    || process.state() == QProcess::NotRunning,
            120000);
    QVERIFY(process.state() != QProcess::NotRunning);
    QCOMPARE(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::CrashExit);

    // The files the run announced, complete, and perhaps one put in place just before
    // the kill, also complete; nothing else, no temporary file in particular.
    QStringList announced;
    for (const QString &line :
         QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        QVERIFY2(line.endsWith(" created."), qPrintable(line));
        announced << QFileInfo(line.chopped(int(sizeof " created.") - 1)).fileName();
    }
    QVERIFY2(announced.size() < count, "the run ended before the kill");
    const QStringList entries = fixture.outputEntries();
    for (const QString &name : announced)
        QVERIFY2(entries.contains(name), qPrintable(name));
    QVERIFY2(entries.size() <= announced.size() + 1, qPrintable(entries.join(' ')));
    verifyOutputs(fixture, entries, "jpeg");
}

void TestCli::gnuParallelRecipe()
{
    const QString parallel = QStandardPaths::findExecutable("parallel");
    QVERIFY2(!parallel.isEmpty(), "GNU parallel is missing (Debian package parallel)");

    CliFixture fixture;
    QStringList names;
    for (int i = 0; i < 8; ++i) {
        const QString name = QString(i == 3 ? "card %1 ünï" : "IMG_%1").arg(i);
        QVERIFY(fixture.make("raw/" + QString(i % 2 ? "a/" : "b/c/") + name + ".CRW", "crw"));
        names << name + ".jpg";
    }
    QVERIFY(fixture.make("raw/.hidden/skipped.CRW", "crw"));
    names.sort();

    // The README's recipe, with the local host as the only host: 3 files a call, 3 calls
    // at once, 2 files developed at once in each.
    const QString recipe = QString(
        "find raw -name '.*' -prune -o \\( -iname '*.cr2' -o -iname '*.crw' \\) -print0 |"
        " parallel --will-cite -0 -n 3 --joblog joblog --sshlogin 3/: %1 -j 2 -o out");
    QProcess shell;
    QProcessEnvironment environment = CliFixture::environment();
    environment.insert("HOME", fixture.path());    // GNU parallel keeps a folder there
    shell.setProcessEnvironment(environment);
    shell.setWorkingDirectory(fixture.path());
    shell.start("bash", {"-c", recipe.arg(VELLORAN_CLI)});
    QVERIFY(shell.waitForFinished(300000));
    const QString error = QString::fromUtf8(shell.readAllStandardError());
    QVERIFY2(shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0,
             qPrintable(error));

    QStringList lines =
        QString::fromUtf8(shell.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QStringList expected;
    for (const QString &name : names)
        expected << fixture.path("out/" + name) + " created.";
    lines.sort();
    expected.sort();
    QCOMPARE(lines, expected);
    verifyOutputs(fixture, names, "jpeg");

    // Three calls of velloran-cli, each ending well.
    QFile joblog(fixture.path("joblog"));
    QVERIFY(joblog.open(QIODevice::ReadOnly));
    const QList<QByteArray> jobs = joblog.readAll().trimmed().split('\n');
    QCOMPARE(jobs.size(), 1 + 3);
    for (const QByteArray &job : jobs.mid(1))
        QCOMPARE(job.split('\t').value(6), QByteArray("0"));   // Exitval
}

void TestCli::slurmArrayRecipe()
{
    CliFixture fixture;
    QStringList names;
    QByteArray list;
    for (int i = 0; i < 7; ++i) {
        const QString name = QString("raw/IMG_%1.CRW").arg(i);
        QVERIFY(fixture.make(name, "crw"));
        list += name.toUtf8() + '\n';
        names << QString("IMG_%1.jpg").arg(i);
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
        " %1 --json -j \"$SLURM_CPUS_PER_TASK\" -o out --from-file -")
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
            QCOMPARE(lines.size(), id < 7 % tasks ? 7 / tasks + 1 : 7 / tasks);
            for (const QByteArray &line : lines) {
                const QJsonObject record = QJsonDocument::fromJson(line).object();
                QCOMPARE(record["status"].toString(), round == 0 ? "created" : "skipped");
                if (round == 0)
                    converted << record["output"].toString().section('/', -1);
            }
        }
    }
    converted.sort();
    QCOMPARE(converted, names);
    verifyOutputs(fixture, names, "jpeg");
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
