// SPDX-License-Identifier: GPL-3.0-or-later
#include "deepdetail.h"

#include "parallelfor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace imaging {

namespace {

using Plane = std::vector<float, UninitialisedAllocator<float>>;

// The weights of the 8-bit pass's luma, in 256ths.
constexpr float redWeight = 54 / 256.0f, greenWeight = 183 / 256.0f, blueWeight = 19 / 256.0f;
// A level of 255 in 16-bit samples.
constexpr float eightBitLevel = 257.0f;
// The chroma guide's numbers, as the 8-bit pass has them.
constexpr double guideNoiseMultiple = 2.5;
constexpr double minimumGuideNoise = 3.0;
constexpr float largestChromaSlope = 2.0f;
// The share of the noise within the coring the sharpening takes off, as the 8-bit pass.
constexpr float noiseSettling = 24 / 256.0f;

float clamped(float value, float limit)
{
    return std::min(std::max(value, -limit), limit);
}

float median3(float a, float b, float c)
{
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// One 3x3 median pass, as the median of the column-sorted triples; the border rows and
// columns repeat their neighbours.
void medianRows(const Plane &in, Plane &out, unsigned width, unsigned height, unsigned first,
                unsigned end)
{
    std::vector<float> low(width), mid(width), high(width);
    for (unsigned y = first; y < end; ++y) {
        const float *a = in.data() + std::size_t(y ? y - 1 : 0) * width;
        const float *b = in.data() + std::size_t(y) * width;
        const float *c = in.data() + std::size_t(y + 1 < height ? y + 1 : y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const float lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
            low[x] = std::min(lo, c[x]);
            high[x] = std::max(hi, c[x]);
            mid[x] = std::max(lo, std::min(hi, c[x]));
        }
        float *o = out.data() + std::size_t(y) * width;
        if (width < 3) {
            std::copy_n(mid.data(), width, o);
            continue;
        }
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const float maxLow = std::max(std::max(low[x - 1], low[x]), low[x + 1]);
            const float minHigh = std::min(std::min(high[x - 1], high[x]), high[x + 1]);
            o[x] = median3(maxLow, median3(mid[x - 1], mid[x], mid[x + 1]), minHigh);
        }
        o[0] = o[1];
        o[width - 1] = o[width - 2];
    }
}

// One full-size row of a half-size chroma plane, bilinear: 3:1 from the nearer and the
// farther half-size row, then the same along the row.
void upsampleRow(const float *nearer, const float *farther, unsigned halfWidth, unsigned width,
                 float *column, float *out)
{
    for (unsigned hx = 0; hx < halfWidth; ++hx)
        column[hx] = 0.75f * nearer[hx] + 0.25f * farther[hx];
    for (unsigned x = 0; x < width; ++x) {
        const unsigned hx = x / 2;
        const unsigned other = (x & 1) ? std::min(halfWidth - 1, hx + 1) : (hx ? hx - 1 : 0);
        out[x] = 0.75f * column[hx] + 0.25f * column[other];
    }
}

void lumaOfRow(const std::uint16_t *__restrict pixels, unsigned width, float *__restrict luma)
{
    for (unsigned x = 0; x < width; ++x)
        luma[x] = redWeight * pixels[3 * x] + greenWeight * pixels[3 * x + 1]
            + blueWeight * pixels[3 * x + 2];
}

// R-G and B-G as means of the 2x2 pixels of two rows.
void pairMeans(const std::uint16_t *__restrict top, const std::uint16_t *__restrict bottom,
               unsigned width, float *__restrict cr, float *__restrict cb)
{
    const unsigned pairs = width / 2;
    for (unsigned hx = 0; hx < pairs; ++hx) {
        const std::uint16_t *a = top + 6 * hx, *b = bottom + 6 * hx;
        const float red = float(a[0]) + float(a[3]) + float(b[0]) + float(b[3]);
        const float green = float(a[1]) + float(a[4]) + float(b[1]) + float(b[4]);
        const float blue = float(a[2]) + float(a[5]) + float(b[2]) + float(b[5]);
        cr[hx] = 0.25f * (red - green);
        cb[hx] = 0.25f * (blue - green);
    }
    if (width & 1) {
        const std::uint16_t *a = top + 3 * (width - 1), *b = bottom + 3 * (width - 1);
        cr[pairs] = 0.5f * ((float(a[0]) - float(a[1])) + (float(b[0]) - float(b[1])));
        cb[pairs] = 0.5f * ((float(a[2]) - float(a[1])) + (float(b[2]) - float(b[1])));
    }
}

std::uint16_t toSample(float value)
{
    return std::uint16_t(std::min(std::max(value, 0.0f), 65535.0f) + 0.5f);
}

// The sharpened luma of one row and the RGB it gives with the row's chroma. Column-wise
// first, with the border columns repeated, so that the loops carry nothing from one
// pixel to the next and work in vectors.
void sharpenRow(const float *__restrict above, const float *__restrict row,
                const float *__restrict below, unsigned width, float amount, float noise,
                float overshoot, float overshootCap, const float *__restrict cr,
                const float *__restrict cb,
                float *__restrict sums, float *__restrict lows, float *__restrict highs,
                float *__restrict red, float *__restrict green, float *__restrict blue)
{
    for (unsigned x = 0; x < width; ++x) {
        const float a = above[x], b = row[x], c = below[x];
        sums[x + 1] = a + 2 * b + c;
        lows[x + 1] = std::min(std::min(a, b), c);
        highs[x + 1] = std::max(std::max(a, b), c);
    }
    sums[0] = sums[1];
    sums[width + 1] = sums[width];
    lows[0] = lows[1];
    lows[width + 1] = lows[width];
    highs[0] = highs[1];
    highs[width + 1] = highs[width];
    for (unsigned x = 0; x < width; ++x) {
        const float value = row[x];
        const float blur = (sums[x] + 2 * sums[x + 1] + sums[x + 2]) * (1.0f / 16);
        const float lo = std::min(std::min(lows[x], lows[x + 1]), lows[x + 2]);
        const float hi = std::max(std::max(highs[x], highs[x + 1]), highs[x + 2]);
        const float difference = value - blur;
        // Noise spans about its own coring level over 3x3; a span of twice that is an
        // edge, cored less and less up to four times, where nothing is taken off.
        const float threshold = std::min(noise, std::max(0.0f, 2 * noise - 0.5f * (hi - lo)));
        const float cored = difference - std::min(std::max(difference, -threshold), threshold);
        const float margin = std::min((hi - lo) * overshoot, overshootCap);
        // Noise within the coring is taken down a little, as in the 8-bit pass.
        const float settled = value + cored * amount - (difference - cored) * noiseSettling;
        const float sharp = std::min(std::max(settled, lo - margin), hi + margin);
        // A luma that would take a channel past black or white is held at the last that
        // does not, so that a bright or dark colour keeps its chroma.
        const float shift = redWeight * cr[x] + blueWeight * cb[x];
        const float highest = 65535.0f + shift - std::max(0.0f, std::max(cr[x], cb[x]));
        const float lowest = shift - std::min(0.0f, std::min(cr[x], cb[x]));
        const float held = highest >= lowest ? std::min(std::max(sharp, lowest), highest) : sharp;
        const float g = held - shift;
        red[x] = g + cr[x];
        green[x] = g;
        blue[x] = g + cb[x];
    }
}

// The luma noise in levels of 255, measured as the 8-bit pass measures it, on the levels
// of the 8-bit picture (its second difference along every eighth row): both depths of
// one picture are sharpened alike, and the 8-bit levels' rounding counts as its noise.
double lumaNoise(const RenderedImage &picture)
{
    const unsigned width = picture.width, height = picture.height;
    const unsigned rows = (height + 7) / 8, bands = std::min(rows, 16u);
    std::vector<std::vector<unsigned>> histograms(bands, std::vector<unsigned>(noiseBins + 1, 0));
    parallelFor(bands, [&](unsigned band) {
        std::vector<int> luma(width);
        std::vector<unsigned> &histogram = histograms[band];
        for (unsigned row = band; row < rows; row += bands) {
            const std::uint16_t *pixels = picture.rgb16.data() + std::size_t(row) * 8 * width * 3;
            const auto level = [](std::uint16_t sample) { return (sample + 128) / 257; };
            for (unsigned x = 0; x < width; ++x)
                luma[x] = (54 * level(pixels[3 * x]) + 183 * level(pixels[3 * x + 1])
                           + 19 * level(pixels[3 * x + 2]) + 8) >> 4;
            for (unsigned x = 1; x + 1 < width; ++x) {
                const int difference = std::abs(2 * luma[x] - luma[x - 1] - luma[x + 1]);
                ++histogram[std::size_t(std::min(noiseBins, difference))];
            }
        }
    });
    return noiseOfSecondDifferences(histograms);
}

// How far the chroma follows the luma about each half-size pixel: a guided filter's
// slope over 3x3, from the chroma before its medians, with luma variation within the
// noise taken for noise; and the luma's 3x3 mean.
struct ChromaGuide {
    Plane slope[2];
    Plane lumaMean;
};

ChromaGuide chromaGuide(const Plane &halfLuma, const Plane (&chroma)[2], unsigned width,
                        unsigned height, double noiseLevels)
{
    ChromaGuide guide;
    const std::size_t size = std::size_t(width) * height;
    guide.slope[0] = Plane(size);
    guide.slope[1] = Plane(size);
    guide.lumaMean = Plane(size);
    const float floor =
        float(std::max(minimumGuideNoise, guideNoiseMultiple * noiseLevels)) * eightBitLevel;
    const float regularisation = floor * floor;
    onRows(height, [&](unsigned first, unsigned end) {
        for (unsigned y = first; y < end; ++y) {
            const unsigned rows[3] = {y ? y - 1 : 0, y, y + 1 < height ? y + 1 : y};
            for (unsigned x = 0; x < width; ++x) {
                const unsigned columns[3] = {x ? x - 1 : 0, x, x + 1 < width ? x + 1 : x};
                float l = 0, ll = 0, c0 = 0, c1 = 0, lc0 = 0, lc1 = 0;
                for (const unsigned row : rows)
                    for (const unsigned column : columns) {
                        const std::size_t i = std::size_t(row) * width + column;
                        const float v = halfLuma[i], r = chroma[0][i], b = chroma[1][i];
                        l += v;
                        ll += v * v;
                        c0 += r;
                        c1 += b;
                        lc0 += v * r;
                        lc1 += v * b;
                    }
                const float n = 1.f / 9, ml = l * n;
                const float scale = 1 / (std::max(0.f, ll * n - ml * ml) + regularisation);
                const std::size_t i = std::size_t(y) * width + x;
                guide.slope[0][i] = clamped((lc0 * n - ml * c0 * n) * scale, largestChromaSlope);
                guide.slope[1][i] = clamped((lc1 * n - ml * c1 * n) * scale, largestChromaSlope);
                guide.lumaMean[i] = ml;
            }
        }
    });
    return guide;
}

// Adds to a full-size row of chroma the part that follows the luma: the slope of the
// half-size pixel it lies in times the luma's departure from its local mean.
void restoreChroma(const float *__restrict luma, const float *__restrict lumaMean,
                   const float *__restrict halfSlope, unsigned width, float *__restrict chroma)
{
    for (unsigned x = 0; x < width; ++x)
        chroma[x] = clamped(chroma[x] + halfSlope[x / 2] * (luma[x] - lumaMean[x]), 65535.0f);
}

} // namespace

void enhanceDeepDetail(RenderedImage &picture, const DetailSettings &settings)
{
    const unsigned width = picture.width, height = picture.height;
    if (width < 4 || height < 4 || picture.rgb16.size() < std::size_t(width) * height * 3)
        return;
    const unsigned halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    const std::size_t halfSize = std::size_t(halfWidth) * halfHeight;
    Plane chroma[2] = {Plane(halfSize), Plane(halfSize)};
    Plane halfLuma(halfSize);
    Plane scratch(halfSize);
    Plane luma(std::size_t(width) * height);
    std::uint16_t *rgb = picture.rgb16.data();

    // R-G and B-G as means of 2x2 pixels, the luma of every pixel and its 2x2 means.
    onRows(halfHeight, [&](unsigned first, unsigned end) {
        for (unsigned hy = first; hy < end; ++hy) {
            const unsigned rows[2] = {hy * 2, std::min(height - 1, hy * 2 + 1)};
            const std::size_t halfRow = std::size_t(hy) * halfWidth;
            // An odd last row counts twice, as its own pair; so does an odd last column.
            const std::uint16_t *top = rgb + std::size_t(rows[0]) * width * 3;
            const std::uint16_t *bottom = rgb + std::size_t(rows[1]) * width * 3;
            float *above = luma.data() + std::size_t(rows[0]) * width;
            float *below = luma.data() + std::size_t(rows[1]) * width;
            lumaOfRow(top, width, above);
            lumaOfRow(bottom, width, below);
            pairMeans(top, bottom, width, chroma[0].data() + halfRow, chroma[1].data() + halfRow);
            for (unsigned hx = 0; hx < halfWidth; ++hx) {
                const unsigned x0 = 2 * hx, x1 = std::min(width - 1, x0 + 1);
                halfLuma[halfRow + hx] = 0.25f * (above[x0] + above[x1] + below[x0] + below[x1]);
            }
        }
    });
    const double noiseLevels = lumaNoise(picture);
    const ChromaGuide guide = chromaGuide(halfLuma, chroma, halfWidth, halfHeight, noiseLevels);
    for (int pass = 0; pass < settings.chromaMedianPasses; ++pass)
        for (Plane &plane : chroma) {
            onRows(halfHeight, [&](unsigned first, unsigned end) {
                medianRows(plane, scratch, halfWidth, halfHeight, first, end);
            });
            plane.swap(scratch);
        }

    // The luma's difference from its 3x3 blur, beyond the noise, added back and held
    // within a little beyond the neighbourhood's range, and the colour of fine detail
    // brought back with the luma it goes with, as in the 8-bit pass.
    const SharpeningStrength strength = sharpeningStrength(settings, noiseLevels);
    const float amount = float(strength.amount);
    const float noise = float(strength.coring) * eightBitLevel;
    const float overshoot = float(strength.overshoot);
    const float overshootCap = float(strength.largestOvershoot) * eightBitLevel;
    // Each row reads the luma of its neighbours before sharpening: the output goes to
    // the picture, the luma plane stays as it was.
    onRows(height, [&](unsigned first, unsigned end) {
        std::vector<float> column(halfWidth), cr(width), cb(width), mean(width);
        std::vector<float> sums(width + 2), lows(width + 2), highs(width + 2);
        std::vector<float> red(width), green(width), blue(width);
        for (unsigned y = first; y < end; ++y) {
            const float *above = luma.data() + std::size_t(y ? y - 1 : 0) * width;
            const float *row = luma.data() + std::size_t(y) * width;
            const float *below = luma.data() + std::size_t(y + 1 < height ? y + 1 : y) * width;
            const unsigned hy = y / 2;
            const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
            const auto upsampled = [&](const Plane &plane, std::vector<float> &out) {
                upsampleRow(plane.data() + std::size_t(hy) * halfWidth,
                            plane.data() + std::size_t(ny) * halfWidth, halfWidth, width,
                            column.data(), out.data());
            };
            upsampled(chroma[0], cr);
            upsampled(chroma[1], cb);
            upsampled(guide.lumaMean, mean);
            const std::size_t halfRow = std::size_t(hy) * halfWidth;
            restoreChroma(row, mean.data(), guide.slope[0].data() + halfRow, width, cr.data());
            restoreChroma(row, mean.data(), guide.slope[1].data() + halfRow, width, cb.data());
            sharpenRow(above, row, below, width, amount, noise, overshoot, overshootCap, cr.data(),
                       cb.data(), sums.data(), lows.data(), highs.data(), red.data(), green.data(),
                       blue.data());
            std::uint16_t *pixel = rgb + std::size_t(y) * width * 3;
            for (unsigned x = 0; x < width; ++x) {
                pixel[3 * x] = toSample(red[x]);
                pixel[3 * x + 1] = toSample(green[x]);
                pixel[3 * x + 2] = toSample(blue[x]);
            }
        }
    });
}

} // namespace imaging
