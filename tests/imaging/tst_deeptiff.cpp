// SPDX-License-Identifier: GPL-3.0-or-later
// TIFF files of 16 bits a channel, as velloran-cli asks for them: read back with libtiff,
// they hold the 8-bit picture and the levels between, whatever the compression, with
// the same colour profile and metadata.

#include "outputchecks.h"

#include "deepdetail.h"
#include "rawconversion.h"
#include "rendering.h"
#include "testsamples.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include <fcntl.h>
#include <unistd.h>

Q_DECLARE_METATYPE(imaging::TiffCompression)

namespace {

std::size_t distinctValues(const std::vector<std::uint16_t> &rgb, std::size_t first,
                           std::size_t count, std::size_t channel)
{
    std::set<std::uint16_t> values;
    for (std::size_t i = 0; i < count; ++i)
        values.insert(rgb[(first + i) * 3 + channel]);
    return values.size();
}

QString exiftoolValidation(const QString &path)
{
    QProcess tool;
    tool.start("exiftool", {"-validate", "-warning", "-a", "-s", "-s", path});
    if (!tool.waitForFinished(120000) || tool.exitCode() != 0)
        return {};
    return QString::fromUtf8(tool.readAllStandardOutput()).trimmed();
}

} // namespace

class TestDeepTiff : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;
    QMap<QString, inspection::TiffSamples> m_uncompressed;   // the 16-bit TIFF without compression, by sample

    QString convert(const QString &raw, const TiffOutput &tiff)
    {
        const QString output = m_folder.filePath(
                QString("%1-%2-%3.tif")
                        .arg(QFileInfo(raw).completeBaseName())
                        .arg(tiff.bitsPerChannel)
                        .arg(int(tiff.compression)));
        const imaging::Error result = convertRawFile(raw, output, false, 10, true, tiff);
        if (result != imaging::Error::Ok) {
            qWarning("%s: %s", qPrintable(raw), imaging::errorText(result));
            return {};
        }
        return output;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()), testsamples::eos30dMissing);
        QVERIFY(m_folder.isValid());
        imaging::initialize();
    }

    void cleanupTestCase() { imaging::terminate(); }

    void deepTiffHoldsTheEightBitPicture_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<imaging::TiffCompression>("compression");
        QTest::addColumn<int>("libtiffCompression");
        using imaging::TiffCompression;
        // The uncompressed row of a sample comes first: the others are compared with it.
        for (const auto &sample : {std::make_pair("EOS D30 CRW", inspection::d30RawPath()),
                                   std::make_pair("EOS 30D CR2", inspection::eos30dRawPath())}) {
            QTest::addRow("%s, uncompressed", sample.first)
                    << sample.second << TiffCompression::None << COMPRESSION_NONE;
            QTest::addRow("%s, LZW", sample.first)
                    << sample.second << TiffCompression::Lzw << COMPRESSION_LZW;
            QTest::addRow("%s, deflate", sample.first)
                    << sample.second << TiffCompression::Deflate << COMPRESSION_ADOBE_DEFLATE;
            QTest::addRow("%s, zstd", sample.first)
                    << sample.second << TiffCompression::Zstd << COMPRESSION_ZSTD;
        }
    }
    void deepTiffHoldsTheEightBitPicture()
    {
        QFETCH(QString, raw);
        QFETCH(imaging::TiffCompression, compression);
        QFETCH(int, libtiffCompression);
        const QString deepPath = convert(raw, {16, compression});
        QVERIFY(!deepPath.isEmpty());
        inspection::TiffSamples deep;
        QVERIFY(inspection::readTiffSamples(deepPath, deep));
        QCOMPARE(int(deep.bits), 16);
        QCOMPARE(int(deep.compression), libtiffCompression);

        // Lossless: every compression decodes to the same levels.
        if (compression == imaging::TiffCompression::None)
            m_uncompressed.insert(raw, deep);
        QVERIFY(m_uncompressed.contains(raw));
        QVERIFY(deep.rgb == m_uncompressed.value(raw).rgb);

        // The same picture as the window's TIFF, to within a level of 255, with the same
        // profile and record.
        const QString plainPath = m_folder.filePath(QFileInfo(raw).completeBaseName() + "-8.tif");
        if (!QFile::exists(plainPath))
            QCOMPARE(convertRawFile(raw, plainPath, false, 10), imaging::Error::Ok);
        inspection::TiffSamples plain;
        QVERIFY(inspection::readTiffSamples(plainPath, plain));
        QCOMPARE(int(plain.bits), 8);
        QCOMPARE(plain.width, deep.width);
        QCOMPARE(plain.height, deep.height);
        QVERIFY(!deep.iccProfile.isEmpty());
        QVERIFY(deep.iccProfile == plain.iccProfile);
        std::size_t beyondOneLevel = 0, beyondTwoLevels = 0, beyondFourLevels = 0, notEightBit = 0;
        double totalDifference = 0;
        for (std::size_t i = 0; i < deep.rgb.size(); ++i) {
            const int reduced = (deep.rgb[i] + 128) / 257;
            const int difference = std::abs(reduced - int(plain.rgb[i]));
            totalDifference += difference;
            beyondOneLevel += difference > 1;
            beyondTwoLevels += difference > 2;
            beyondFourLevels += difference > 4;
            notEightBit += deep.rgb[i] % 257 != 0;
        }
        const double meanDifference = totalDifference / double(deep.rgb.size());
        // The 8-bit picture is rounded before its sharpening, which multiplies that
        // rounding by up to four where it sharpens most and carries it into the colour
        // that follows the luma: one sample in a hundred lies two levels off, a few in ten
        // thousand three or four, none further.
        QVERIFY2(beyondFourLevels == 0 && beyondTwoLevels < deep.rgb.size() / 5000
                         && beyondOneLevel < deep.rgb.size() / 100 && meanDifference < 0.3,
                 qPrintable(QString("%1 samples beyond one level, %2 beyond two, %3 beyond four, "
                                    "mean %4")
                                    .arg(beyondOneLevel)
                                    .arg(beyondTwoLevels)
                                    .arg(beyondFourLevels)
                                    .arg(meanDifference)));
        // No step through 8 bits: most levels lie between the 8-bit ones.
        QVERIFY2(notEightBit > deep.rgb.size() * 9 / 10, qPrintable(QString::number(notEightBit)));
        QVERIFY(distinctValues(deep.rgb, 0, std::size_t(deep.width) * deep.height, 1) > 4096);

        const auto exif = inspection::exifFields(deepPath);
        const auto plainExif = inspection::exifFields(plainPath);
        for (const char *key : {"Exif.Image.Make", "Exif.Image.Model", "Exif.Photo.ExposureTime",
                                "Exif.Photo.DateTimeOriginal", "Exif.Canon.FirmwareVersion",
                                "Exif.Image.Software"})
            QCOMPARE(exif.value(key), plainExif.value(key));
        QCOMPARE(exif.value("Exif.Image.BitsPerSample"), QString("16 16 16"));
        QVERIFY(exif.contains("Exif.Thumbnail.JPEGInterchangeFormat"));
        // exiftool holds a TIFF to the EXIF standard's compressions, which names neither
        // deflate nor zstd (nor does exiftool 12 know zstd); nothing else may be wrong.
        const QString validation = exiftoolValidation(deepPath);
        if (compression == imaging::TiffCompression::None
            || compression == imaging::TiffCompression::Lzw) {
            QCOMPARE(validation, QString("Validate: OK"));
        } else {
            const QStringList warnings = validation.split('\n').mid(1);
            QVERIFY2(!warnings.isEmpty(), qPrintable(validation));
            for (const QString &warning : warnings)
                QVERIFY2(warning.startsWith("Warning:") && warning.contains("Compression"),
                         qPrintable(validation));
        }
    }

    // A smooth gradient through the tone curve, the detail pass and the writer keeps
    // thousands of levels at 16 bits, where 8 bits have at most 256.
    void aSmoothGradientKeepsItsLevels()
    {
        const unsigned width = 8192, height = 16;
        std::vector<std::uint16_t> linear(std::size_t(width) * height * 4);
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                for (unsigned c = 0; c < 3; ++c)
                    linear[(std::size_t(y) * width + x) * 4 + c] =
                            std::uint16_t(std::lround(65535.0 * std::pow(x / double(width - 1), 2.2)));
        imaging::DevelopedImage developed;
        developed.pixels = reinterpret_cast<const std::uint16_t(*)[4]>(linear.data());
        developed.width = width;
        developed.height = height;
        developed.cameraArea = {0, 0, width, height};

        auto deepTable = std::make_unique<imaging::DeepToneTable>();
        imaging::buildToneTable(imaging::standardToneCurve(), *deepTable);
        imaging::RenderedImage deep = imaging::renderImage(developed, *deepTable);
        imaging::enhanceDeepDetail(deep);
        auto table = std::make_unique<imaging::ToneTable>();
        imaging::buildToneTable(imaging::standardToneCurve(), *table);
        imaging::RenderedImage plain = imaging::renderImage(developed, *table);

        for (imaging::RenderedImage *picture : {&deep, &plain}) {
            const QString path = m_folder.filePath(picture == &deep ? "gradient16.tif" : "gradient8.tif");
            const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            QVERIFY(fd >= 0);
            const imaging::Error written =
                    imaging::writeTiff(fd, *picture, {}, imaging::TiffCompression::Deflate);
            ::close(fd);
            QCOMPARE(written, imaging::Error::Ok);
            inspection::TiffSamples read;
            QVERIFY(inspection::readTiffSamples(path, read));
            const std::size_t levels = distinctValues(read.rgb, std::size_t(height / 2) * width, width, 1);
            if (picture == &deep)
                QVERIFY2(levels > 4096, qPrintable(QString::number(levels)));
            else
                QVERIFY2(levels <= 256, qPrintable(QString::number(levels)));
        }
    }
};

QTEST_GUILESS_MAIN(TestDeepTiff)
#include "tst_deeptiff.moc"
