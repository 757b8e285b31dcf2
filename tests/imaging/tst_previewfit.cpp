// SPDX-License-Identifier: GPL-3.0-or-later
// The fit of the rendering to a camera's preview, on made-up sensor cells and previews:
// what it must reproduce, and the odd previews it must not follow.

#include "previewfit.h"

#include <QtTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

using namespace imaging;

Q_DECLARE_METATYPE(imaging::FitOutcome)

namespace imaging {
char *toString(FitOutcome outcome)
{
    return qstrdup(fitOutcomeText(outcome));
}
} // namespace imaging

namespace {

constexpr unsigned cellsWide = 240, cellsHigh = 160, cellSize = 4;
// Each preview pixel covers 2x2 cells, the whole frame.
constexpr unsigned previewWide = cellsWide / 2, previewHigh = cellsHigh / 2;

// A LibRaw-like camera matrix: rows sum to 1.
CameraColour cameraColour(bool asShotRecorded)
{
    CameraColour colour;
    colour.cameraToSrgb = {{{1.51, -0.58, 0.07}, {-0.05, 1.54, -0.49}, {0.07, -0.48, 1.41}}};
    colour.daylight = {{2.1, 1, 1.06}};
    colour.asShot = asShotRecorded ? RgbMultipliers{{1.9, 1, 1.3}} : colour.daylight;
    colour.asShotRecorded = asShotRecorded;
    return colour;
}

// Patches of random colours over a brightness ramp: something to register on, and
// every level and hue the fit needs.
CameraCells scene(std::uint32_t seed = 7, double brightness = 0.5)
{
    CameraCells cells;
    cells.width = cellsWide;
    cells.height = cellsHigh;
    cells.cellSize = cellSize;
    cells.rgb.resize(cellsWide * cellsHigh);
    cells.clipped.assign(cells.rgb.size(), 0);
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> level(0.05f, 1.0f);
    std::vector<std::array<float, 3>> patches(30 * 20);
    for (auto &patch : patches)
        patch = {level(random), level(random), level(random)};
    for (unsigned y = 0; y < cellsHigh; ++y)
        for (unsigned x = 0; x < cellsWide; ++x) {
            const auto &patch = patches[(y / 8) * 30 + x / 8];
            const float ramp = float(brightness * (0.1 + 0.9 * x / double(cellsWide)));
            // Camera RGB as the sensor sees a patch under daylight.
            cells.rgb[y * cellsWide + x] = {patch[0] * ramp / 2.1f, patch[1] * ramp,
                                            patch[2] * ramp / 1.06f};
        }
    return cells;
}

// The preview a camera with the given rendering would make of the cells.
PreviewImage previewOf(const CameraCells &cells, const CameraColour &colour,
                       const RgbMultipliers &balance,
                       const std::function<std::array<double, 3>(std::array<double, 3>)> &render)
{
    PreviewImage preview;
    preview.width = previewWide;
    preview.height = previewHigh;
    preview.rgb.resize(previewWide * previewHigh * 3);
    for (unsigned v = 0; v < previewHigh; ++v)
        for (unsigned u = 0; u < previewWide; ++u) {
            std::array<double, 3> sum = {0, 0, 0};
            for (unsigned dy = 0; dy < 2; ++dy)
                for (unsigned dx = 0; dx < 2; ++dx) {
                    const auto linear = developedColour(
                        cells.rgb[(v * 2 + dy) * cellsWide + u * 2 + dx], colour, balance);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += linear[c] / 4;
                }
            const auto out = render(sum);
            for (int c = 0; c < 3; ++c)
                preview.rgb[(v * previewWide + u) * 3 + c] =
                    std::uint8_t(std::lround(std::clamp(out[c], 0.0, 1.0) * 255));
        }
    return preview;
}

std::array<double, 3> cameraLook(std::array<double, 3> linear)
{
    // Brighter, with more contrast and more saturation than the standard rendering.
    const double l = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c) {
        const double saturated = std::max(0.0, l + 1.25 * (linear[c] - l));
        const double t = srgbEncode(std::min(1.0, 1.6 * saturated));
        out[c] = t + 0.12 * std::sin(2 * M_PI * t) * 0.5;
    }
    return out;
}

// Mean and largest difference, in 8-bit levels, between the fitted rendering of the
// cells and the preview, over the preview's pixels with no channel clipped at either end.
void compareWithPreview(const RenderingFit &fit, const CameraCells &cells,
                        const CameraColour &colour, const PreviewImage &preview, double &mean,
                        double &largest)
{
    const PreviewImage ours = previewOf(cells, colour, fit.whiteBalance,
                                        [&](std::array<double, 3> linear) { return renderedColour(fit, linear); });
    double sum = 0;
    largest = 0;
    unsigned count = 0;
    for (std::size_t i = 0; i < preview.rgb.size(); i += 3) {
        if (*std::max_element(&preview.rgb[i], &preview.rgb[i] + 3) >= 250
            || *std::min_element(&preview.rgb[i], &preview.rgb[i] + 3) <= 5)
            continue;
        for (int c = 0; c < 3; ++c) {
            const double d = std::abs(double(ours.rgb[i + c]) - double(preview.rgb[i + c]));
            sum += d;
            largest = std::max(largest, d);
            ++count;
        }
    }
    mean = sum / count;
}

bool isStandard(const RenderingFit &fit)
{
    return fit.curve == standardToneCurve() && fit.matrix == identityColourMatrix();
}

} // namespace

class TestPreviewFit : public QObject
{
    Q_OBJECT

private slots:
    void aGreyRampStaysInOrderAndNeutral_data()
    {
        QTest::addColumn<double>("previewGain");
        QTest::addColumn<bool>("withPreview");
        QTest::newRow("fitted to a bright preview") << 2.5 << true;
        QTest::newRow("fitted to a dark preview") << 0.3 << true;
        QTest::newRow("without a preview") << 1.0 << false;
    }

    void aGreyRampStaysInOrderAndNeutral()
    {
        QFETCH(double, previewGain);
        QFETCH(bool, withPreview);
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [&](std::array<double, 3> l) {
            std::array<double, 3> out{};
            for (int c = 0; c < 3; ++c)
                out[c] = srgbEncode(std::min(1.0, previewGain * l[c]));
            return out;
        });
        const RenderingFit fit = withPreview ? fitRendering(cells, colour, preview) : defaultRendering(colour);
        QCOMPARE(fit.outcome, withPreview ? FitOutcome::Fitted : FitOutcome::NoPreview);

        double previous = -1;
        for (int step = 0; step <= 1000; ++step) {
            const double grey = step / 1000.0;
            const auto out = renderedColour(fit, {grey, grey, grey});
            QVERIFY2(out[1] >= previous, qPrintable(QString("at %1").arg(grey)));
            QVERIFY(std::abs(out[0] - out[1]) < 0.5 / 255 && std::abs(out[2] - out[1]) < 0.5 / 255);
            previous = out[1];
        }
        QVERIFY(renderedColour(fit, {0, 0, 0})[1] < 0.06);
        QCOMPARE(renderedColour(fit, {1, 1, 1})[1], 1.0);
    }

    void aFitReproducesThePreview_data()
    {
        QTest::addColumn<bool>("standardLook");
        QTest::addColumn<bool>("asShotRecorded");
        QTest::newRow("a preview identical to our standard rendering") << true << true;
        QTest::newRow("a brighter, more saturated camera look") << false << true;
        QTest::newRow("a camera look without a recorded balance") << false << false;
    }

    void aFitReproducesThePreview()
    {
        QFETCH(bool, standardLook);
        QFETCH(bool, asShotRecorded);
        const CameraColour colour = cameraColour(asShotRecorded);
        const CameraCells cells = scene();
        // The camera balanced for the scene's daylight; without a record we start elsewhere.
        const CameraColour camera = cameraColour(true);
        const RgbMultipliers cameraBalance = colour.daylight;
        const RenderingFit standard = defaultRendering(camera);
        const PreviewImage preview = previewOf(cells, camera, cameraBalance, [&](std::array<double, 3> l) {
            return standardLook ? renderedColour(standard, l) : cameraLook(l);
        });
        CameraColour given = colour;
        if (!asShotRecorded)
            given.daylight = {{1.6, 1, 1.4}};   // a poor guess to start the balance from
        given.asShot = asShotRecorded ? cameraBalance : given.daylight;

        const RenderingFit fit = fitRendering(cells, given, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        QVERIFY2(fit.registration > 0.9, qPrintable(QString::number(fit.registration)));
        QVERIFY(std::abs(fit.previewLeft) < cellSize && std::abs(fit.previewTop) < cellSize);
        QVERIFY(std::abs(fit.previewScale - 2.0 * cellSize) < 0.05);
        if (asShotRecorded)
            QCOMPARE(fit.whiteBalance, cameraBalance);
        else
            QVERIFY2(std::abs(fit.whiteBalance[0] / 2.1 - 1) < 0.05 && std::abs(fit.whiteBalance[2] / 1.06 - 1) < 0.05,
                     qPrintable(QString("%1 %2").arg(fit.whiteBalance[0]).arg(fit.whiteBalance[2])));

        double mean = 0, largest = 0;
        compareWithPreview(fit, cells, given, preview, mean, largest);
        QVERIFY2(mean < 4 && largest < 64,
                 qPrintable(QString("mean %1, largest %2 levels").arg(mean).arg(largest)));
        if (!standardLook) {
            double unfitted = 0;
            compareWithPreview(defaultRendering(given), cells, given, preview, unfitted, largest);
            QVERIFY2(unfitted > 3 * mean, qPrintable(QString("unfitted %1 levels").arg(unfitted)));
        }
    }

    void anOddPreviewFallsBackToTheDefault_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<FitOutcome>("outcome");
        QTest::newRow("no preview at all") << 0 << FitOutcome::NoPreview;
        QTest::newRow("a tiny preview") << 1 << FitOutcome::PreviewTooSmall;
        QTest::newRow("an almost uniform preview") << 2 << FitOutcome::PreviewUniform;
        QTest::newRow("a preview that is mostly clipped") << 3 << FitOutcome::TooFewBlocks;
        QTest::newRow("a preview of another picture") << 4 << FitOutcome::NotRegistered;
    }

    void anOddPreviewFallsBackToTheDefault()
    {
        QFETCH(int, kind);
        QFETCH(FitOutcome, outcome);
        const CameraColour colour = cameraColour(true);
        const CameraCells cells = scene();
        auto standardLook = [&](std::array<double, 3> l) { return renderedColour(defaultRendering(colour), l); };
        PreviewImage preview;
        switch (kind) {
        case 1:
            preview.width = 40;
            preview.height = 26;
            preview.rgb.assign(40 * 26 * 3, 100);
            for (std::size_t i = 0; i < preview.rgb.size(); i += 7)
                preview.rgb[i] = 200;
            break;
        case 2:
            preview = previewOf(cells, colour, colour.asShot, standardLook);
            for (std::size_t i = 0; i < preview.rgb.size(); ++i)
                preview.rgb[i] = std::uint8_t(120 + preview.rgb[i] % 3);
            break;
        case 3:
            preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
                return std::array<double, 3>{srgbEncode(40 * l[0]), srgbEncode(40 * l[1]), srgbEncode(40 * l[2])};
            });
            break;
        case 4:
            preview = previewOf(scene(99), colour, colour.asShot, standardLook);
            break;
        default:
            break;
        }
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, outcome);
        QVERIFY(isStandard(fit));
        QCOMPARE(fit.whiteBalance, colour.asShot);
    }

    void clippedHighlightsStayNeutralWhite_data()
    {
        QTest::addColumn<bool>("asShotRecorded");
        QTest::newRow("with the recorded balance") << true;
        QTest::newRow("with a fitted balance") << false;
    }

    void clippedHighlightsStayNeutralWhite()
    {
        QFETCH(bool, asShotRecorded);
        CameraColour colour = cameraColour(asShotRecorded);
        CameraCells cells = scene(7, 0.8);
        // A warm camera look and a blown window.
        for (unsigned y = 60; y < 100; ++y)
            for (unsigned x = 100; x < 140; ++x) {
                cells.rgb[y * cellsWide + x] = {1, 1, 1};
                cells.clipped[y * cellsWide + x] = 1;
            }
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
            return std::array<double, 3>{srgbEncode(std::min(1.0, 1.2 * l[0])), srgbEncode(l[1]),
                                         srgbEncode(0.7 * l[2])};
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        // What the sensor clipped comes out white, and what is about to clip, grey.
        const auto white = renderedColour(fit, developedColour({1, 1, 1}, colour, fit.whiteBalance));
        QVERIFY(white[0] > 254.5 / 255 && white[1] > 254.5 / 255 && white[2] > 254.5 / 255);
        for (double level = 0.9; level <= 1.0; level += 0.01) {
            const auto out = renderedColour(fit, {level, level, level});
            QVERIFY(std::abs(out[0] - out[1]) < 0.5 / 255 && std::abs(out[2] - out[1]) < 0.5 / 255);
        }
    }

    void aMonochromePreviewGivesANeutralPicture()
    {
        const CameraColour colour = cameraColour(false);
        const CameraCells cells = scene();
        const PreviewImage preview = previewOf(cells, colour, colour.asShot, [](std::array<double, 3> l) {
            const double grey = srgbEncode(0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2]);
            return std::array<double, 3>{grey, grey, grey};
        });
        const RenderingFit fit = fitRendering(cells, colour, preview);
        QCOMPARE(fit.outcome, FitOutcome::Fitted);
        QVERIFY(fit.monochrome);
        for (const std::array<double, 3> linear : {std::array<double, 3>{0.8, 0.1, 0.1}, {0.1, 0.5, 0.1}, {0.05, 0.1, 0.7}}) {
            const auto out = renderedColour(fit, linear);
            QVERIFY(std::abs(out[0] - out[1]) < 1.0 / 255 && std::abs(out[2] - out[1]) < 1.0 / 255);
        }
        double mean = 0, largest = 0;
        compareWithPreview(fit, cells, colour, preview, mean, largest);
        QVERIFY2(mean < 2.5, qPrintable(QString("mean %1 levels").arg(mean)));
    }
};

QTEST_GUILESS_MAIN(TestPreviewFit)
#include "tst_previewfit.moc"
