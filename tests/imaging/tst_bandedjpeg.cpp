// SPDX-License-Identifier: GPL-3.0-or-later
// The JPEG made a band at a time on one thread against the JPEG of the whole picture,
// developed, rendered, given its detail and encoded on all threads: the same file, with
// the same thumbnail, on every sample, at both chroma samplings, for every flip that
// keeps the axes and on any number of threads.

#include "bandedjpeg.h"
#include "detail.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "pipelinetesting.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rawpipeline.h"
#include "rendering.h"
#include "testsamples.h"
#include "thumbnail.h"
#include "tonecurve.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

using imaging::Error;
using imaging::RawDecoder;

namespace {

// Each raw sample is turned into a JPEG by two routes, and the results are compared byte for byte.
// wholePicture and bandedPicture share openAndFit and written, and each fills a Made with the
// thumbnail and the finished file, so the two can be checked one after the other. A second test
// runs the whole conversion at three thread counts, and a third feeds numbered rows to the
// thumbnail sums with no raw file at all. The thread count is set outside any object of the test,
// so cleanup resets it after each data row.
struct Made {
    QByteArray file;
    std::vector<std::uint8_t> thumbnail;
};

// The JPEG in an unnamed file of folder, read back.
template <typename Write>
bool written(const QString &folder, const Write &write, QByteArray &bytes)
{
    // O_TMPFILE makes a file with no name in the folder, so nothing has to be removed afterwards:
    // the file is gone once its descriptor is closed.
    const int fd = ::open(folder.toLocal8Bit().constData(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Writing leaves the offset at the end of the file, and the reader below uses the same
    // descriptor, so without the rewind it would read nothing.
    bool ok = write(fd) == Error::Ok && ::lseek(fd, 0, SEEK_SET) == 0;
    QFile file;
    // Opened from a descriptor, a QFile leaves it open by default, which is why it is closed by
    // hand below, on success and on failure alike.
    ok = ok && file.open(fd, QIODevice::ReadOnly);
    if (ok)
        bytes = file.readAll();
    ::close(fd);
    // An empty file counts as a failure, so two writers that both produced nothing cannot pass as
    // equal.
    return ok && !bytes.isEmpty();
}

// A metadata segment that carries the thumbnail, as the EXIF record does.
std::vector<imaging::JpegSegment> segmentsWith(const std::vector<std::uint8_t> &thumbnail)
{
    return {{0xE1, thumbnail}};
}

struct Fit {
    imaging::RenderingFit rendering;
    std::unique_ptr<imaging::ToneTable> table = std::make_unique<imaging::ToneTable>();
};

bool openAndFit(const char *path, RawDecoder &decoder, Fit &fit)
{
    // unpack runs only when open succeeded, and the fit below needs both behind it.
    if (decoder.open(path) != Error::Ok || decoder.unpack() != Error::Ok)
        return false;
    fit.rendering = imaging::chooseRendering(decoder);
    imaging::buildToneTable(fit.rendering.curve, *fit.table);
    return true;
}

// The whole developed image rendered turned by flip, its detail, thumbnail and JPEG.
bool wholePicture(const char *path, int flip, std::uint32_t quality, const QString &folder,
                  Made &made)
{
    RawDecoder decoder;
    Fit fit;
    if (!openAndFit(path, decoder, fit)
        || decoder.develop(fit.rendering.matrix, imaging::developmentBalance(fit.rendering))
            != Error::Ok)
        return false;
    imaging::DevelopedImage image = decoder.image();
    // The flip of the test row replaces the file's own orientation, so one sample can stand for
    // several ways of holding the camera.
    image.flip = flip;
    imaging::RenderedImage picture = imaging::renderImage(image, *fit.table, fit.rendering.hue);
    // The detail comes before the thumbnail, which is therefore made from the sharpened picture.
    // Swapping the two steps would give another thumbnail, and so another file.
    imaging::enhanceDetail(picture);
    made.thumbnail = imaging::makeThumbnail(picture);
    return written(folder, [&](int fd) {
        return imaging::writeJpeg(fd, picture, quality, imaging::srgbIccProfile(),
                                  segmentsWith(made.thumbnail));
    }, made.file);
}

bool bandedPicture(const char *path, int flip, std::uint32_t quality, const QString &folder,
                   Made &made)
{
    RawDecoder decoder;
    Fit fit;
    if (!openAndFit(path, decoder, fit))
        return false;
    const std::unique_ptr<imaging::BayerBands> bands = decoder.bandByBand(
        fit.rendering.matrix, imaging::developmentBalance(fit.rendering));
    // No band source, or an area that the banded encoder does not take, is a failure here and not
    // a skip: every sample in the data must go by bands.
    if (!bands || !imaging::bandedJpegFits(decoder.cameraArea()))
        return false;
    imaging::BandedJpeg jpeg;
    imaging::developBandedJpeg(*bands, decoder.cameraArea(), flip, *fit.table, fit.rendering.hue,
                               quality, jpeg);
    // Copied before the write, because the lambda puts it into the metadata segment while the file
    // is being written.
    made.thumbnail = jpeg.thumbnail;
    return written(folder, [&](int fd) {
        return imaging::writeBandedJpeg(fd, jpeg, imaging::srgbIccProfile(),
                                        segmentsWith(made.thumbnail));
    }, made.file);
}

// A picture whose every value tells where it came from.
imaging::RenderedImage numberedPicture(unsigned width, unsigned height)
{
    imaging::RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    // The product alone would repeat every 256 values; i / 7 shifts each repeat. Value 0 is 0,
    // while value 256 is 9472 + 36, which is 36 in a byte.
    for (std::size_t i = 0; i < picture.rgb.size(); ++i)
        picture.rgb[i] = std::uint8_t(i * 37 + i / 7);
    return picture;
}

} // namespace

class BandedJpegTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void theBandedJpegIsTheWholePicturesJpeg_data();
    void theBandedJpegIsTheWholePicturesJpeg();
    void oneThreadAndManyWriteTheSameFile_data();
    void oneThreadAndManyWriteTheSameFile();
    void aThumbnailOfRowsInAnyOrderIsTheWholePicturesThumbnail_data();
    void aThumbnailOfRowsInAnyOrderIsTheWholePicturesThumbnail();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
};

void BandedJpegTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void BandedJpegTest::cleanup()
{
    // Qt runs this after a failed row too, so a thread count set by one row never reaches the
    // next.
    imaging::testing::setThreadCount(0);
    m_dir.reset();
}

void BandedJpegTest::theBandedJpegIsTheWholePicturesJpeg_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("flip");
    QTest::addColumn<int>("quality");
    QTest::addColumn<int>("threads");   // that make the banded one
    // Quality 10 encodes strips of 128 rows at full chroma, quality 5 strips of 256 rows
    // at half: the detail bands fit the strips either way.
    QTest::newRow("the 30D CR2, as shot, quality 10, one thread")
        << testsamples::eos30dCr2 << 0 << 10 << 1;
    // Flip 3 is both mirrorings at once, 1 for the columns and 2 for the rows. None of the flips
    // used here swaps width and height.
    QTest::newRow("the 30D CR2, turned half round, quality 5, two threads")
        << testsamples::eos30dCr2 << 3 << 5 << 2;
    QTest::newRow("the D30 CRW, as shot, quality 5, three threads")
        << testsamples::d30Crw << 0 << 5 << 3;
    QTest::newRow("the D30 CRW, rows mirrored, quality 10, one thread")
        << testsamples::d30Crw << 2 << 10 << 1;
    QTest::newRow("the first S40 CRW, columns mirrored, quality 10, two threads")
        << testsamples::powerShotS40Crw0101 << 1 << 10 << 2;
    QTest::newRow("the second S40 CRW, as shot, quality 1, eight threads")
        << testsamples::powerShotS40Crw0117 << 0 << 1 << 8;
}

void BandedJpegTest::theBandedJpegIsTheWholePicturesJpeg()
{
    QFETCH(QString, path);
    QFETCH(int, flip);
    QFETCH(int, quality);
    QFETCH(int, threads);
    const QByteArray file = path.toLocal8Bit();
    Made whole, banded;
    QVERIFY(wholePicture(file.constData(), flip, std::uint32_t(quality), m_dir->path(), whole));
    // Set only after the whole picture is made, so the row's count applies to the banded one
    // alone.
    imaging::testing::setThreadCount(unsigned(threads));
    QVERIFY(bandedPicture(file.constData(), flip, std::uint32_t(quality), m_dir->path(), banded));
    // Two empty thumbnails would compare equal, so emptiness is ruled out first.
    QVERIFY(!whole.thumbnail.empty());
    // The thumbnail is embedded in the file, so a difference in it would also show below; checked
    // first, it tells which of the two went wrong.
    QVERIFY(banded.thumbnail == whole.thumbnail);
    QCOMPARE(banded.file.size(), whole.file.size());
    QVERIFY(banded.file == whole.file);
}

void BandedJpegTest::oneThreadAndManyWriteTheSameFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("the 30D CR2") << QString::fromUtf8(testsamples::eos30dCr2);
    QTest::newRow("the D30 CRW") << QString::fromUtf8(testsamples::d30Crw);
}

// The whole conversion as a worker does it, with the metadata and the sidecar: on one
// or two threads a band at a time, on four the whole picture, as the stages it reports show.
void BandedJpegTest::oneThreadAndManyWriteTheSameFile()
{
    QFETCH(QString, path);
    const QString sidecar = m_dir->filePath("sidecar.xmp");
    {
        // The braces close and flush the sidecar before the loop opens it again by descriptor.
        QFile xmp(sidecar);
        QVERIFY(xmp.open(QIODevice::WriteOnly));
        xmp.write("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                  "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                  "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\"/></rdf:RDF>"
                  "</x:xmpmeta>");
    }
    QByteArray files[3];
    for (int i = 0; i < 3; ++i) {
        // The rounds use 4, 1 and 2 threads; the first one is the reference for the other two.
        imaging::testing::setThreadCount(i == 0 ? 4 : unsigned(i));
        // Both inputs are opened anew in each round, so no round starts at an offset left by the
        // one before.
        const int input = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        const int xmp = ::open(sidecar.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(input >= 0 && xmp >= 0);
        // Starts as true so that the check below passes only if the conversion itself clears it.
        bool ignored = true;
        bool byBands = false;
        const imaging::pipeline::StageObserver observer = [&byBands](const char *stage) {
            // Once a stage named "by bands" has been reported, the flag stays set, whatever stages
            // follow.
            byBands = byBands || QByteArray(stage).contains("by bands");
        };
        QVERIFY(written(m_dir->path(), [&](int fd) {
            return imaging::pipeline::developAndSave(input, fd, imaging::TargetType::Jpeg,
                                                     imaging::SaveSettings{10, 0, 0}, {xmp},
                                                     &ignored, observer);
        }, files[i]));
        ::close(input);
        ::close(xmp);
        QVERIFY(!ignored);
        QCOMPARE(byBands, i != 0);
    }
    // Three files that all lack the rating would still be equal, so its presence is checked on its
    // own.
    QVERIFY(files[0].contains("xmp:Rating=\"4\""));
    for (int i = 1; i < 3; ++i) {
        QCOMPARE(files[i].size(), files[0].size());
        QVERIFY(files[i] == files[0]);
    }
}

void BandedJpegTest::aThumbnailOfRowsInAnyOrderIsTheWholePicturesThumbnail_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("longSide");
    QTest::addColumn<int>("rowsAtATime");
    QTest::newRow("boxes of uneven sizes, two rows at a time") << 37 << 23 << 5 << 2;
    QTest::newRow("a tall picture, rows one by one") << 9 << 40 << 7 << 1;
    QTest::newRow("no smaller than the picture, three rows at a time") << 6 << 4 << 160 << 3;
    QTest::newRow("every row at once") << 160 << 107 << 31 << 107;
}

void BandedJpegTest::aThumbnailOfRowsInAnyOrderIsTheWholePicturesThumbnail()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, longSide);
    QFETCH(int, rowsAtATime);
    const imaging::RenderedImage picture = numberedPicture(unsigned(width), unsigned(height));
    imaging::ThumbnailSums sums{unsigned(width), unsigned(height), unsigned(longSide)};
    const std::size_t rowBytes = std::size_t(width) * 3;
    // From the last rows to the first.
    for (int end = height; end > 0; end -= rowsAtATime) {
        // The last step may be short. With 23 rows, two at a time, the first call takes rows 21
        // and 22, and the last, with end at 1, takes row 0 alone.
        const int first = std::max(0, end - rowsAtATime);
        // The pointer is to the first row handed over, not to the top of the picture; the row's
        // place is told by the first argument.
        sums.addRows(unsigned(first), unsigned(end - first), picture.rgb.data() + first * rowBytes,
                     rowBytes);
    }
    const std::vector<std::uint8_t> whole = imaging::makeThumbnail(picture, unsigned(longSide));
    QVERIFY(!whole.empty());
    QVERIFY(sums.jpeg() == whole);
}

QTEST_GUILESS_MAIN(BandedJpegTest)
#include "tst_bandedjpeg.moc"
