// SPDX-License-Identifier: GPL-3.0-or-later
// The library's own, faster steps against the slower ones they stand in for: the
// banded Bayer development against LibRaw's dcraw_process, and the JPEG encoded in
// strips on threads against one single-pass encode.

#include "outputchecks.h"

#include "jpegerrors.h"
#include "jpegwriter.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

#include <jpeglib.h>

using imaging::Error;
using imaging::RawDecoder;

namespace {

// A rendering matrix other than the identity, so that both developments are seen to
// apply it alike.
const imaging::ColourMatrix rendering = {{
    {0.7446, 0.2633, -0.0079},
    {-0.0423, 0.9398, 0.1025},
    {-0.0672, 0.0394, 1.0277},
}};

// A developed image copied out of its decoder, so that the results of two decoders can be held
// side by side.
struct Development {
    std::vector<std::uint16_t> linear;   // three values a pixel
    unsigned width = 0, height = 0;
    imaging::PixelArea cameraArea;
    int flip = 0;
};

// Each call uses a fresh decoder, so nothing carries over from one development to the next. It
// returns false if opening or developing fails, and result is then left untouched.
bool develop(const QString &path, RawDecoder::Developer developer,
             const imaging::WhiteBalance &balance, Development &result)
{
    RawDecoder decoder;
    if (decoder.open(path.toStdString()) != Error::Ok)
        return false;
    if (decoder.develop(rendering, balance, developer) != Error::Ok)
        return false;
    const imaging::DevelopedImage image = decoder.image();
    result.width = image.width;
    result.height = image.height;
    result.cameraArea = image.cameraArea;
    result.flip = image.flip;
    result.linear.resize(std::size_t(image.width) * image.height * 3);
    // Flattens the pixels to interleaved triples: index 7 is channel 1 of pixel 2. Only the first
    // three channels are taken.
    for (std::size_t i = 0; i < result.linear.size(); ++i)
        result.linear[i] = image.pixels[i / 3][i % 3];
    return true;
}

// Peak signal-to-noise ratio in decibels for a peak of 65535. The loop runs over the length of a,
// so b must be at least as long; callers compare the sizes first.
double psnr16(const std::vector<std::uint16_t> &a, const std::vector<std::uint16_t> &b)
{
    double error = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = double(a[i]) - b[i];
        error += d * d;
    }
    // Identical images would divide by zero below. Infinity passes any lower limit, as a perfect
    // match should.
    if (error == 0)
        return std::numeric_limits<double>::infinity();
    return 10 * std::log10(65535.0 * 65535.0 * double(a.size()) / error);
}

// Decodes with libjpeg and counts its warnings: a restart marker out of place, or
// entropy data that does not fit the frame, shows there and not in the pixels alone.
bool decodeStrictly(const QByteArray &bytes, QImage &image, long &warnings)
{
    jpeg_decompress_struct info;
    imaging::JpegErrors errors;
    // The error manager has to be in place before the decompressor is created, since libjpeg
    // already reports errors through it there.
    info.err = imaging::jumpingJpegErrors(errors);
    // A fatal libjpeg error jumps back to this point with a nonzero value instead of ending the
    // process. The decompressor is then released and the caller gets false, with warnings as it
    // was.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from this memory without copying it, so bytes must stay alive and
    // unchanged until decoding is over.
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Reading the header picks a default output colour space, so the choice has to come after it
    // and before decompression starts. RGB matches the three bytes a pixel of the QImage below.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image = QImage(int(info.output_width), int(info.output_height), QImage::Format_RGB888);
    while (info.output_scanline < info.output_height) {
        // QImage pads its rows to a multiple of four bytes, so each row address has to come from
        // scanLine and not from width times three.
        JSAMPROW row = image.scanLine(int(info.output_scanline));
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    // Read only after finishing, which runs on to the end of the file's image data, so that
    // warnings raised after the last row count too.
    warnings = errors.base.num_warnings;
    jpeg_destroy_decompress(&info);
    return true;
}

imaging::RenderedImage noisyGradient(unsigned width, unsigned height)
{
    imaging::RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    // A fixed seed makes the picture depend on its size alone.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-20, 20);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            std::uint8_t *p = picture.rgb.data() + (std::size_t(y) * width + x) * 3;
            p[0] = std::uint8_t(std::clamp(int(x * 255 / width) + noise(random), 0, 255));
            p[1] = std::uint8_t(std::clamp(int(y * 255 / height) + noise(random), 0, 255));
            // Tripled noise spreads blue over 68 to 188 in steps of 3, which gives the chroma
            // planes strong detail from pixel to pixel.
            p[2] = std::uint8_t(std::clamp(128 + noise(random) * 3, 0, 255));
        }
    return picture;
}

imaging::RenderedImage renderedSample(const QString &path)
{
    RawDecoder decoder;
    auto table = std::make_unique<imaging::ToneTable>();
    imaging::buildToneTable(imaging::standardToneCurve(), *table);
    // Developing is tried only after a successful open. If either fails an empty picture comes
    // back, which the caller detects by its width.
    if (decoder.open(path.toStdString()) != Error::Ok
        || decoder.develop(rendering) != Error::Ok)
        return {};
    return imaging::renderImage(decoder.image(), *table);
}

// Counts the byte pairs FF D0 to FF D7. The mask drops the low three bits, in which the markers
// cycle from 0 to 7, while FF D8 and FF D9, start and end of image, do not match. In entropy-coded
// data a real FF byte is followed by 00, so picture content cannot imitate a marker.
int restartMarkers(const QByteArray &bytes)
{
    int count = 0;
    for (int i = 0; i + 1 < bytes.size(); ++i)
        if (quint8(bytes[i]) == 0xFF && (quint8(bytes[i + 1]) & 0xF8) == 0xD0)
            ++count;
    return count;
}

} // namespace

// Lets QVariant hold a white balance, which the test table needs for its column. The macro has to
// stand outside any namespace and before the first use of the type as a column.
Q_DECLARE_METATYPE(imaging::WhiteBalance)

class TestFastDevelopment : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this once before the other slots and skips them if it fails, so an absent
    // sample is reported here by path or package and not as a string of decoding errors.
    void initTestCase()
    {
        QVERIFY2(QFile::exists(inspection::d30RawPath()), qPrintable(inspection::d30RawPath()));
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()),
                 "IMG_5952.CR2 is missing: install Debian's rawtran-doc");
    }

    void theOwnDevelopmentGivesLibRawsImage_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<imaging::WhiteBalance>("balance");
        // Left as constructed, the balance stands for none given, and the decoder falls back on
        // the recorded or automatic one.
        const imaging::WhiteBalance recorded;
        imaging::WhiteBalance given;
        given.multipliers[0] = 2.4f;
        given.multipliers[1] = 1.0f;
        given.multipliers[2] = 1.3f;
        QTest::newRow("the 30D CR2 with the white balance it records")
            << inspection::eos30dRawPath() << recorded;
        QTest::newRow("the 30D CR2 with a white balance given")
            << inspection::eos30dRawPath() << given;
        QTest::newRow("the D30 CRW, which records none, with LibRaw's automatic one")
            << inspection::d30RawPath() << recorded;
        QTest::newRow("the D30 CRW with a white balance given")
            << inspection::d30RawPath() << given;
    }

    void theOwnDevelopmentGivesLibRawsImage()
    {
        QFETCH(QString, sample);
        QFETCH(imaging::WhiteBalance, balance);
        // Both developments go through the same helper with the same matrix and balance, so the
        // developer is the only thing that differs.
        Development libraw, ours;
        QVERIFY(develop(sample, RawDecoder::Developer::LibRaw, balance, libraw));
        QVERIFY(develop(sample, RawDecoder::Developer::Fastest, balance, ours));
        // A failed QCOMPARE leaves the test at once, so the pixel comparison below is reached only
        // with equal widths and heights, and therefore equal vector lengths.
        QCOMPARE(ours.width, libraw.width);
        QCOMPARE(ours.height, libraw.height);
        QCOMPARE(ours.flip, libraw.flip);
        QCOMPARE(ours.cameraArea.left, libraw.cameraArea.left);
        QCOMPARE(ours.cameraArea.width, libraw.cameraArea.width);
        QCOMPARE(ours.cameraArea.height, libraw.cameraArea.height);
        const double agreement = psnr16(ours.linear, libraw.linear);
        // The two are not expected to match bit for bit. 45 dB is a root mean square difference of
        // about 369 out of 65535, or 0.56 percent.
        QVERIFY2(agreement > 45.0, qPrintable(QString("%1 dB").arg(agreement)));
    }

    void aWhiteBalanceGivenChangesTheColours()
    {
        imaging::WhiteBalance warmer;
        warmer.multipliers[0] = 3.0f;
        warmer.multipliers[1] = 1.0f;
        warmer.multipliers[2] = 1.0f;
        Development recorded, warm;
        QVERIFY(develop(inspection::eos30dRawPath(), RawDecoder::Developer::Fastest,
                        imaging::WhiteBalance(), recorded));
        QVERIFY(develop(inspection::eos30dRawPath(), RawDecoder::Developer::Fastest, warmer,
                        warm));
        double redToBlueRecorded = 0, redToBlueWarm = 0;
        // Steps through whole pixels, with red at i and blue at i + 2. Both developments come from
        // the same file, so one length serves for both. A pixel with red 1000 and blue 3000 adds
        // -2000, so a warmer picture has the larger sum.
        for (std::size_t i = 0; i < warm.linear.size(); i += 3) {
            redToBlueRecorded += double(recorded.linear[i]) - recorded.linear[i + 2];
            redToBlueWarm += double(warm.linear[i]) - warm.linear[i + 2];
        }
        QVERIFY(redToBlueWarm > redToBlueRecorded);
    }

    void jpegStripsDecodeToTheSinglePassPixels_data()
    {
        QTest::addColumn<QString>("sample");   // or empty for a made-up picture
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("quality");
        QTest::newRow("the 30D picture at quality 10, full chroma")
            << inspection::eos30dRawPath() << QSize() << 10;
        QTest::newRow("the 30D picture at quality 5, chroma halved")
            << inspection::eos30dRawPath() << QSize() << 5;
        QTest::newRow("the D30 picture at quality 10") << inspection::d30RawPath() << QSize() << 10;
        // 997 is 124 blocks of 8 and 5 columns, and 1283 is 160 blocks and 3 rows, so both the
        // right and the bottom edge need filling up.
        QTest::newRow("a height that ends in a part strip and a part block")
            << QString() << QSize(997, 1283) << 10;
        QTest::newRow("a picture of a part strip only") << QString() << QSize(33, 21) << 3;
        // At full chroma a row has 40000 / 8 = 5000 blocks, and sixteen rows make 80000. A JPEG
        // restart interval is a 16-bit number, at most 65535, so a strip this wide has to have
        // fewer rows.
        QTest::newRow("a picture too wide for sixteen block rows a strip")
            << QString() << QSize(40000, 70) << 10;
    }

    void jpegStripsDecodeToTheSinglePassPixels()
    {
        QFETCH(QString, sample);
        QFETCH(QSize, size);
        QFETCH(int, quality);
        const imaging::RenderedImage picture = sample.isEmpty()
            ? noisyGradient(unsigned(size.width()), unsigned(size.height()))
            : renderedSample(sample);
        // Catches a sample that could not be decoded, before an empty picture reaches the encoder.
        QVERIFY(picture.width > 0);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString strips = folder.filePath("strips.jpg");
        const QString single = folder.filePath("single.jpg");
        // Marker E1 is APP1, and the six payload bytes are the Exif signature with no data after
        // it, enough to recognise the segment in the output.
        const std::vector<imaging::JpegSegment> exif = {{0xE1, {'E', 'x', 'i', 'f', 0, 0}}};
        QFile stripsFile(strips), singleFile(single);
        QVERIFY(stripsFile.open(QIODevice::ReadWrite) && singleFile.open(QIODevice::ReadWrite));
        QCOMPARE(imaging::writeJpeg(stripsFile.handle(), picture, std::uint32_t(quality), {},
                                    exif, imaging::JpegEncoding::Strips),
                 Error::Ok);
        QCOMPARE(imaging::writeJpeg(singleFile.handle(), picture, std::uint32_t(quality), {},
                                    exif, imaging::JpegEncoding::SinglePass),
                 Error::Ok);
        // The encoder wrote through the bare descriptors, behind the back of the QFile objects.
        // Closing and opening again makes both read from the first byte.
        stripsFile.close();
        singleFile.close();
        QVERIFY(stripsFile.open(QIODevice::ReadOnly) && singleFile.open(QIODevice::ReadOnly));
        const QByteArray stripsBytes = stripsFile.readAll(), singleBytes = singleFile.readAll();
        // Without this check an encoder that quietly fell back to a single pass would satisfy all
        // the pixel comparisons. Small pictures are exempt, as one strip may hold them whole.
        if (picture.height > 256)
            QVERIFY(restartMarkers(stripsBytes) > 0);

        QImage fromStrips, fromSingle;
        // Starting at -1 means that a count never filled in cannot be taken for a decode without
        // warnings.
        long stripsWarnings = -1, singleWarnings = -1;
        QVERIFY(decodeStrictly(stripsBytes, fromStrips, stripsWarnings));
        QVERIFY(decodeStrictly(singleBytes, fromSingle, singleWarnings));
        QCOMPARE(stripsWarnings, 0L);
        QCOMPARE(fromStrips.size(), QSize(int(picture.width), int(picture.height)));
        // The loop below takes its bounds from the strips image alone, so equal sizes are required
        // before rows of the other are read.
        QCOMPARE(fromStrips.size(), fromSingle.size());
        int largest = 0;
        for (int y = 0; y < fromStrips.height(); ++y) {
            const uchar *a = fromStrips.constScanLine(y), *b = fromSingle.constScanLine(y);
            // Counts colour bytes, not pixels, and stops short of any padding at the end of the
            // row.
            for (int x = 0; x < fromStrips.width() * 3; ++x)
                largest = std::max(largest, std::abs(int(a[x]) - int(b[x])));
        }
        // The limit applies to the worst single channel value, so one damaged block fails the test
        // even in a large picture, where an average would hide it.
        QVERIFY2(largest <= 2, qPrintable(QString("largest difference %1").arg(largest)));
        // The length is given because a QByteArray built from the bare literal would end at the
        // first zero byte and look for four letters only.
        QVERIFY(stripsBytes.contains(QByteArray("Exif\0\0", 6)));
    }
};

QTEST_GUILESS_MAIN(TestFastDevelopment)
#include "tst_fastdevelopment.moc"
