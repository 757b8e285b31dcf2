// SPDX-License-Identifier: GPL-3.0-or-later
// Real RAW files through convertRawFile and the imaging library, read back and
// judged against the camera's own embedded JPEG.

#include "outputchecks.h"

#include "rawconversion.h"
#include "testsamples.h"

#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>

using imaging::Error;

// Converts copies of two Canon RAW samples with convertRawFile, reads the results back and checks
// their size, profile, metadata and pixels against the copy they came from. initTestCase makes the
// working folder and starts the imaging library, which cleanupTestCase ends after the last test.
// The tests share that folder, and each takes a new copy of its sample, so the orientation that
// one of them patches into its input does not reach the next.
Q_DECLARE_METATYPE(Error)

class TestRawFileConversion : public QObject
{
    Q_OBJECT

private:
    // Removes itself and everything in it when the test object goes, so the tests leave their
    // copies and outputs lying.
    QTemporaryDir m_folder;
    QString m_inputFolder;

    // A copy of the RAW file in a folder whose name is not ASCII.
    QString copyOfSample(const QString &samplePath)
    {
        // The sample keeps its file name, so a second call for the same sample gives the same path
        // and replaces the earlier copy.
        const QString copy = m_inputFolder + '/' + QFileInfo(samplePath).fileName();
        // QFile::copy refuses to overwrite, so a copy from an earlier test has to go first. On the
        // first call there is nothing to remove, and the result is ignored.
        QFile::remove(copy);
        if (!QFile::copy(samplePath, copy))
            return {};
        // QFile::copy carries the source's permissions over. A read-only sample would otherwise
        // give a copy whose orientation cannot be patched.
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
        return copy;
    }

private slots:
    void initTestCase()
    {
        // A failure in initTestCase keeps Qt Test from running the test functions, so a missing
        // sample is reported once, here.
        QVERIFY2(QFile::exists(inspection::d30RawPath()), qPrintable(inspection::d30RawPath()));
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()),
                 testsamples::eos30dMissing);
        QVERIFY(m_folder.isValid());
        // Latin-1 cannot hold this name, so a path narrowed to it on the way to a file would no
        // longer find the folder.
        m_inputFolder = m_folder.path() + QString::fromUtf8("/Fotos/Ärger 日本");
        QVERIFY(QDir().mkpath(m_inputFolder));
        imaging::initialize();
    }

    void cleanupTestCase() { imaging::terminate(); }

    void convertsToAFaithfulImage_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<QSize>("size");
        // The limits are a PSNR in dB, a difference between mean green levels, and a fraction:
        // 0.08 lets red or blue, relative to green, be 8 % off the preview's.
        QTest::addColumn<double>("minimumPsnr");
        QTest::addColumn<double>("maximumLevelDifference");
        QTest::addColumn<double>("balanceTolerance");

        // Each file's rendering is fitted to its own preview, the D30's white balance
        // too, since its file records only the setting Auto.
        QTest::newRow("the 30D CR2 becomes a JPEG of the camera's size")
            << inspection::eos30dRawPath() << true << QSize(3504, 2336) << 26.0 << 8.0 << 0.08;
        QTest::newRow("the 30D CR2 becomes a TIFF of the camera's size")
            << inspection::eos30dRawPath() << false << QSize(3504, 2336) << 26.0 << 8.0 << 0.08;
        QTest::newRow("the D30 CRW becomes a JPEG of the camera's size")
            << inspection::d30RawPath() << true << QSize(2160, 1440) << 26.0 << 8.0 << 0.08;
        QTest::newRow("the D30 CRW becomes a TIFF of the camera's size")
            << inspection::d30RawPath() << false << QSize(2160, 1440) << 26.0 << 8.0 << 0.08;
    }

    // The checks go from structure through metadata to pixels. QVERIFY and QCOMPARE return from
    // the function on failure, so later steps can rely on earlier ones.
    void convertsToAFaithfulImage()
    {
        QFETCH(QString, sample);
        QFETCH(bool, jpeg);
        QFETCH(QSize, size);
        QFETCH(double, minimumPsnr);
        QFETCH(double, maximumLevelDifference);
        QFETCH(double, balanceTolerance);

        const QString input = copyOfSample(sample);
        QVERIFY(!input.isEmpty());
        // Rows of the same format share a name, so the D30's output is written over the 30D's.
        const QString output = m_inputFolder + (jpeg ? "/out.jpg" : "/out.tif");
        QCOMPARE(convertRawFile(input, output, jpeg, 10), Error::Ok);

        inspection::OutputImage image;
        QVERIFY(inspection::readOutput(output, image));
        QCOMPARE(image.pixels.size(), size);
        QVERIFY(image.iccProfile.size() > 300);
        // The ICC header has its fixed signature at byte 36; the size check before it ensures that
        // those bytes exist.
        QVERIFY(image.iccProfile.mid(36, 4) == "acsp");
        QCOMPARE(QColorSpace::fromIccProfile(image.iccProfile), QColorSpace(QColorSpace::SRgb));

        const auto exif = inspection::exifFields(output);
        const auto camera = inspection::exifFields(input);
        for (const char *key : {"Exif.Image.Make", "Exif.Image.Model",
                                "Exif.Photo.DateTimeOriginal", "Exif.Photo.ExposureTime",
                                "Exif.Photo.FNumber", "Exif.Photo.ISOSpeedRatings",
                                "Exif.Photo.FocalLength"}) {
            // A field that the RAW file lacks is not demanded of the output.
            if (!camera.contains(key))
                continue;
            // The f-number is written as the camera showed it: the D30 records
            // 2828427/250000 from its APEX value, where it showed f/11.
            if (QLatin1String(key) == QLatin1String("Exif.Photo.FNumber")) {
                // Text that is not one fraction gives -1, so a field missing from the output makes
                // a negative ratio against the camera's and fails.
                auto value = [](const QString &text) {
                    const QStringList parts = text.split('/');
                    return parts.size() == 2 ? parts[0].toDouble() / parts[1].toDouble() : -1.0;
                };
                // 2828427/250000 is 11.314, and 11 / 11.314 = 0.972 is 0.028 off, within the
                // limit. A neighbouring third of a stop is about 12 % away and still fails.
                QVERIFY2(std::abs(value(exif.value(key)) / value(camera.value(key)) - 1) < 0.045, key);
                continue;
            }
            QVERIFY2(exif.value(key) == camera.value(key), key);
        }
        QVERIFY(exif.value("Exif.Image.Make").startsWith("Canon"));
        if (sample == inspection::eos30dRawPath())
            QCOMPARE(exif.value("Exif.Photo.LensModel"), QString("EF-S 18-55mm f/3.5-5.6"));
        // The pixels are already upright, so any other value would make a viewer turn them again.
        QCOMPARE(exif.value("Exif.Image.Orientation"), QString("1"));
        QCOMPARE(exif.value("Exif.Photo.ColorSpace"), QString("1"));
        // A TIFF gives its size in its own structure tags only (below).
        if (jpeg) {
            QCOMPARE(exif.value("Exif.Photo.PixelXDimension"), QString::number(size.width()));
            QCOMPARE(exif.value("Exif.Photo.PixelYDimension"), QString::number(size.height()));
        }
        // Nothing of the RAW file's own structure or previews comes along (the maker's
        // notes do, and the thumbnail is the output's own); a TIFF's own structure tags
        // describe the TIFF.
        for (auto key = exif.keyBegin(); key != exif.keyEnd(); ++key) {
            QVERIFY2(!key->startsWith("Exif.Image2.") && !key->startsWith("Exif.Image3.")
                         && !key->startsWith("Exif.SubImage") && *key != "Exif.Image.CR2Slice"
                         && *key != "Exif.Canon.PreviewImageInfo"
                         && *key != "Exif.Canon.ThumbnailImageValidArea",
                     qPrintable(*key));
            // A TIFF needs strip tags to find its own pixels, so these are barred from the JPEG
            // only.
            if (jpeg)
                QVERIFY2(!key->startsWith("Exif.Image.Strip") && !key->startsWith("Exif.Image.JPEGInterchange"),
                         qPrintable(*key));
        }
        if (!jpeg) {
            QCOMPARE(exif.value("Exif.Image.ImageWidth"), QString::number(size.width()));
            QCOMPARE(exif.value("Exif.Image.ImageLength"), QString::number(size.height()));
        }

        // Colour: the balance of the channels follows the camera's own JPEG, and the
        // rendering matches it closely.
        const QImage preview = inspection::embeddedPreview(input);
        QVERIFY(!preview.isNull());
        const double psnr = inspection::comparisonPsnr(image.pixels, preview);
        QVERIFY2(psnr >= minimumPsnr, qPrintable(QString("PSNR %1 dB").arg(psnr)));
        const auto ours = inspection::channelMeans(image.pixels);
        const auto theirs = inspection::channelMeans(preview);
        // Green stands for overall brightness. Red and blue are then judged as ratios to it, so a
        // brightness error is not counted again as a colour cast.
        QVERIFY2(std::abs(ours[1] - theirs[1]) < maximumLevelDifference,
                 qPrintable(QString("green %1 against %2").arg(ours[1]).arg(theirs[1])));
        for (int c : {0, 2}) {
            // With red 110 to green 100 here and 105 to 100 in the preview, this is 1.10 / 1.05 =
            // 1.048, which passes at 0.08.
            const double balance = (ours[c] / ours[1]) / (theirs[c] / theirs[1]);
            QVERIFY2(std::abs(balance - 1) < balanceTolerance,
                     qPrintable(QString("channel %1 against green: %2").arg(c).arg(balance)));
        }
    }

    void aPortraitShotComesOutUpright()
    {
        const QString input = copyOfSample(inspection::eos30dRawPath());
        // Orientation 6 means that the stored picture needs a quarter turn clockwise. Only the
        // copy is changed.
        QVERIFY(inspection::setTiffOrientation(input, 6));
        const QString output = m_inputFolder + "/portrait.jpg";
        QCOMPARE(convertRawFile(input, output, true, 10), Error::Ok);

        inspection::OutputImage image;
        QVERIFY(inspection::readOutput(output, image));
        // Either quarter turn swaps the sides like this, so the direction has to be told from the
        // pixels below.
        QCOMPARE(image.pixels.size(), QSize(2336, 3504));
        QCOMPARE(inspection::exifFields(output).value("Exif.Image.Orientation"), QString("1"));
        // Turned clockwise, as the camera recorded: it matches the preview turned so.
        const QImage preview = inspection::embeddedPreview(input);
        // Qt's y axis points down, so a positive angle turns clockwise.
        const QImage clockwise = preview.transformed(QTransform().rotate(90));
        const QImage anticlockwise = preview.transformed(QTransform().rotate(-90));
        const double right = inspection::comparisonPsnr(image.pixels, clockwise, 150);
        const double wrong = inspection::comparisonPsnr(image.pixels, anticlockwise, 150);
        QVERIFY2(right > 24 && right > wrong + 5,
                 qPrintable(QString("%1 dB against %2 dB").arg(right).arg(wrong)));
    }

    void jpegFilesGrowWithQuality()
    {
        const QString input = copyOfSample(inspection::d30RawPath());
        qint64 previous = 0;
        for (int quality : {1, 5, 8, 10}) {
            const QString output = m_inputFolder + QString("/quality-%1.jpg").arg(quality);
            QCOMPARE(convertRawFile(input, output, true, quality), Error::Ok);
            const qint64 size = QFileInfo(output).size();
            // Growth must be strict, and as previous starts at 0, the first file must not be empty
            // either.
            QVERIFY2(size > previous, qPrintable(QString("quality %1: %2 bytes").arg(quality).arg(size)));
            previous = size;
        }
    }

    void theSameFileConvertsToTheSameBytes()
    {
        const QString input = copyOfSample(inspection::d30RawPath());
        // Indexed by the jpeg flag: 0 holds the TIFF's bytes, 1 the JPEG's.
        QByteArray first[2];
        for (int pass = 0; pass < 2; ++pass) {
            // Anything stamped with the time of conversion would differ a second later.
            if (pass == 1) {
                const qint64 firstPass = QDateTime::currentSecsSinceEpoch();
                // Polls until the clock's whole second changes, normally within a second.
                QTRY_VERIFY(QDateTime::currentSecsSinceEpoch() > firstPass);
            }
            for (const bool jpeg : {true, false}) {
                // Both passes write to the same path, so a differing name cannot account for
                // differing bytes.
                const QString output = m_inputFolder + (jpeg ? "/again.jpg" : "/again.tif");
                QCOMPARE(convertRawFile(input, output, jpeg, 10), Error::Ok);
                QFile file(output);
                QVERIFY(file.open(QIODevice::ReadOnly));
                if (pass == 0)
                    first[jpeg] = file.readAll();
                else
                    QVERIFY2(file.readAll() == first[jpeg], jpeg ? "JPEG" : "TIFF");
            }
        }
    }

    // The old content is no image, so reading one back shows that it was replaced. The search for
    // leftovers covers the whole shared folder, earlier tests' included.
    void convertingOverAnExistingOutputReplacesIt()
    {
        const QString input = copyOfSample(inspection::d30RawPath());
        const QString output = m_inputFolder + "/existing.tif";
        QFile old(output);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older output");
        // Flushes the text and releases the file; Windows may refuse to replace one that is still
        // open.
        old.close();

        QCOMPARE(convertRawFile(input, output, false, 10), Error::Ok);
        inspection::OutputImage image;
        QVERIFY(inspection::readOutput(output, image));
        QCOMPARE(image.pixels.size(), QSize(2160, 1440));
        // No temporary file is left beside it.
        for (const QString &name : inspection::filesIn(m_inputFolder))
            QVERIFY2(!name.startsWith('.'), qPrintable(name));
    }
};

// Runs without a GUI application, hence without a display; QImage does not need one.
QTEST_GUILESS_MAIN(TestRawFileConversion)
#include "tst_rawfileconversion.moc"
