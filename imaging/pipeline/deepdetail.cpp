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
// columns repeat their neighbours. The planes hold the rows from `origin` on.
void medianRows(const Plane &in, Plane &out, unsigned width, unsigned height, unsigned origin,
                unsigned first, unsigned end)
{
    std::vector<float> low(width), mid(width), high(width);
    const float *rows = in.data() - std::ptrdiff_t(origin) * width;
    for (unsigned y = first; y < end; ++y) {
        const float *a = rows + std::size_t(y ? y - 1 : 0) * width;
        const float *b = rows + std::size_t(y) * width;
        const float *c = rows + std::size_t(y + 1 < height ? y + 1 : y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const float lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
            low[x] = std::min(lo, c[x]);
            high[x] = std::max(hi, c[x]);
            mid[x] = std::max(lo, std::min(hi, c[x]));
        }
        float *o = out.data() + std::size_t(y - origin) * width;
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
// of the 8-bit picture (its second difference along the rows of the same sample): both
// depths of one picture are sharpened alike, and the 8-bit levels' rounding counts as
// its noise.
double lumaNoise(const RenderedImage &picture)
{
    const unsigned width = picture.width, height = picture.height;
    const std::vector<RowSpan> sample = noiseSampleRows(height);
    std::vector<std::vector<unsigned>> histograms(sample.size(),
                                                  std::vector<unsigned>(noiseBins + 1, 0));
    parallelFor(unsigned(sample.size()), [&](unsigned part) {
        std::vector<int> luma(width);
        std::vector<unsigned> &histogram = histograms[part];
        for (unsigned row = sample[part].first; row < sample[part].end; ++row) {
            const std::uint16_t *pixels = picture.rgb16.data() + std::size_t(row) * width * 3;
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

// The guide of half-size rows [first, end), laid out as the band's half-size planes,
// which hold the rows from `origin` on and the rows beside [first, end).
void chromaGuideRows(const Plane &halfLuma, const Plane (&chroma)[2], unsigned width,
                     unsigned height, unsigned origin, double noiseLevels, unsigned first,
                     unsigned end, ChromaGuide &guide)
{
    const float floor =
        float(std::max(minimumGuideNoise, guideNoiseMultiple * noiseLevels)) * eightBitLevel;
    const float regularisation = floor * floor;
    for (unsigned y = first; y < end; ++y) {
        const unsigned rows[3] = {y ? y - 1 : 0, y, y + 1 < height ? y + 1 : y};
        for (unsigned x = 0; x < width; ++x) {
            const unsigned columns[3] = {x ? x - 1 : 0, x, x + 1 < width ? x + 1 : x};
            float l = 0, ll = 0, c0 = 0, c1 = 0, lc0 = 0, lc1 = 0;
            for (const unsigned row : rows)
                for (const unsigned column : columns) {
                    const std::size_t i = std::size_t(row - origin) * width + column;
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
            const std::size_t i = std::size_t(y - origin) * width + x;
            guide.slope[0][i] = clamped((lc0 * n - ml * c0 * n) * scale, largestChromaSlope);
            guide.slope[1][i] = clamped((lc1 * n - ml * c1 * n) * scale, largestChromaSlope);
            guide.lumaMean[i] = ml;
        }
    }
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
    const unsigned passes = unsigned(std::max(0, settings.chromaMedianPasses));
    const std::size_t rowValues = std::size_t(width) * 3;
    const unsigned bandRows = detailBandRows(settings);
    const unsigned bands = (height + bandRows - 1) / bandRows;
    std::uint16_t *rgb = picture.rgb16.data();
    const double noiseLevels = lumaNoise(picture);

    // The rows beside each band that its filters reach, copied before any band is
    // overwritten, as in the 8-bit pass.
    std::vector<DetailBandReach> reaches(bands);
    std::vector<std::size_t> marginStart(bands + 1, 0);
    for (unsigned band = 0; band < bands; ++band) {
        reaches[band] = detailBandReach(band * bandRows,
                                        std::min(height, (band + 1) * bandRows), height,
                                        passes);
        const DetailBandReach &reach = reaches[band];
        marginStart[band + 1] = marginStart[band]
            + (reach.first - reach.readFirst + reach.readEnd - reach.end) * rowValues;
    }
    std::vector<std::uint16_t, UninitialisedAllocator<std::uint16_t>> margins(marginStart[bands]);
    parallelFor(bands, [&](unsigned band) {
        const DetailBandReach &reach = reaches[band];
        std::uint16_t *copy = margins.data() + marginStart[band];
        copy = std::copy(rgb + reach.readFirst * rowValues, rgb + reach.first * rowValues, copy);
        std::copy(rgb + reach.end * rowValues, rgb + reach.readEnd * rowValues, copy);
    });

    const SharpeningStrength strength = sharpeningStrength(settings, noiseLevels);
    const float amount = float(strength.amount);
    const float noise = float(strength.coring) * eightBitLevel;
    const float overshoot = float(strength.overshoot);
    const float overshootCap = float(strength.largestOvershoot) * eightBitLevel;

    // Each thread keeps its band's planes from one band to the next.
    struct BandPlanes {
        Plane chroma[2], halfLuma, scratch, luma, pairLuma;
        ChromaGuide guide;
        std::vector<float> column, cr, cb, mean, sums, lows, highs, red, green, blue;
    };
    parallelForWith(bands, [&] {
        return [&, own = BandPlanes()](unsigned band) mutable {
            const DetailBandReach &reach = reaches[band];
            const std::uint16_t *bandMargins = margins.data() + marginStart[band];
            const auto sourceRow = [&](unsigned y) -> const std::uint16_t * {
                if (y >= reach.first && y < reach.end)
                    return rgb + std::size_t(y) * rowValues;
                return bandMargins
                    + std::size_t(y < reach.first ? y - reach.readFirst
                                                  : reach.first - reach.readFirst + y - reach.end)
                    * rowValues;
            };
            const unsigned origin = reach.halfFirst;
            const std::size_t halfSize = std::size_t(halfWidth) * (reach.halfEnd - reach.halfFirst);
            for (Plane *plane : {&own.chroma[0], &own.chroma[1], &own.halfLuma, &own.scratch,
                                 &own.guide.slope[0], &own.guide.slope[1], &own.guide.lumaMean})
                plane->resize(halfSize);
            // The luma of the band's rows and the one beside it on either side, which the
            // sharpening reads.
            const unsigned lumaFirst = reach.first ? reach.first - 1 : 0;
            const unsigned lumaEnd = std::min(height, reach.end + 1);
            own.luma.resize(std::size_t(lumaEnd - lumaFirst) * width);
            for (unsigned y = lumaFirst; y < lumaEnd; ++y)
                lumaOfRow(sourceRow(y), width, own.luma.data() + std::size_t(y - lumaFirst) * width);

            // R-G and B-G as means of 2x2 pixels, and the 2x2 means of the luma.
            own.pairLuma.resize(std::size_t(width) * 2);
            for (unsigned hy = reach.halfFirst; hy < reach.halfEnd; ++hy) {
                const unsigned rows[2] = {hy * 2, std::min(height - 1, hy * 2 + 1)};
                const std::size_t halfRow = std::size_t(hy - origin) * halfWidth;
                // An odd last row counts twice, as its own pair; so does an odd last column.
                const std::uint16_t *top = sourceRow(rows[0]);
                const std::uint16_t *bottom = sourceRow(rows[1]);
                float *above = own.pairLuma.data();
                float *below = own.pairLuma.data() + width;
                lumaOfRow(top, width, above);
                lumaOfRow(bottom, width, below);
                pairMeans(top, bottom, width, own.chroma[0].data() + halfRow,
                          own.chroma[1].data() + halfRow);
                for (unsigned hx = 0; hx < halfWidth; ++hx) {
                    const unsigned x0 = 2 * hx, x1 = std::min(width - 1, x0 + 1);
                    own.halfLuma[halfRow + hx] =
                        0.25f * (above[x0] + above[x1] + below[x0] + below[x1]);
                }
            }
            chromaGuideRows(own.halfLuma, own.chroma, halfWidth, halfHeight, origin, noiseLevels,
                            reach.guideFirst, reach.guideEnd, own.guide);
            for (unsigned pass = 1; pass <= passes; ++pass) {
                const unsigned first = reach.halfFirst == 0 ? 0 : reach.halfFirst + pass;
                const unsigned end = reach.halfEnd == halfHeight ? halfHeight : reach.halfEnd - pass;
                for (Plane &plane : own.chroma) {
                    medianRows(plane, own.scratch, halfWidth, halfHeight, origin, first, end);
                    plane.swap(own.scratch);
                }
            }

            // The luma's difference from its 3x3 blur, beyond the noise, added back and held
            // within a little beyond the neighbourhood's range, and the colour of fine detail
            // brought back with the luma it goes with, as in the 8-bit pass.
            for (std::vector<float> *row : {&own.cr, &own.cb, &own.mean, &own.red, &own.green,
                                            &own.blue})
                row->resize(width);
            for (std::vector<float> *row : {&own.sums, &own.lows, &own.highs})
                row->resize(width + 2);
            own.column.resize(halfWidth);
            const auto lumaRow = [&](unsigned y) {
                return own.luma.data() + std::size_t(y - lumaFirst) * width;
            };
            for (unsigned y = reach.first; y < reach.end; ++y) {
                const float *above = lumaRow(y ? y - 1 : 0);
                const float *row = lumaRow(y);
                const float *below = lumaRow(y + 1 < height ? y + 1 : y);
                const unsigned hy = y / 2;
                const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
                const auto upsampled = [&](const Plane &plane, std::vector<float> &out) {
                    upsampleRow(plane.data() + std::size_t(hy - origin) * halfWidth,
                                plane.data() + std::size_t(ny - origin) * halfWidth, halfWidth,
                                width, own.column.data(), out.data());
                };
                upsampled(own.chroma[0], own.cr);
                upsampled(own.chroma[1], own.cb);
                upsampled(own.guide.lumaMean, own.mean);
                const std::size_t halfRow = std::size_t(hy - origin) * halfWidth;
                restoreChroma(row, own.mean.data(), own.guide.slope[0].data() + halfRow, width,
                              own.cr.data());
                restoreChroma(row, own.mean.data(), own.guide.slope[1].data() + halfRow, width,
                              own.cb.data());
                sharpenRow(above, row, below, width, amount, noise, overshoot, overshootCap,
                           own.cr.data(), own.cb.data(), own.sums.data(), own.lows.data(),
                           own.highs.data(), own.red.data(), own.green.data(), own.blue.data());
                std::uint16_t *pixel = rgb + std::size_t(y) * rowValues;
                for (unsigned x = 0; x < width; ++x) {
                    pixel[3 * x] = toSample(own.red[x]);
                    pixel[3 * x + 1] = toSample(own.green[x]);
                    pixel[3 * x + 2] = toSample(own.blue[x]);
                }
            }
        };
    });
}

} // namespace imaging
