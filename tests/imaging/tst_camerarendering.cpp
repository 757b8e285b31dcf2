// SPDX-License-Identifier: GPL-3.0-or-later
// The real RAW files come out looking like their camera's own JPEG, at least as sharp
// as before, with the shooting data the camera recorded.

#include "cielab.h"
#include "outputchecks.h"

#include "previewfit.h"
#include "rawconversion.h"
#include "rawdecoder.h"
#include "rendering.h"

#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using imaging::Error;

namespace {

using colour::Lab;
using colour::labOf;

// Mean CIE76 distance of block means, both pictures reduced to 48 blocks across, over the
// blocks whose preview colour the filter takes; the preview's slightly smaller field moves
// a block by a fraction of itself at most. count: how many blocks.
template <typename Filter>
double meanBlockDeltaE(const QImage &ours, const QImage &preview, Filter takes, int &count)
{
    const int width = 48, height = int(std::lround(48.0 * preview.height() / preview.width()));
    const QImage a = ours.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB888);
    const QImage b = preview.scaled(width, height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB888);
    double sum = 0;
    count = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uchar *pa = a.constScanLine(y) + x * 3, *pb = b.constScanLine(y) + x * 3;
            if (!takes(pb))
                continue;
            const double ra[3] = {double(pa[0]), double(pa[1]), double(pa[2])};
            const double rb[3] = {double(pb[0]), double(pb[1]), double(pb[2])};
            const Lab la = labOf(ra), lb = labOf(rb);
            sum += std::sqrt((la.l - lb.l) * (la.l - lb.l) + (la.a - lb.a) * (la.a - lb.a)
                             + (la.b - lb.b) * (la.b - lb.b));
            ++count;
        }
    return count ? sum / count : 0;
}

double blockDeltaE(const QImage &ours, const QImage &preview)
{
    int count = 0;
    return meanBlockDeltaE(ours, preview, [](const uchar *) { return true; }, count);
}

// The same over the blocks where the preview has a channel near clipping and another
// well below it: bright, saturated colours such as a sky or a red cap.
double nearClippedDeltaE(const QImage &ours, const QImage &preview, int &count)
{
    return meanBlockDeltaE(ours, preview, [](const uchar *pb) {
        return *std::max_element(pb, pb + 3) >= 240 && *std::min_element(pb, pb + 3) < 230;
    }, count);
}

// 99th percentile of the luma gradient at full size: how crisp the edges are.
double detailFigure(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    auto luma = [&](int x, int y) {
        const uchar *p = rgb.constScanLine(y) + x * 3;
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    std::vector<float> gradients;
    gradients.reserve(std::size_t(rgb.width()) * rgb.height());
    for (int y = 0; y + 1 < rgb.height(); ++y)
        for (int x = 0; x + 1 < rgb.width(); ++x) {
            const double l = luma(x, y);
            gradients.push_back(float(std::hypot(luma(x + 1, y) - l, luma(x, y + 1) - l)));
        }
    auto nth = gradients.begin() + std::ptrdiff_t(gradients.size() * 0.99);
    std::nth_element(gradients.begin(), nth, gradients.end());
    return *nth;
}

double rationalValue(const QString &text)
{
    const QStringList parts = text.split('/');
    if (parts.size() != 2 || parts[1].toDouble() == 0)
        return -1;
    return parts[0].toDouble() / parts[1].toDouble();
}

} // namespace

class TestCameraRendering : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_folder;

private slots:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(inspection::eos30dRawPath()),
                 "IMG_5952.CR2 is missing: install Debian's rawtran-doc");
        QVERIFY(m_folder.isValid());
        imaging::initialize();
    }

    void cleanupTestCase() { imaging::terminate(); }

    void looksLikeTheCamerasOwnJpeg_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<bool>("jpeg");
        QTest::addColumn<double>("maximumDeltaE");
        QTest::addColumn<double>("formerDetail");

        // The detail figures of the rendering before the fit and the sharpening; the
        // one fixed curve left the D30 about 15 dE from its preview.
        QTest::newRow("the 30D CR2 as JPEG") << inspection::eos30dRawPath() << true << 3.0 << 16.2;
        QTest::newRow("the D30 CRW as JPEG") << inspection::d30RawPath() << true << 4.0 << 32.6;
        QTest::newRow("the D30 CRW as TIFF") << inspection::d30RawPath() << false << 4.0 << 32.6;
    }

    void looksLikeTheCamerasOwnJpeg()
    {
        QFETCH(QString, sample);
        QFETCH(bool, jpeg);
        QFETCH(double, maximumDeltaE);
        QFETCH(double, formerDetail);

        const QString output = m_folder.path() + (jpeg ? "/out.jpg" : "/out.tif");
        QCOMPARE(convertRawFile(sample, output, jpeg, 10), Error::Ok);
        inspection::OutputImage image;
        QVERIFY(inspection::readOutput(output, image));
        const QImage preview = inspection::embeddedPreview(sample);
        QVERIFY(!preview.isNull());

        const double deltaE = blockDeltaE(image.pixels, preview);
        QVERIFY2(deltaE < maximumDeltaE, qPrintable(QString("dE %1").arg(deltaE)));
        const double detail = detailFigure(image.pixels);
        QVERIFY2(detail >= formerDetail, qPrintable(QString("detail %1").arg(detail)));

        // The D30's camera rendered warm wood; a cool or a neutral guess at its
        // unrecorded balance would not.
        const auto ours = inspection::channelMeans(image.pixels);
        const auto theirs = inspection::channelMeans(preview);
        const double warmth = ours[0] - ours[2], cameraWarmth = theirs[0] - theirs[2];
        QVERIFY2(std::abs(warmth - cameraWarmth) < 10,
                 qPrintable(QString("red - blue %1 against the camera's %2").arg(warmth).arg(cameraWarmth)));
    }

    void withoutItsPreviewAPictureStaysNearItsCamerasLook_data()
    {
        QTest::addColumn<QString>("sample");
        QTest::addColumn<double>("maximumDeltaE");
        // A fixed exposure gain leaves the 30D 14 dE from its camera's JPEG and the D30 9;
        // the daylight balance, the D30 (which records none) 24.
        QTest::newRow("the 30D CR2") << inspection::eos30dRawPath() << 7.0;
        QTest::newRow("the D30 CRW, with no recorded balance") << inspection::d30RawPath() << 8.5;
    }

    void withoutItsPreviewAPictureStaysNearItsCamerasLook()
    {
        QFETCH(QString, sample);
        QFETCH(double, maximumDeltaE);
        imaging::RawDecoder decoder;
        QCOMPARE(decoder.open(sample.toStdString()), Error::Ok);
        QCOMPARE(decoder.unpack(), Error::Ok);
        imaging::FitOptions options;
        options.ignorePreview = true;
        const imaging::RenderingFit fit = imaging::chooseRendering(decoder, options);
        QCOMPARE(fit.outcome, imaging::FitOutcome::NoPreview);
        auto table = std::make_unique<imaging::ToneTable>();
        imaging::buildToneTable(fit.curve, *table);
        QCOMPARE(decoder.develop(fit.matrix, imaging::developmentBalance(fit)), Error::Ok);
        const imaging::RenderedImage picture = imaging::renderImage(decoder.image(), *table, fit.hue);
        const QImage image(picture.rgb.data(), int(picture.width), int(picture.height),
                           int(picture.width) * 3, QImage::Format_RGB888);
        const double deltaE = blockDeltaE(image, inspection::embeddedPreview(sample));
        QVERIFY2(deltaE < maximumDeltaE, qPrintable(QString("dE %1").arg(deltaE)));
    }

    void brightSaturatedColoursFollowTheCamera()
    {
        // The D30's light sky and bright reds, which its camera renders in other hues
        // than one matrix for all colours can.
        const QString sample = inspection::d30RawPath();
        imaging::RawDecoder decoder;
        QCOMPARE(decoder.open(sample.toStdString()), Error::Ok);
        QCOMPARE(decoder.unpack(), Error::Ok);
        const imaging::RenderingFit fit = imaging::chooseRendering(decoder);
        QCOMPARE(fit.outcome, imaging::FitOutcome::Fitted);
        QVERIFY(!fit.hue.isIdentity());
        auto table = std::make_unique<imaging::ToneTable>();
        imaging::buildToneTable(fit.curve, *table);
        QCOMPARE(decoder.develop(fit.matrix, imaging::developmentBalance(fit)), Error::Ok);
        const QImage preview = inspection::embeddedPreview(sample);
        auto nearClipped = [&](const imaging::HueCorrection &hue, int &count) {
            const imaging::RenderedImage picture = imaging::renderImage(decoder.image(), *table, hue);
            const QImage image(picture.rgb.data(), int(picture.width), int(picture.height),
                               int(picture.width) * 3, QImage::Format_RGB888);
            return nearClippedDeltaE(image, preview, count);
        };
        int count = 0, sameCount = 0;
        const double corrected = nearClipped(fit.hue, count);
        const double uncorrected = nearClipped(imaging::HueCorrection(), sameCount);
        QVERIFY2(count >= 5, qPrintable(QString("%1 blocks").arg(count)));
        // About 3 dE76 with the correction, 7 without it.
        QVERIFY2(corrected < 4.5 && corrected < 0.6 * uncorrected,
                 qPrintable(QString("dE %1 on %2 blocks, %3 without the hue correction").arg(corrected).arg(count).arg(uncorrected)));

        // The converted file, by the worker's own pipeline, is corrected as well.
        const QString output = m_folder.path() + "/d30-colours.jpg";
        QCOMPARE(convertRawFile(sample, output, true, 10), Error::Ok);
        int convertedCount = 0;
        const double converted = nearClippedDeltaE(QImage(output), preview, convertedCount);
        QVERIFY2(converted < 4.5 && converted < 0.6 * uncorrected,
                 qPrintable(QString("dE %1 on %2 blocks of the converted file").arg(converted).arg(convertedCount)));
    }

    void crwOutputsCarryTheShootingData_data()
    {
        QTest::addColumn<bool>("jpeg");
        QTest::newRow("a JPEG") << true;
        QTest::newRow("a TIFF") << false;
    }

    void crwOutputsCarryTheShootingData()
    {
        QFETCH(bool, jpeg);
        const QString output = m_folder.path() + (jpeg ? "/d30.jpg" : "/d30.tif");
        QCOMPARE(convertRawFile(inspection::d30RawPath(), output, jpeg, 10), Error::Ok);
        const auto exif = inspection::exifFields(output);
        QCOMPARE(exif.value("Exif.Photo.ISOSpeedRatings"), QString("100"));
        QCOMPARE(rationalValue(exif.value("Exif.Photo.FocalLength")), 100.0);
        // The camera showed f/11; its APEX value gives 11.3.
        QCOMPARE(rationalValue(exif.value("Exif.Photo.FNumber")), 11.0);
        QCOMPARE(exif.value("Exif.Photo.ExifVersion"), QString("48 50 51 48"));
        QCOMPARE(rationalValue(exif.value("Exif.Image.XResolution")), 72.0);
        QCOMPARE(rationalValue(exif.value("Exif.Image.YResolution")), 72.0);
    }
};

QTEST_GUILESS_MAIN(TestCameraRendering)
#include "tst_camerarendering.moc"
