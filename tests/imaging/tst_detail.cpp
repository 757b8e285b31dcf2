// SPDX-License-Identifier: GPL-3.0-or-later
// The detail pass (chroma median guided by the luma, noise-aware sharpening) on made-up
// pictures: the same bytes whatever the number of cores or the size of the bands it works
// in, flat colours left as they are,
// noise not amplified, no halos, and the colour of fine detail kept.

#include "deepdetail.h"
#include "detail.h"

#include <QtTest>

#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include <sched.h>

using namespace imaging;

namespace {

// Noise over a colour gradient, with a hard vertical edge and a red square.
RenderedImage madeUpPicture(unsigned width, unsigned height)
{
    RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    // The seed comes from the size alone, so a given size yields the same picture on every call
    // and a failing row can be repeated.
    std::mt19937 random(width * 7919u + height);
    std::uniform_int_distribution<int> noise(-12, 12);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            std::uint8_t *p = picture.rgb.data() + (std::size_t(y) * width + x) * 3;
            // Red and green are integer ramps, 40 to below 190 across and 60 to below 180 down,
            // while blue jumps from 70 to 200 at the middle column. With noise and the red square
            // counted in, values stay between 8 and 242, so the clamp below never flattens the
            // noise.
            int base[3] = {int(40 + 150 * x / width), int(60 + 120 * y / height), x < width / 2 ? 70 : 200};
            // Both comparisons are strict, so small pictures may have no square. At 37 by 23 it
            // covers columns 10 and 11 of row 6, and at 4 by 4 no column lies between 1 and 1.
            if (x > width / 4 && x < width / 3 && y > height / 4 && y < height / 3)
                base[0] = 230, base[1] = 30, base[2] = 20;
            for (int c = 0; c < 3; ++c)
                p[c] = std::uint8_t(std::clamp(base[c] + noise(random), 0, 255));
        }
    return picture;
}

RenderedImage uniformPicture(unsigned width, unsigned height, std::array<std::uint8_t, 3> colour)
{
    RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    // The bytes are interleaved R, G, B without row padding, so the index modulo 3 is the channel
    // whatever the width.
    for (std::size_t i = 0; i < picture.rgb.size(); ++i)
        picture.rgb[i] = colour[i % 3];
    return picture;
}

// A picture of the given size whose pixel (x, y) is colour(x, y).
RenderedImage pictureOf(unsigned width, unsigned height,
                        const std::function<std::array<int, 3>(unsigned, unsigned)> &colour)
{
    RenderedImage picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(std::size_t(width) * height * 3);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            // The callable runs exactly once a pixel, row by row from the top left. Callers that
            // draw random numbers in it depend on this for a repeatable picture.
            const std::array<int, 3> c = colour(x, y);
            for (int k = 0; k < 3; ++k)
                picture.rgb[(std::size_t(y) * width + x) * 3 + k] = std::uint8_t(std::clamp(c[k], 0, 255));
        }
    return picture;
}

// Points at the three bytes of one pixel inside the picture's own buffer. Nothing checks x and y
// against the size, and the pointer is good only until that buffer is resized or destroyed.
const std::uint8_t *pixelAt(const RenderedImage &picture, unsigned x, unsigned y)
{
    return picture.rgb.data() + (std::size_t(y) * picture.width + x) * 3;
}

// Weighs the stored bytes directly with the Rec. 709 factors, without undoing any tone curve. The
// factors add up to 1, so a grey pixel of level 120 has a luma of 120 and the limits in the tests
// can be read as 8-bit levels.
double lumaAt(const RenderedImage &picture, unsigned x, unsigned y)
{
    const std::uint8_t *p = pixelAt(picture, x, y);
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

// Spread of the luma and of R-G, B-G over the picture but its border.
void spreads(const RenderedImage &picture, double &luma, double &chroma)
{
    double s[3] = {0, 0, 0}, q[3] = {0, 0, 0}, n = 0;
    // Adding 4 on the left avoids subtracting from an unsigned height, which would wrap for tiny
    // pictures. Both sides must exceed 8 pixels, or n stays zero and the variances become NaN.
    for (unsigned y = 4; y + 4 < picture.height; ++y)
        for (unsigned x = 4; x + 4 < picture.width; ++x) {
            const std::uint8_t *p = pixelAt(picture, x, y);
            const double v[3] = {lumaAt(picture, x, y), double(p[0]) - p[1], double(p[2]) - p[1]};
            for (int c = 0; c < 3; ++c) {
                s[c] += v[c];
                q[c] += v[c] * v[c];
            }
            n += 1;
        }
    // Mean of the squares less the square of the mean. The values 118 and 122 give 14404 - 14400 =
    // 4, a spread of 2 levels.
    auto variance = [&](int c) { return q[c] / n - (s[c] / n) * (s[c] / n); };
    luma = std::sqrt(variance(0));
    // The two colour differences are joined by adding their variances. Independent noise of 2
    // levels in each channel gives 8 + 8, so a chroma spread of about 4, against about 1.5 for the
    // luma.
    chroma = std::sqrt(variance(1) + variance(2));
}

// The pass run from a thread allowed on one core only, so that it works in one band.
RenderedImage enhancedOnOneCore(RenderedImage picture, bool &pinned)
{
    // On Linux the affinity set here belongs to the calling thread and is inherited by threads it
    // starts. Pinning a short-lived worker therefore leaves the test's own thread free to use all
    // its cores afterwards.
    std::thread worker([&] {
        cpu_set_t all, one;
        CPU_ZERO(&one);
        // Set before the first early return, so the caller sees false when the pass was not run at
        // all.
        pinned = false;
        if (sched_getaffinity(0, sizeof all, &all) != 0)
            return;
        // Takes the first core of the allowed set instead of core 0, which a container or taskset
        // may have excluded.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        // The pass runs even when pinning fails, so the returned picture is evidence about one
        // core only if pinned is true.
        pinned = sched_setaffinity(0, sizeof one, &one) == 0;
        enhanceDetail(picture);
    });
    // The lambda holds references to picture and pinned. Joining keeps them alive for the worker
    // and makes its writes visible before the picture is returned.
    worker.join();
    return picture;
}

} // namespace

class DetailTest : public QObject
{
    Q_OBJECT

private slots:
    void oneCoreGivesTheSameBytesAsAll_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::newRow("the smallest picture the pass works on") << 4u << 4u;
        QTest::newRow("odd width and odd height") << 37u << 23u;
        QTest::newRow("a narrow, tall picture") << 9u << 41u;
        QTest::newRow("a picture of many rows for every core") << 1001u << 257u;
    }
    void oneCoreGivesTheSameBytesAsAll()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        cpu_set_t all;
        // With a single core both runs would be pinned alike and the comparison would prove
        // nothing, hence a skip and not a pass.
        if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2)
            QSKIP("needs at least two cores");
        const RenderedImage original = madeUpPicture(width, height);
        RenderedImage onAll = original;
        enhanceDetail(onAll);
        bool pinned = false;
        const RenderedImage onOne = enhancedOnOneCore(original, pinned);
        QVERIFY(pinned);
        QVERIFY(onAll.rgb != original.rgb);   // the pass did something
        QVERIFY(onOne.rgb == onAll.rgb);
    }

    // Each band is worked out from copies of the rows beside it that the chroma medians,
    // the chroma guide and the sharpening reach: a band one row short of them, or a
    // copy taken after a neighbour was overwritten, shows at the band's edges.
    void theBandsDoNotShowInThePicture_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::addColumn<unsigned>("bandRows");
        QTest::addColumn<bool>("deep");
        QTest::newRow("bands of two rows") << 37u << 61u << 2u << false;
        QTest::newRow("bands of six rows, the last one shorter") << 37u << 61u << 6u << false;
        QTest::newRow("bands of ten rows over an even height") << 40u << 60u << 10u << false;
        QTest::newRow("bands of 64 rows in a tall picture") << 23u << 301u << 64u << false;
        QTest::newRow("bands of three rows, taken as four") << 37u << 61u << 3u << false;
        QTest::newRow("at 16 bits, bands of two rows") << 37u << 61u << 2u << true;
        QTest::newRow("at 16 bits, bands of six rows") << 40u << 61u << 6u << true;
        QTest::newRow("at 16 bits, bands of 64 rows in a tall picture") << 23u << 301u << 64u << true;
    }
    void theBandsDoNotShowInThePicture()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        QFETCH(unsigned, bandRows);
        QFETCH(bool, deep);
        RenderedImage original = madeUpPicture(width, height);
        if (deep) {
            // Levels between the 8-bit ones too, as a 16-bit development gives them.
            std::mt19937 random(11);
            std::uniform_int_distribution<int> between(-128, 128);
            original.rgb16.resize(original.rgb.size());
            for (std::size_t i = 0; i < original.rgb.size(); ++i)
                original.rgb16[i] = std::uint16_t(std::clamp(original.rgb[i] * 257 + between(random), 0, 65535));
            original.rgb.clear();
        }
        DetailSettings whole;
        whole.bandRows = height + 1;   // one band: every plane the size of the picture's
        DetailSettings banded;
        banded.bandRows = bandRows;
        RenderedImage inOne = original, inBands = original;
        if (deep) {
            enhanceDeepDetail(inOne, whole);
            enhanceDeepDetail(inBands, banded);
            QVERIFY(inOne.rgb16 != original.rgb16);   // the pass did something
        } else {
            enhanceDetail(inOne, whole);
            enhanceDetail(inBands, banded);
            QVERIFY(inOne.rgb != original.rgb);
        }
        const std::size_t rowValues = std::size_t(width) * 3;
        for (unsigned y = 0; y < height; ++y) {
            const bool same = deep
                ? std::equal(inOne.rgb16.begin() + y * rowValues, inOne.rgb16.begin() + (y + 1) * rowValues,
                             inBands.rgb16.begin() + y * rowValues)
                : std::equal(inOne.rgb.begin() + y * rowValues, inOne.rgb.begin() + (y + 1) * rowValues,
                             inBands.rgb.begin() + y * rowValues);
            if (!same)
                QFAIL(qPrintable(QString("row %1 differs").arg(y)));
        }
    }

    void flatNoiseIsNotAmplified_data()
    {
        // The standard deviation of the noise, in 8-bit levels.
        QTest::addColumn<double>("noise");
        QTest::newRow("a clean picture") << 0.8;
        QTest::newRow("a picture at a middle sensitivity") << 2.0;
        QTest::newRow("a noisy picture") << 5.0;
    }
    void flatNoiseIsNotAmplified()
    {
        QFETCH(double, noise);
        // Grey with noise in each channel, as a sensor's: luma and colour noise both.
        std::mt19937 random(5);
        std::normal_distribution<double> spread(0, noise);
        RenderedImage picture = pictureOf(160, 120, [&](unsigned, unsigned) {
            // Three separate draws make the channels independent, which is what gives colour
            // noise; one draw shared by all three would leave R-G and B-G at zero.
            return std::array<int, 3>{int(std::lround(120 + spread(random))), int(std::lround(120 + spread(random))),
                                      int(std::lround(120 + spread(random)))};
        });
        double lumaBefore = 0, chromaBefore = 0;
        spreads(picture, lumaBefore, chromaBefore);
        enhanceDetail(picture);
        double lumaAfter = 0, chromaAfter = 0;
        spreads(picture, lumaAfter, chromaAfter);
        // Rounding the changed colour to whole levels again adds its own 0.3 levels.
        const double allowed = std::sqrt(lumaBefore * lumaBefore + 0.1) + 0.02;
        // Independent errors add as variances, so 0.1 is roughly 0.3 squared. A luma spread of 1.5
        // may end at sqrt(2.25 + 0.1) + 0.02, about 1.55.
        QVERIFY2(lumaAfter <= allowed, qPrintable(QString("luma noise %1 from %2").arg(lumaAfter).arg(lumaBefore)));
        // Colour noise has to fall by more than 40 percent, for example from 4 levels to below
        // 2.4.
        QVERIFY2(chromaAfter < 0.6 * chromaBefore,
                 qPrintable(QString("colour noise %1 from %2").arg(chromaAfter).arg(chromaBefore)));
    }

    void aFlatPatchGainsNoLumaNoise_data()
    {
        QTest::addColumn<double>("noise");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::newRow("a clean grey") << 0.8 << 120 << 120 << 120;
        QTest::newRow("a grey at a middle sensitivity") << 2.0 << 120 << 120 << 120;
        QTest::newRow("a noisy grey") << 5.0 << 120 << 120 << 120;
        QTest::newRow("a clean sky blue") << 0.8 << 95 << 140 << 200;
        QTest::newRow("a warm brown at a middle sensitivity") << 2.0 << 150 << 105 << 70;
    }
    void aFlatPatchGainsNoLumaNoise()
    {
        QFETCH(double, noise);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        // The colour noise taken out changes every pixel, and its new colour rounded to
        // whole levels again carries its own error into the luma.
        std::mt19937 random(11);
        std::normal_distribution<double> spread(0, noise);
        RenderedImage picture = pictureOf(160, 120, [&](unsigned, unsigned) {
            return std::array<int, 3>{int(std::lround(red + spread(random))), int(std::lround(green + spread(random))),
                                      int(std::lround(blue + spread(random)))};
        });
        double lumaBefore = 0, chromaBefore = 0;
        spreads(picture, lumaBefore, chromaBefore);
        enhanceDetail(picture);
        double lumaAfter = 0, chromaAfter = 0;
        spreads(picture, lumaAfter, chromaAfter);
        QVERIFY2(lumaAfter <= lumaBefore, qPrintable(QString("luma noise %1 from %2").arg(lumaAfter).arg(lumaBefore)));
    }

    void anEdgeIsSharpenedWithoutAHalo_data()
    {
        QTest::addColumn<int>("dark");
        QTest::addColumn<int>("bright");
        QTest::newRow("a strong edge") << 30 << 220;
        QTest::newRow("a moderate edge") << 90 << 150;
    }
    void anEdgeIsSharpenedWithoutAHalo()
    {
        QFETCH(int, dark);
        QFETCH(int, bright);
        // A vertical edge, softened over a few pixels as a lens and demosaicing leave it.
        RenderedImage picture = pictureOf(96, 64, [&](unsigned x, unsigned) {
            const double t = std::clamp((double(x) - 46) / 4, 0.0, 1.0);
            const int level = int(std::lround(dark + (bright - dark) * t));
            return std::array<int, 3>{level, level, level};
        });
        const RenderedImage before = picture;
        enhanceDetail(picture);
        double steepestBefore = 0, steepestAfter = 0;
        // A halo shows from about 10 levels beyond the edge's sides; the sharpening may
        // go 8 beyond them at most.
        for (unsigned y = 8; y < 56; ++y)
            for (unsigned x = 8; x + 8 < 96; ++x) {
                const double l = lumaAt(picture, x, y);
                QVERIFY2(l >= dark - 8.5 && l <= bright + 8.5, qPrintable(QString("%1 at %2").arg(l).arg(x)));
                steepestBefore = std::max(steepestBefore, lumaAt(before, x + 1, y) - lumaAt(before, x, y));
                steepestAfter = std::max(steepestAfter, lumaAt(picture, x + 1, y) - lumaAt(picture, x, y));
            }
        QVERIFY2(steepestAfter > steepestBefore * 1.1,
                 qPrintable(QString("steepest step %1 from %2").arg(steepestAfter).arg(steepestBefore)));
    }

    void fineDetailKeepsItsColour_data()
    {
        QTest::addColumn<unsigned>("lineWidth");
        QTest::newRow("twigs one pixel wide") << 1u;
        QTest::newRow("twigs two pixels wide") << 2u;
    }
    void fineDetailKeepsItsColour()
    {
        QFETCH(unsigned, lineWidth);
        // Thin brown twigs across a blue sky, every 9 pixels.
        const std::array<int, 3> sky = {110, 150, 215}, twig = {105, 72, 45};
        auto onTwig = [&](unsigned x) { return x % 9 < lineWidth; };
        RenderedImage picture = pictureOf(128, 96, [&](unsigned x, unsigned) { return onTwig(x) ? twig : sky; });
        enhanceDetail(picture);
        double kept = 0;
        unsigned count = 0;
        // Starting at column 9 leaves out the twig on the left border, where neighbours are
        // missing on one side.
        for (unsigned y = 8; y < 88; ++y)
            for (unsigned x = 9; x < 118; ++x)
                if (onTwig(x)) {
                    const std::uint8_t *p = pixelAt(picture, x, y);
                    // The twig's own R-B, from -170 for the sky to +60 for the twig.
                    kept += (double(p[0]) - p[2] - (sky[0] - sky[2])) / double((twig[0] - twig[2]) - (sky[0] - sky[2]));
                    // A pixel left at R-B = 27 counts as (27 + 105) / 165 = 0.8: untouched twig
                    // gives 1 and pure sky gives 0.
                    ++count;
                }
        // The limit applies to the mean over all the twig pixels visited, so single pixels may
        // keep less than 0.7.
        kept /= count;
        QVERIFY2(kept > 0.7, qPrintable(QString("%1 of the twigs' colour kept").arg(kept)));
    }

    void aFlatColourStaysThatColour_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::newRow("mid grey") << 64u << 48u << 128 << 128 << 128;
        QTest::newRow("white") << 33u << 17u << 255 << 255 << 255;
        QTest::newRow("a saturated red, odd size") << 35u << 21u << 255 << 0 << 0;
        QTest::newRow("a dark blue") << 40u << 40u << 10 << 20 << 90;
        QTest::newRow("a warm wood brown") << 101u << 7u << 159 << 110 << 70;
    }
    void aFlatColourStaysThatColour()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        const std::array<std::uint8_t, 3> colour = {std::uint8_t(red), std::uint8_t(green),
                                                    std::uint8_t(blue)};
        RenderedImage picture = uniformPicture(width, height, colour);
        enhanceDetail(picture);
        int worst = 0;
        // Borders and corners are included here, so wrong handling of missing neighbours would
        // show as a shifted colour. One level is allowed for rounding.
        for (std::size_t i = 0; i < picture.rgb.size(); ++i)
            worst = std::max(worst, std::abs(int(picture.rgb[i]) - int(colour[i % 3])));
        QVERIFY2(worst <= 1, qPrintable(QStringLiteral("a channel moved by %1").arg(worst)));
    }
};

// The guiless main creates no GUI application, so the test runs without a display. The moc file is
// included after it because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(DetailTest)
#include "tst_detail.moc"
