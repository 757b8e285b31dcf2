// SPDX-License-Identifier: GPL-3.0-or-later
// Files that are no usable RAW and outputs that cannot be written: a clear error,
// no output file, and an output that was already there left byte for byte.

#include "outputchecks.h"
#include "rawconversion.h"
#include "testfiles.h"
#include "testsamples.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using imaging::Error;

// Feeds the converter damaged or foreign inputs and impossible output paths, row by row, and
// checks the error code, the start of its message and what is left on disk. Each row works in a
// temporary folder of its own, so the folder's listing shows exactly what a conversion left
// behind. The imaging library is set up once before the first row and shut down after the last.
// Error is declared to Qt's type system here because the data tables carry it as a column.
Q_DECLARE_METATYPE(Error)

class TestBadInputs : public QObject
{
    Q_OBJECT

private slots:
    // A missing sample fails the whole run here, since the truncated rows are cut from it and
    // would otherwise test nothing.
    void initTestCase()
    {
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()),
                 testsamples::eos30dMissing);
        imaging::initialize();
    }

    void cleanupTestCase() { imaging::terminate(); }

    void aBadInputLeavesTheOutputAlone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");   // null: the file is not there
        QTest::addColumn<Error>("error");

        const QByteArray cr2 = testsupport::readFile(inspection::eos30dRawPath());
        QByteArray jpeg;
        {
            // A real, decodable picture, so the row shows that a valid image is still refused when
            // it is not a RAW file, whatever its name says.
            QImage picture(64, 48, QImage::Format_RGB888);
            picture.fill(Qt::darkCyan);
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            picture.save(&buffer, "JPEG");
        }
        QTest::newRow("a missing file") << "IMG_0001.CR2" << QByteArray() << Error::InputUnreadable;
        // An empty but non-null array, so a file of zero bytes is written. The null array in the
        // row above means that no file is written at all, and the two cases expect different
        // errors.
        QTest::newRow("an empty file") << "IMG_0002.CR2" << QByteArray("") << Error::NotRawImage;
        QTest::newRow("a text file named .CR2")
            << "IMG_0003.CR2" << QByteArray("These are my holiday notes.\n").repeated(40)
            << Error::NotRawImage;
        QTest::newRow("a JPEG named .CRW") << "IMG_0004.CRW" << jpeg << Error::NotRawImage;
        // Keeps the first 60 percent: 6,000,000 bytes of a 10,000,000-byte file.
        QTest::newRow("a CR2 cut off in its image data")
            << "IMG_0005.CR2" << cr2.left(cr2.size() * 6 / 10) << Error::InputTruncated;
        QTest::newRow("a CR2 of its header alone")
            << "IMG_0006.CR2" << cr2.left(4096) << Error::InputTruncated;
        // The camera is named, the directory of the sensor data lies past the end.
        QTest::newRow("a CR2 cut off before its sensor data")
            << "IMG_0007.CR2" << cr2.left(300000) << Error::InputTruncated;
    }

    void aBadInputLeavesTheOutputAlone()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(Error, error);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString input = folder.filePath(name);
        if (!content.isNull())
            QVERIFY(testsupport::writeFile(input, content));

        // Both formats run in the same folder, so the output is removed at the end of each pass
        // and the final listing covers what either left over.
        for (bool jpeg : {true, false}) {
            // Without an output already there: nothing appears.
            const QString output = folder.filePath(jpeg ? "out.jpg" : "out.tif");
            QCOMPARE(convertRawFile(input, output, jpeg, 10), error);
            QVERIFY(!QFile::exists(output));

            // With one: it stays as it was.
            const QByteArray before = "an output from an earlier run";
            QVERIFY(testsupport::writeFile(output, before));
            // The second attempt must fail with the same error, and the old content shows that the
            // output was neither emptied nor replaced before the input was found unusable.
            QCOMPARE(convertRawFile(input, output, jpeg, 10), error);
            QCOMPARE(testsupport::readFile(output), before);
            QVERIFY(QFile::remove(output));
        }
        // No temporary file is left behind.
        const QStringList expected = content.isNull() ? QStringList() : QStringList{name};
        QCOMPARE(inspection::filesIn(folder.path()), expected);
        // The prefix tells the user which side of the conversion failed; the output test expects
        // the other one.
        QVERIFY(QString(imaging::errorText(error)).startsWith("input: "));
    }

    void anUnwritableOutputGivesAClearError_data()
    {
        QTest::addColumn<QString>("outputPath");   // relative to the temporary folder
        QTest::addColumn<Error>("error");

        QTest::newRow("the output folder does not exist")
            << "gone/IMG_0001.jpg" << Error::OutputFolderMissing;
        // A path that runs through an ordinary file counts as a missing folder, the same error as
        // for a folder that does not exist.
        QTest::newRow("the output folder is a file")
            << "a-file/IMG_0001.jpg" << Error::OutputFolderMissing;
        // Here the parent folder exists and the final name is taken by a folder, so the error
        // concerns the output itself.
        QTest::newRow("the output path is a folder") << "a-folder" << Error::OutputUnwritable;
    }

    // The input is a good RAW file copied into the folder, so the error can only come from the
    // output path.
    void anUnwritableOutputGivesAClearError()
    {
        QFETCH(QString, outputPath);
        QFETCH(Error, error);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QVERIFY(testsupport::writeFile(folder.filePath("a-file"), "not a folder"));
        QVERIFY(QDir(folder.path()).mkdir("a-folder"));
        const QString input = folder.filePath("IMG_0001.CRW");
        QVERIFY(QFile::copy(inspection::d30RawPath(), input));

        QCOMPARE(convertRawFile(input, folder.filePath(outputPath), true, 10), error);
        QVERIFY(QString(imaging::errorText(error)).startsWith("output: "));
        // The listing names files only and does not look inside folders, so a-folder needs the
        // separate check that follows. Upper case sorts before lower case, which puts the CRW
        // first.
        QCOMPARE(inspection::filesIn(folder.path()), (QStringList{"IMG_0001.CRW", "a-file"}));
        QVERIFY(QDir(folder.filePath("a-folder")).isEmpty());
    }
};

// Runs without a GUI application, so no display is needed; QImage works without one.
QTEST_GUILESS_MAIN(TestBadInputs)
#include "tst_badinputs.moc"
