// SPDX-License-Identifier: GPL-3.0-or-later
// The calls that convertRawFile makes into the imaging library, recorded by the fake.

#include "rawconversion.h"
#include "recordingimaging.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

using fake::Op;
using imaging::Error;

// Drives convertRawFile against a fake imaging library that records each call, then reads the
// record back. The tests cover the order and arguments of a successful conversion, failures at
// single steps, a failure tied to one input, and the wording of errors. The recorder is one shared
// instance, so init resets it before every row. Error is registered as a metatype here because it
// serves as a data column.
Q_DECLARE_METATYPE(Error)

class TestConvertRawFile : public QObject
{
    Q_OBJECT

private:
    fake::RecordingImaging &recorder() { return fake::RecordingImaging::instance(); }

    // Creates the input with its parent folders and returns an empty string on failure, which
    // callers can test for.
    QString makeInput(const QString &relativePath)
    {
        const QString path = m_folder.path() + '/' + relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write("raw") != 3)
            return {};
        return path;
    }

    // Goes to the instance directly, since recorder() is not const.
    std::vector<Op> operations() const
    {
        std::vector<Op> result;
        for (const fake::Call &call : fake::RecordingImaging::instance().calls())
            result.push_back(call.op);
        return result;
    }

    // Lives as long as the test object, so files stay from one test to the next; the failure tests
    // use input numbers of their own.
    QTemporaryDir m_folder;

private slots:
    void init()
    {
        QVERIFY(m_folder.isValid());
        recorder().reset();
    }

    void callsFollowTheConversionOrder_data()
    {
        QTest::addColumn<QString>("inputName");
        QTest::addColumn<bool>("jpegFlag");
        QTest::addColumn<int>("quality");
        QTest::addColumn<std::uint32_t>("targetType");

        // The column is a std::uint32_t, and Qt Test demands exactly that type, hence the explicit
        // conversion of each number.
        QTest::newRow("JPEG at the default quality gives type 1 and 10, 0, 0")
            << "IMG_0001.CR2" << true << 10 << std::uint32_t(1);
        // The quality is handed on for TIFF as well, although the format is not JPEG.
        QTest::newRow("TIFF gives type 7 with the slider's value")
            << "IMG_0002.CRW" << false << 4 << std::uint32_t(7);
        QTest::newRow("JPEG at the lowest quality passes 1")
            << "IMG_0003.CR2" << true << 1 << std::uint32_t(1);
        QTest::newRow("a path in nested folders reaches the library with native separators")
            << "a/b/c/IMG_0004.CR2" << true << 10 << std::uint32_t(1);
        QTest::newRow("characters outside ASCII arrive unchanged")
            << QString::fromUtf8("Fotos/Ärger 日本/IMG_0001.CR2") << false << 7 << std::uint32_t(7);
    }

    void callsFollowTheConversionOrder()
    {
        QFETCH(QString, inputName);
        QFETCH(bool, jpegFlag);
        QFETCH(int, quality);
        QFETCH(std::uint32_t, targetType);

        const QString input = makeInput(inputName);
        QVERIFY(!input.isEmpty());
        const QString output = QFileInfo(input).absolutePath() + "/converted.out";

        QCOMPARE(convertRawFile(input, output, jpegFlag, quality), Error::Ok);

        // Seven calls: open the input, make the image, open the output, save, then three releases.
        // The output is opened only after the image exists, so a bad input creates no output
        // stream.
        const std::vector<Op> expected = {Op::OpenFileStream, Op::CreateImageRef,
                                          Op::OpenFileStream, Op::SaveImage,
                                          Op::Release, Op::Release, Op::Release};
        // Has to come before the indexing below, because equality guarantees that calls 0 to 6
        // exist.
        QVERIFY(operations() == expected);
        const auto &calls = recorder().calls();

        QCOMPARE(calls[0].path, QDir::toNativeSeparators(input).toStdWString());
        // Plain numbers are compared here, so a change to the value behind an enumerator shows up
        // as a failure.
        QCOMPARE(calls[0].disposition, std::uint32_t(2));
        QCOMPARE(calls[0].access, std::uint32_t(0));
        QCOMPARE(QString::fromStdWString(calls[0].path), QDir::toNativeSeparators(input));
        // Checks the chain of references: the image is made from the stream that the first call
        // handed out.
        QCOMPARE(calls[1].reference, calls[0].handedOut);

        QCOMPARE(calls[2].path, QDir::toNativeSeparators(output).toStdWString());
        QCOMPARE(calls[2].disposition, std::uint32_t(1));
        QCOMPARE(calls[2].access, std::uint32_t(1));

        QCOMPARE(calls[3].image, calls[1].handedOut);
        QCOMPARE(calls[3].reference, calls[2].handedOut);
        QCOMPARE(calls[3].targetType, targetType);
        QCOMPARE(calls[3].settings.jpegQuality, std::uint32_t(quality));
        QCOMPARE(calls[3].settings.reserved1, std::uint32_t(0));
        QCOMPARE(calls[3].settings.reserved2, std::uint32_t(0));

        // Input, then image, then output: the output's release puts the file in place.
        QCOMPARE(calls[4].reference, calls[0].handedOut);
        QCOMPARE(calls[5].reference, calls[1].handedOut);
        QCOMPARE(calls[6].reference, calls[2].handedOut);
        QCOMPARE(recorder().liveReferences(), std::size_t(0));
        QVERIFY(QFile::exists(output));
    }

    void failuresAreReportedAndEveryReferenceIsReleasedOnce_data()
    {
        // The operation travels as an int and is cast back in the test, since only Error is
        // declared as a metatype here.
        QTest::addColumn<int>("failingOp");
        QTest::addColumn<Error>("error");
        QTest::addColumn<bool>("outputOpened");
        QTest::addColumn<QString>("cause");

        QTest::newRow("a failing image step opens no output stream")
            << int(Op::CreateImageRef) << Error::NotRawImage << false
            << "LibRaw: unexpected end of file";
        // The failure hits the first open, which is the input's, so the run ends before an image
        // or an output is tried.
        QTest::newRow("an unreadable input stops before the image")
            << int(Op::OpenFileStream) << Error::InputUnreadable << false << QString();
        QTest::newRow("a failing save still releases all three references")
            << int(Op::SaveImage) << Error::OutputDiskFull << true << "No space left on device";
    }

    void failuresAreReportedAndEveryReferenceIsReleasedOnce()
    {
        QFETCH(int, failingOp);
        QFETCH(Error, error);
        QFETCH(bool, outputOpened);
        QFETCH(QString, cause);

        const QString input = makeInput("IMG_0100.CR2");
        const QString output = m_folder.path() + "/IMG_0100.jpg";
        recorder().setFailure(Op(failingOp), error);
        recorder().failureDetail = cause.toStdString();

        // The starting text shows whether the cause is written at all: in the row without a cause
        // it must be replaced by an empty string.
        QString givenCause = "not set";
        QCOMPARE(convertRawFile(input, output, true, 10, true, &givenCause), error);
        // The releases that follow the failed step do not lose what it said.
        QCOMPARE(givenCause, cause);

        // Input and output use the same operation, so the access value tells whether the output
        // was reached.
        const auto opens = recorder().callsOf(Op::OpenFileStream);
        const bool opensOutput = std::any_of(opens.begin(), opens.end(), [](const fake::Call &c) {
            return c.access == std::uint32_t(imaging::FileAccess::Write);
        });
        QCOMPARE(opensOutput, outputOpened);
        // Every reference handed out comes back exactly once, and nothing else does.
        std::vector<imaging::Object *> handedOut, released;
        for (const fake::Call &call : recorder().calls()) {
            // A failed step hands nothing out, and so do saves and releases; those null entries
            // are passed over.
            if (call.handedOut)
                handedOut.push_back(call.handedOut);
            if (call.op == Op::Release)
                released.push_back(call.reference);
        }
        // Comparing the vectors in order is stricter than counting: references must also come back
        // in the order they were given. In the failing-save row that is input, image, output.
        QVERIFY(handedOut == released);
        QCOMPARE(recorder().liveReferences(), std::size_t(0));
        QVERIFY(recorder().callsOf(Op::SaveImage).size() <= 1);
        QVERIFY(!QFile::exists(output));
    }

    void aFailingImageStepForOneInputLeavesTheNextConversionAlone()
    {
        const QString bad = makeInput("broken/IMG_0200.CR2");
        const QString good = makeInput("IMG_0201.CR2");
        // The word occurs in the first path's folder only, and the setting stays active while the
        // second file is converted.
        recorder().setFailingInput(L"broken", Error::NotRawImage);

        QCOMPARE(convertRawFile(bad, m_folder.path() + "/IMG_0200.jpg", true, 10),
                 Error::NotRawImage);
        QCOMPARE(convertRawFile(good, m_folder.path() + "/IMG_0201.jpg", true, 10), Error::Ok);
        QCOMPARE(recorder().callsOf(Op::SaveImage).size(), std::size_t(1));
        QVERIFY(QFile::exists(m_folder.path() + "/IMG_0201.jpg"));
        QVERIFY(!QFile::exists(m_folder.path() + "/IMG_0200.jpg"));
    }

    void theErrorTextReadsAsPartOfALogLine()
    {
        QSet<QString> texts;
        // Walks the codes from 1 until the first that is no error code. The count check after the
        // loop then proves that the codes reach Error::Last without a gap and that no two share a
        // text.
        for (std::uint32_t code = 1; imaging::isErrorCode(code); ++code) {
            const QString text = conversionErrorText(static_cast<Error>(code));
            QVERIFY(!text.isEmpty());
            // The log line adds its own full stop after the reason.
            QVERIFY2(!text.endsWith('.'), qPrintable(text));
            QVERIFY2(text != conversionErrorText(Error::Ok), qPrintable(text));
            // A code 1000 higher gives the text for unknown codes, so a known code that has no
            // text of its own is caught here.
            QVERIFY2(text != conversionErrorText(static_cast<Error>(code + 1000)), qPrintable(text));
            texts.insert(text);
        }
        QCOMPARE(texts.size(), int(Error::Last));
        // A detail goes in brackets behind the text, still without a full stop.
        QCOMPARE(conversionErrorText(Error::ImageDataDamaged, "LibRaw: data corrupted at 1024"),
                 QString("input: the image data is damaged (LibRaw: data corrupted at 1024)"));
    }
};

QTEST_GUILESS_MAIN(TestConvertRawFile)
#include "tst_convertrawfile.moc"
