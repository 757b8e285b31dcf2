// SPDX-License-Identifier: GPL-3.0-or-later
// Our banded Bayer development against LibRaw's steps done plainly over the whole image,
// on its plain loops and on its AVX2 ones: the same values, at the image's borders, at
// the bands' seams, at zero, at white and beyond, on odd sizes; and the real samples'
// pictures the same on both paths.

#include "bayerdevelopment.h"
#include "pipelinetesting.h"
#include "rawpipeline.h"

#include "testsamples.h"

#include <QFileInfo>
#include <QtTest>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace imaging;

namespace {

// Made-up sensor data goes through a slow reference and through the banded development, and the
// two must agree in every value. makeSample builds the data, developPlainly does each step over
// the whole image, developBanded calls the real code, and firstDifference names the first place
// where they part. The banded code runs twice against the one reference, first with the plain
// loops forced and then without, if the processor has AVX2. Real files go through the pipeline
// both ways and are compared with each other. The two switches outlive a test, so cleanup resets
// them.
const unsigned black = 128;
const unsigned white = 4095;   // black included

// Camera RGB to output with negative terms and a sum above one, so that the conversion
// clips below zero and above 65535.
const float matrix[3][3] = {
    {1.8f, -0.6f, -0.2f},
    {-0.3f, 1.5f, -0.2f},
    {0.1f, -0.7f, 1.6f},
};

enum class Content { Noise, BelowBlack, AboveWhite, Checks, Ramps };

// mosaic.raw points into raw's buffer. Returning a Sample by move keeps that buffer, but a copy
// would still point into the original's, and must not outlive it.
struct Sample {
    std::vector<std::uint16_t> raw;
    BayerMosaic mosaic;
    WhiteBalance balance;
};

// Sensor values with a two-column, three-row margin around the visible area, as real
// files have, which must not be read.
Sample makeSample(unsigned width, unsigned height, int layout, Content content)
{
    Sample s;
    // The pitch leaves two columns to the left and three to the right of the visible area; the six
    // extra rows below are three above it and three under it.
    const unsigned left = 2, top = 3, pitch = width + 5;
    s.raw.assign(std::size_t(pitch) * (height + 6), 60000);
    // The seed depends only on the size and the content, so a row of the data gets the same values
    // on each run.
    std::mt19937 random(width * 7919u + height + unsigned(content));
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            unsigned value = 0;
            switch (content) {
            case Content::Noise:
                // Up to 4695, so the noise has values below black and above white as well as
                // between them.
                value = std::uniform_int_distribution<unsigned>(0, white + 600)(random);
                break;
            case Content::BelowBlack:
                value = std::uniform_int_distribution<unsigned>(0, black)(random);
                break;
            case Content::AboveWhite:
                value = std::uniform_int_distribution<unsigned>(white - 50, 65535)(random);
                break;
            case Content::Checks:
                // Blocks three columns wide and two rows high, alternating between 4295 and 0. The
                // odd width makes the edges fall on different colours of the mosaic.
                value = ((x / 3 + y / 2) & 1) ? white + 200 : 0;
                break;
            case Content::Ramps:
                // Wraps after 4095: in the top row, column 110 holds 4070 and column 111 holds 11,
                // so the ramps have sharp steps too.
                value = (x * 37 + y * 11) % (white + 1);
                break;
            }
            s.raw[std::size_t(y + top) * pitch + x + left] = std::uint16_t(value);
        }
    // Indexed by row, then column. Sites 1 and 3 are the two greens, kept apart here because each
    // has its own multiplier.
    static const int layouts[4][2][2] = {
        {{0, 1}, {3, 2}},   // RGGB
        {{1, 0}, {2, 3}},   // GRBG
        {{2, 3}, {1, 0}},   // BGGR
        {{3, 2}, {0, 1}},   // GBRG
    };
    s.mosaic.raw = s.raw.data();
    s.mosaic.rawPitch = pitch;
    s.mosaic.visibleLeft = left;
    s.mosaic.visibleTop = top;
    s.mosaic.width = width;
    s.mosaic.height = height;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            s.mosaic.site[r][c] = layouts[layout][r][c];
            s.mosaic.black[r][c] = black + unsigned(r * 2 + c);   // a little different by site
        }
    s.mosaic.white = white;
    s.mosaic.commonBlack = black;
    // White with the black taken off, 3967, because the scaling below is applied after the black
    // is subtracted.
    s.mosaic.knownWhite = white - black;
    s.balance.multipliers[0] = 2.2f;
    s.balance.multipliers[1] = 1.0f;
    s.balance.multipliers[2] = 1.6f;
    s.balance.multipliers[3] = 1.0f;
    return s;
}

int clip(int v)
{
    return v < 0 ? 0 : v > 65535 ? 65535 : v;
}

// LibRaw's scale_colors, border_interpolate(3), PPG and convert_to_rgb, in its order,
// in place over the whole image, four values a pixel.
std::vector<std::uint16_t> developPlainly(const Sample &s)
{
    const BayerMosaic &m = s.mosaic;
    const int w = int(m.width), h = int(m.height);
    float mul[4];
    std::copy(s.balance.multipliers, s.balance.multipliers + 4, mul);
    double weakest = DBL_MAX;
    for (float v : mul)
        weakest = std::min(weakest, double(v));
    float scale[4];
    for (int c = 0; c < 4; ++c) {
        mul[c] = float(mul[c] / weakest);
        // The weakest multiplier becomes 1. Green is scaled by 65535 / 3967, about 16.52, and red
        // by 2.2 times that, about 36.34, so red clips well before the sensor's white.
        scale[c] = float(mul[c] * 65535.0 / m.knownWhite);
    }
    // Folds the second green into channel 1. The black level and the scale are still looked up by
    // site, so the two greens keep their own.
    auto fc = [&](int y, int x) {
        const int site = m.site[y & 1][x & 1];
        return site == 3 ? 1 : site;
    };
    std::vector<std::uint16_t> image(std::size_t(w) * h * 4, 0);
    auto pix = [&](int y, int x) { return &image[(std::size_t(y) * w + x) * 4]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned value = m.raw[std::size_t(y + int(m.visibleTop)) * m.rawPitch
                                         + m.visibleLeft + unsigned(x)];
            const unsigned b = m.black[y & 1][x & 1];
            const float sc = scale[m.site[y & 1][x & 1]];
            // The test against black comes first because the subtraction is unsigned and would
            // wrap below it. A raw 4095 on a green site with black 129 gives 3966 x 16.52, cut to
            // 65518.
            pix(y, x)[fc(y, x)] = std::uint16_t(
                value > b ? clip(int(float(int(value - b)) * sc)) : 0);
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // In the inner rows the column jumps from 3 to w - 3, so only a frame three pixels
            // wide is filled here; the passes below reach three pixels to each side and leave it
            // to this one.
            if (x == 3 && y >= 3 && y < h - 3)
                x = w - 3;
            unsigned sum[3] = {}, count[3] = {};
            for (int yy = y - 1; yy <= y + 1; ++yy)
                for (int xx = x - 1; xx <= x + 1; ++xx)
                    if (yy >= 0 && yy < h && xx >= 0 && xx < w) {
                        // Only the value a neighbour measured itself is added, never one filled in
                        // by this loop, so the order of the pixels does not matter.
                        sum[fc(yy, xx)] += pix(yy, xx)[fc(yy, xx)];
                        ++count[fc(yy, xx)];
                    }
            // The pixel's own measured colour is kept, and a colour with no neighbour in the image
            // is left alone, which also avoids dividing by zero.
            for (int c = 0; c < 3; ++c)
                if (c != fc(y, x) && count[c])
                    pix(y, x)[c] = std::uint16_t(sum[c] / count[c]);
        }
    // Steps in pixels: right, down, left, up, and right again. Two neighbouring entries added give
    // a diagonal, so the last pass can use the same table; each step is multiplied by 4 to index
    // values.
    const int dir[5] = {1, w, -1, -w, 1};
    // Fills green where red or blue was measured. Green is the only odd channel number, so the low
    // bit moves the start from column 3 to 4 when column 3 is green.
    for (int y = 3; y < h - 3; ++y)
        for (int x = 3 + (fc(y, 3) & 1); x < w - 3; x += 2) {
            const int c = fc(y, x);
            std::uint16_t *p = pix(y, x);
            int diff[2], guess[2];
            for (int i = 0; i < 2; ++i) {
                const int d = dir[i] * 4;
                // Four times the green wanted. With greens 100 and 120 beside a red of 200, and
                // 200 two pixels off on both sides, it is 840 - 400 = 440, so 110.
                guess[i] = (p[-d + 1] + p[c] + p[d + 1]) * 2 - p[-2 * d + c] - p[2 * d + c];
                diff[i] = (std::abs(p[-2 * d + c] - p[c]) + std::abs(p[2 * d + c] - p[c])
                           + std::abs(p[-d + 1] - p[d + 1])) * 3
                    + (std::abs(p[3 * d + 1] - p[d + 1]) + std::abs(p[-3 * d + 1] - p[-d + 1])) * 2;
            }
            // The direction with the smaller gradient wins, and a tie goes to the horizontal one.
            const int d = dir[diff[0] > diff[1]] * 4;
            // The result is held between the two greens next to it. If the red in the middle were
            // 300 and the ones two pixels off still 200, the guess of 160 would be cut to 120.
            const int lo = std::min(p[d + 1], p[-d + 1]), hi = std::max(p[d + 1], p[-d + 1]);
            p[1] = std::uint16_t(std::clamp(guess[diff[0] > diff[1]] >> 2, lo, hi));
        }
    // Fills red and blue on the green sites. This needs the green pass finished, as it works with
    // the difference between a colour and the green at the same pixel.
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1 + (fc(y, 2) & 1), c = fc(y, x + 1); x < w - 1; x += 2) {
            std::uint16_t *p = pix(y, x);
            // The row's own second colour comes from left and right, the other from above and
            // below; 2 - cc swaps red, 0, and blue, 2.
            for (int i = 0, cc = c; i < 2; ++i, cc = 2 - cc) {
                const int d = dir[i] * 4;
                p[cc] = std::uint16_t(clip((p[-d + cc] + p[d + cc] + 2 * p[1] - p[-d + 1] - p[d + 1]) >> 1));
            }
        }
    // Fills blue on red sites and red on blue ones, from the four diagonal neighbours.
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1 + (fc(y, 1) & 1), c = 2 - fc(y, x); x < w - 1; x += 2) {
            std::uint16_t *p = pix(y, x);
            int diff[2], guess[2];
            for (int i = 0; i < 2; ++i) {
                // The two diagonals: w + 1, down to the right, and w - 1, down to the left.
                const int d = (dir[i] + dir[i + 1]) * 4;
                diff[i] = std::abs(p[-d + c] - p[d + c]) + std::abs(p[-d + 1] - p[1])
                    + std::abs(p[d + 1] - p[1]);
                guess[i] = p[-d + c] + p[d + c] + 2 * p[1] - p[-d + 1] - p[d + 1];
            }
            // Each guess is twice the value, so the better one is halved. On a tie both are added,
            // which makes four times the value, hence the shift by two.
            p[c] = std::uint16_t(diff[0] != diff[1] ? clip(guess[diff[0] > diff[1]] >> 1)
                                                    : clip((guess[0] + guess[1]) >> 2));
        }
    for (std::size_t i = 0; i < image.size(); i += 4) {
        // All three are copied first, since the loop writes its results over the pixel it reads
        // from.
        const float rgb[3] = {float(image[i]), float(image[i + 1]), float(image[i + 2])};
        for (int c = 0; c < 3; ++c) {
            float value = 0;
            for (int j = 0; j < 3; ++j)
                value += matrix[c][j] * rgb[j];
            // Full red alone gives 1.8 x 65535 = 117963 for the red output, clipped to 65535, and
            // about -19660 for the green one, clipped to 0.
            image[i + c] = std::uint16_t(clip(int(value)));
        }
        // firstDifference compares the fourth value as well, so the banded development has to
        // leave a zero there too.
        image[i + 3] = 0;
    }
    return image;
}

std::vector<std::uint16_t> developBanded(const Sample &s)
{
    const DevelopedPixels developed = developBayer(s.mosaic, s.balance, matrix);
    // A development that gave nothing becomes an empty vector, which firstDifference reports as a
    // difference in size.
    if (!developed.pixels)
        return {};
    // The pixels are read as one block without gaps between the rows, four values each.
    const std::uint16_t *first = &developed.pixels[0][0];
    return std::vector<std::uint16_t>(first, first + std::size_t(developed.width) * developed.height * 4);
}

// "" or where and how two developments differ first.
QString firstDifference(const std::vector<std::uint16_t> &a, const std::vector<std::uint16_t> &b,
                        unsigned width)
{
    if (a.size() != b.size())
        return QStringLiteral("%1 values against %2").arg(a.size()).arg(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) {
            // Value 1234 at a width of 37 is pixel 308, so row 8, column 12, channel 2.
            const std::size_t pixel = i / 4;
            return QStringLiteral("row %1 column %2 channel %3: %4 against %5")
                .arg(pixel / width).arg(pixel % width).arg(i % 4).arg(a[i]).arg(b[i]);
        }
    return QString();
}

bool hasAvx2()
{
#if defined(__x86_64__)
    // Asked of the processor at run time; on other architectures the answer is no and the AVX2
    // checks are skipped.
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool developSample(const char *path, std::vector<std::uint8_t> &pixels)
{
    const int input = ::open(path, O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return false;
    pipeline::DevelopedPicture picture;
    const bool ok = pipeline::developRawFile(input, picture) == Error::Ok;
    ::close(input);
    if (ok)
        pixels.assign(picture.pixels.rgb.begin(), picture.pixels.rgb.end());
    return ok;
}

} // namespace

// Lets Content be a column of test data. The macro has to stand outside any namespace, and before
// the class that uses the type.
Q_DECLARE_METATYPE(Content)

class TestBayerDevelopment : public QObject
{
    Q_OBJECT

private slots:
    // Qt runs this after each data row, also when a check has failed and left the test early with
    // a switch still set.
    void cleanup()
    {
        testing::usePlainDevelopment(false);
        testing::setThreadCount(0);
    }

    void bothPathsGiveLibRawsStepsDonePlainly_data()
    {
        QTest::addColumn<unsigned>("width");
        QTest::addColumn<unsigned>("height");
        QTest::addColumn<int>("layout");
        QTest::addColumn<Content>("content");
        QTest::addColumn<unsigned>("threads");

        QTest::newRow("noise over the whole range, red first, three bands and a short one")
            << 203u << 211u << 0 << Content::Noise << 3u;
        QTest::newRow("noise, green then red first, an odd width and height")
            << 37u << 83u << 1 << Content::Noise << 2u;
        QTest::newRow("noise, blue first, on one thread") << 61u << 130u << 2 << Content::Noise << 1u;
        QTest::newRow("noise, green then blue first, the smallest size developed")
            << 16u << 16u << 3 << Content::Noise << 2u;
        QTest::newRow("every value at or below black") << 45u << 70u << 0 << Content::BelowBlack << 2u;
        QTest::newRow("every value at white or above it, up to 65535")
            << 45u << 70u << 1 << Content::AboveWhite << 2u;
        QTest::newRow("hard edges between zero and beyond white")
            << 99u << 129u << 2 << Content::Checks << 2u;
        QTest::newRow("smooth ramps, where the corner guesses tie")
            << 130u << 65u << 3 << Content::Ramps << 2u;
        QTest::newRow("a band seam on an odd row, a width one past a vector")
            << 33u << 127u << 0 << Content::Checks << 4u;
    }

    void bothPathsGiveLibRawsStepsDonePlainly()
    {
        QFETCH(unsigned, width);
        QFETCH(unsigned, height);
        QFETCH(int, layout);
        QFETCH(Content, content);
        QFETCH(unsigned, threads);
        const Sample sample = makeSample(width, height, layout, content);
        const std::vector<std::uint16_t> expected = developPlainly(sample);
        testing::setThreadCount(threads);

        // The plain loops are checked first, so a processor without AVX2 has still tested them
        // when the skip below ends the row.
        testing::usePlainDevelopment(true);
        const std::vector<std::uint16_t> plain = developBanded(sample);
        const QString plainDifference = firstDifference(plain, expected, width);
        QVERIFY2(plainDifference.isEmpty(), qPrintable("plain loops: " + plainDifference));

        if (!hasAvx2())
            QSKIP("no AVX2 on this processor: its loops cannot run");
        testing::usePlainDevelopment(false);
        const std::vector<std::uint16_t> vector = developBanded(sample);
        const QString vectorDifference = firstDifference(vector, expected, width);
        QVERIFY2(vectorDifference.isEmpty(), qPrintable("AVX2 loops: " + vectorDifference));
    }

    void realSamplesGiveTheSamePictureOnBothPaths_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("the 30D CR2") << QString::fromUtf8(testsamples::eos30dCr2);
        QTest::newRow("the D30 CRW") << QString::fromUtf8(testsamples::d30Crw);
        QTest::newRow("the first S40 CRW") << QString::fromUtf8(testsamples::powerShotS40Crw0101);
        QTest::newRow("the second S40 CRW") << QString::fromUtf8(testsamples::powerShotS40Crw0117);
    }

    void realSamplesGiveTheSamePictureOnBothPaths()
    {
        QFETCH(QString, path);
        if (!QFileInfo::exists(path))
            QSKIP(testsamples::eos30dMissing);
        // Without AVX2 there is no second path to compare with the plain one, so nothing would be
        // tested.
        if (!hasAvx2())
            QSKIP("no AVX2 on this processor: its loops cannot run");
        std::vector<std::uint8_t> plain, vector;
        testing::usePlainDevelopment(true);
        QVERIFY(developSample(path.toUtf8().constData(), plain));
        testing::usePlainDevelopment(false);
        QVERIFY(developSample(path.toUtf8().constData(), vector));
        // Checked before std::mismatch, which walks the second range by the length of the first.
        QCOMPARE(vector.size(), plain.size());
        const auto difference = std::mismatch(vector.begin(), vector.end(), plain.begin());
        QVERIFY2(difference.first == vector.end(),
                 qPrintable(QStringLiteral("byte %1 differs").arg(difference.first - vector.begin())));
    }
};

QTEST_GUILESS_MAIN(TestBayerDevelopment)
#include "tst_bayerdevelopment.moc"
