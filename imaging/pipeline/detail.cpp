// SPDX-License-Identifier: GPL-3.0-or-later
#include "detail.h"

#include "parallelfor.h"
#include "vectorclones.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <cstdint>
#include <thread>
#include <vector>

namespace imaging {

namespace {


// The chroma guide's numbers: its regularisation, as luma levels of variation taken for
// noise (this many times the picture's noise, at least the least), and the steepest slope.
constexpr double guideNoiseMultiple = 2.5;
constexpr double minimumGuideNoise = 3.0;
constexpr double largestChromaSlope = 2.0;

// Noise within the coring is not left as it is but taken down by this many 256ths: the
// sharpening lets through what little of it goes past the coring, and the new colour's
// rounding adds its own, and this takes off more than the two add.
constexpr int noiseSettling = 24;

// Every element is written before it is read.
using Plane = std::vector<std::int16_t, UninitialisedAllocator<std::int16_t>>;

// One 3x3 median pass, as the median of the column-sorted triples; the border rows
// and columns repeat their neighbours.
// The planes hold the rows from `origin` on.
VELLORAN_VECTOR_CLONES
void medianRows(const Plane &in, Plane &out, unsigned width, unsigned height, unsigned origin,
                unsigned first, unsigned end)
{
    std::vector<std::int16_t> lowRow(width), midRow(width), highRow(width);
    std::int16_t *low = lowRow.data(), *mid = midRow.data(), *high = highRow.data();
    const std::int16_t *rows = in.data() - std::ptrdiff_t(origin) * width;
    for (unsigned y = first; y < end; ++y) {
        const std::int16_t *a = rows + std::size_t(y ? y - 1 : 0) * width;
        const std::int16_t *b = rows + std::size_t(y) * width;
        const std::int16_t *c = rows + std::size_t(y + 1 < height ? y + 1 : y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int16_t lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
            low[x] = std::min(lo, c[x]);
            high[x] = std::max(hi, c[x]);
            mid[x] = std::max(lo, std::min(hi, c[x]));
        }
        std::int16_t *o = out.data() + std::size_t(y - origin) * width;
        if (width < 3) {
            std::copy_n(mid, width, o);
            continue;
        }
        for (std::size_t x = 1; x + 1 < width; ++x) {
            const std::int16_t maxLow = std::max(std::max(low[x - 1], low[x]), low[x + 1]);
            const std::int16_t minHigh = std::min(std::min(high[x - 1], high[x]), high[x + 1]);
            const std::int16_t m0 = mid[x - 1], m1 = mid[x], m2 = mid[x + 1];
            const std::int16_t midMid =
                std::max(std::min(m0, m1), std::min(std::max(m0, m1), m2));
            o[x] = std::max(std::min(maxLow, midMid), std::min(std::max(maxLow, midMid), minHigh));
        }
        o[0] = o[1];
        o[width - 1] = o[width - 2];
    }
}

// The columns' left, own and right neighbours come as arrays of their own, so that the
// compiler sees no value carried from one pixel to the next and works in vectors.
VELLORAN_VECTOR_CLONES
void sharpenColumns(const std::int16_t *__restrict b, std::size_t width, int amount, int noise,
                    int overshoot, int overshootCap, const std::int16_t *__restrict s0, const std::int16_t *__restrict s1,
                    const std::int16_t *__restrict s2, const std::int16_t *__restrict l0, const std::int16_t *__restrict l1,
                    const std::int16_t *__restrict l2, const std::int16_t *__restrict h0, const std::int16_t *__restrict h1,
                    const std::int16_t *__restrict h2, std::int16_t *__restrict sharpened)
{
    for (std::size_t x = 0; x < width; ++x) {
        const int blur = (s0[x] + 2 * s1[x] + s2[x] + 8) >> 4;
        const int v0 = b[x];
        const int d = v0 - blur;
        const int lo = std::min(std::min(l0[x], l1[x]), l2[x]);
        const int hi = std::max(std::max(h0[x], h1[x]), h2[x]);
        // Noise spans about its own coring level over 3x3; a span of twice that is an
        // edge, cored less and less up to four times, where nothing is taken off.
        const int threshold = std::min(noise, std::max(0, 2 * noise - ((hi - lo) >> 1)));
        const int cored = d - std::min(std::max(d, -threshold), threshold);
        const int v = v0 + ((cored * amount) >> 8) - (((d - cored) * noiseSettling + 128) >> 8);
        const int margin = std::min(((hi - lo) * overshoot) >> 8, overshootCap);
        sharpened[x] = std::int16_t(std::min(std::max(v, lo - margin), hi + margin));
    }
}

// The sharpened luma of one row, from the rows above, at and below.
VELLORAN_VECTOR_CLONES
void sharpenRow(const std::int16_t *__restrict a, const std::int16_t *__restrict b,
                const std::int16_t *__restrict c, std::size_t width, int amount, int noise,
                int overshoot, int overshootCap, std::int16_t *__restrict columnSum, std::int16_t *__restrict columnLow,
                std::int16_t *__restrict columnHigh, std::int16_t *__restrict sharpened)
{
    // Column-wise first, with the border columns repeated.
    for (std::size_t x = 0; x < width; ++x) {
        const int va = a[x], vb = b[x], vc = c[x];
        columnSum[x + 1] = std::int16_t(va + 2 * vb + vc);   // at most 16320
        columnLow[x + 1] = std::int16_t(std::min(std::min(va, vb), vc));
        columnHigh[x + 1] = std::int16_t(std::max(std::max(va, vb), vc));
    }
    columnSum[0] = columnSum[1];
    columnSum[width + 1] = columnSum[width];
    columnLow[0] = columnLow[1];
    columnLow[width + 1] = columnLow[width];
    columnHigh[0] = columnHigh[1];
    columnHigh[width + 1] = columnHigh[width];
    sharpenColumns(b, width, amount, noise, overshoot, overshootCap, columnSum, columnSum + 1, columnSum + 2,
                   columnLow, columnLow + 1, columnLow + 2, columnHigh, columnHigh + 1,
                   columnHigh + 2, sharpened);
}

VELLORAN_VECTOR_CLONES
void splitPixels(const std::uint8_t *__restrict rgb, std::size_t width, std::uint8_t *__restrict r,
                 std::uint8_t *__restrict g, std::uint8_t *__restrict b)
{
    for (std::size_t x = 0; x < width; ++x) {
        r[x] = rgb[3 * x];
        g[x] = rgb[3 * x + 1];
        b[x] = rgb[3 * x + 2];
    }
}

VELLORAN_VECTOR_CLONES
void joinPixels(const std::uint8_t *__restrict r, const std::uint8_t *__restrict g,
                const std::uint8_t *__restrict b, std::size_t width, std::uint8_t *__restrict rgb)
{
    for (std::size_t x = 0; x < width; ++x) {
        rgb[3 * x] = r[x];
        rgb[3 * x + 1] = g[x];
        rgb[3 * x + 2] = b[x];
    }
}

// The differences R-G and B-G of one row of planar pixels.
VELLORAN_VECTOR_CLONES
void differences(const std::uint8_t *__restrict r, const std::uint8_t *__restrict g,
                 const std::uint8_t *__restrict b, std::size_t width,
                 std::int16_t *__restrict redDifference, std::int16_t *__restrict blueDifference)
{
    for (std::size_t x = 0; x < width; ++x) {
        redDifference[x] = std::int16_t(r[x] - g[x]);
        blueDifference[x] = std::int16_t(b[x] - g[x]);
    }
}

// Luma in 16ths, 0..4080, of one row of planar pixels, with the weights of sRGB's
// luminance: the eye's brightness, and what sharpening and noise are judged by.
VELLORAN_VECTOR_CLONES
void lumaOf(const std::uint8_t *__restrict r, const std::uint8_t *__restrict g,
            const std::uint8_t *__restrict b, std::size_t width, std::int16_t *__restrict luma)
{
    for (std::size_t x = 0; x < width; ++x)
        luma[x] = std::int16_t((54 * r[x] + 183 * g[x] + 19 * b[x] + 8) >> 4);
}

// The luma of one row of the picture; planes is room for a planar row.
void lumaOfRow(const std::uint8_t *rgb, std::size_t width, std::uint8_t *planes, std::int16_t *luma)
{
    splitPixels(rgb, width, planes, planes + width, planes + 2 * width);
    lumaOf(planes, planes + width, planes + 2 * width, width, luma);
}

// Sums of 2x2 pixels from two rows of differences; an odd last column repeats itself.
VELLORAN_VECTOR_CLONES
void pairSums(const std::int16_t *__restrict row0, const std::int16_t *__restrict row1,
              std::size_t width, std::int16_t *__restrict sums)
{
    const std::size_t pairs = width / 2;
    for (std::size_t hx = 0; hx < pairs; ++hx)
        sums[hx] = std::int16_t(row0[2 * hx] + row0[2 * hx + 1] + row1[2 * hx] + row1[2 * hx + 1]);
    if (width & 1)
        sums[pairs] = std::int16_t(2 * (row0[width - 1] + row1[width - 1]));
}

// One row of chroma back to full size, bilinear: from the nearer and the farther half-size
// row, weighted 3:1, then the same along the row. Gives 64 times the chroma.
VELLORAN_VECTOR_CLONES
void upsampleChroma(const std::int16_t *__restrict nearer, const std::int16_t *__restrict farther,
                    std::size_t halfWidth, std::size_t width, std::int16_t *__restrict up,
                    std::int16_t *__restrict out)
{
    // The half-size planes hold 4 times the chroma, at most 1020 across: 16 times that fits.
    for (std::size_t hx = 0; hx < halfWidth; ++hx)
        up[hx + 1] = std::int16_t(3 * nearer[hx] + farther[hx]);
    up[0] = up[1];
    up[halfWidth + 1] = up[halfWidth];
    for (std::size_t hx = 1; hx <= halfWidth; ++hx)
        out[2 * hx - 2] = std::int16_t(3 * up[hx] + up[hx - 1]);
    for (std::size_t hx = 1; 2 * hx - 1 < width; ++hx)
        out[2 * hx - 1] = std::int16_t(3 * up[hx] + up[hx + 1]);
}

// The new colour of one row from the sharpened luma (16ths) and full-size chroma (64ths),
// before its rounding: G's nearest level and its fraction off that (16384ths, biased by
// half a level), R and B as levels taken down and their fractions.
VELLORAN_VECTOR_CLONES
void unroundedColour(const std::int16_t *__restrict luma, const std::int16_t *__restrict cr,
                     const std::int16_t *__restrict cb, std::size_t width,
                     std::int16_t *__restrict greenLevel, std::int16_t *__restrict greenPart,
                     std::int16_t *__restrict redLevel, std::int16_t *__restrict redFraction,
                     std::int16_t *__restrict blueLevel, std::int16_t *__restrict blueFraction)
{
    for (std::size_t x = 0; x < width; ++x) {
        // G = Y - (54 Cr + 19 Cb) / 256, in 16384ths. A luma that would take a channel
        // past black or white is held at the last that does not, so that a bright or dark
        // colour keeps its chroma where it is sharpened.
        const int shift = 54 * cr[x] + 19 * cb[x];
        const int top = std::max(0, std::max(int(cr[x]), int(cb[x]))) * 256;
        const int bottom = std::min(0, std::min(int(cr[x]), int(cb[x]))) * 256;
        const int highest = 255 * 16384 + shift - top, lowest = shift - bottom;
        const int y = luma[x] * 1024;
        const int held = highest >= lowest ? std::min(std::max(y, lowest), highest) : y;
        const int g = held - shift, r = g + cr[x] * 256, b = g + cb[x] * 256;
        greenLevel[x] = std::int16_t((g + 8192) >> 14);
        greenPart[x] = std::int16_t((g + 8192) & 16383);
        redLevel[x] = std::int16_t(r >> 14);
        redFraction[x] = std::int16_t(r & 16383);
        blueLevel[x] = std::int16_t(b >> 14);
        blueFraction[x] = std::int16_t(b & 16383);
    }
}

// Each channel rounded to its nearest level on its own errs in the luma by the sum of the
// three errors, alike in all three where the chroma is near whole levels: up to a third
// of a level of luma noise where the colour was only made quieter. So R and B each go
// down or up, whichever lets a whole G come nearest the luma, weighed against how far R
// and B then are from their own values. Taking R up costs 54/183 of a level of G, B
// 19/183. All in 16-bit lanes, the costs in halves of 16384ths.
VELLORAN_VECTOR_CLONES
void roundColour(const std::int16_t *__restrict greenLevel, const std::int16_t *__restrict greenPart,
                 const std::int16_t *__restrict redLevel, const std::int16_t *__restrict redFraction,
                 const std::int16_t *__restrict blueLevel, const std::int16_t *__restrict blueFraction,
                 std::size_t width, std::uint8_t *__restrict red, std::uint8_t *__restrict green,
                 std::uint8_t *__restrict blue)
{
    for (std::size_t x = 0; x < width; ++x) {
        // The G that keeps the luma with R and B both taken down: 54/183 and 19/183 of
        // their fractions more, as 65536ths.
        const std::uint16_t rf = std::uint16_t(redFraction[x]), bf = std::uint16_t(blueFraction[x]);
        const std::int16_t sum = std::int16_t(greenPart[x] + std::int16_t((std::uint32_t(rf) * 19332u) >> 16)
                                              + std::int16_t((std::uint32_t(bf) * 6802u) >> 16));
        const std::int16_t carry = std::int16_t(sum >> 14), part = std::int16_t(sum & 16383);
        const std::int16_t rh = std::int16_t(rf >> 1), bh = std::int16_t(bf >> 1);
        const auto miss = [part](std::int16_t offset) {
            const std::int16_t off = std::int16_t(std::int16_t(part - offset) & 16383);
            return std::int16_t(off > 8192 ? off - 8192 : 8192 - off);
        };
        const std::int16_t costKept = std::int16_t(miss(0) + rh + bh);
        const std::int16_t costRed = std::int16_t(miss(4835) + 8192 - rh + bh);
        const std::int16_t costBlue = std::int16_t(miss(1701) + rh + 8192 - bh);
        const std::int16_t costBoth = std::int16_t(miss(6536) + 16384 - rh - bh);
        const bool blueIfRedDown = costBlue < costKept, blueIfRedUp = costBoth < costRed;
        const bool raiseRed = std::min(costRed, costBoth) < std::min(costKept, costBlue);
        const bool raiseBlue = raiseRed ? blueIfRedUp : blueIfRedDown;
        const std::int16_t offset = raiseRed ? (blueIfRedUp ? 6536 : 4835) : (blueIfRedDown ? 1701 : 0);
        const std::int16_t g = std::int16_t(greenLevel[x] + carry - std::int16_t(part < offset));
        const std::int16_t r = std::int16_t(redLevel[x] + std::int16_t(raiseRed));
        const std::int16_t b = std::int16_t(blueLevel[x] + std::int16_t(raiseBlue));
        red[x] = std::uint8_t(std::min<std::int16_t>(std::max<std::int16_t>(r, 0), 255));
        green[x] = std::uint8_t(std::min<std::int16_t>(std::max<std::int16_t>(g, 0), 255));
        blue[x] = std::uint8_t(std::min<std::int16_t>(std::max<std::int16_t>(b, 0), 255));
    }
}

// RGB planes from the sharpened luma (16ths) and full-size chroma (64ths); scratch is room
// for six rows of 16-bit values.
void writeRow(const std::int16_t *luma, const std::int16_t *cr, const std::int16_t *cb,
              std::size_t width, std::uint8_t *red, std::uint8_t *green, std::uint8_t *blue,
              std::int16_t *scratch)
{
    std::int16_t *rows[6];
    for (std::size_t k = 0; k < 6; ++k)
        rows[k] = scratch + k * width;
    unroundedColour(luma, cr, cb, width, rows[0], rows[1], rows[2], rows[3], rows[4], rows[5]);
    roundColour(rows[0], rows[1], rows[2], rows[3], rows[4], rows[5], width, red, green, blue);
}

// Adds to one row of full-size chroma (64ths) the part that follows the luma: the
// slope (512ths, of the half-size pixel it lies in) times the luma's departure (64ths)
// from its local mean. The slope varies slowly; the departure carries the detail.
VELLORAN_VECTOR_CLONES
void restoreChroma(const std::int16_t *__restrict luma, const std::int16_t *__restrict lumaMean,
                   const std::int16_t *__restrict halfSlope, std::size_t width,
                   std::int16_t *__restrict slope, std::int16_t *__restrict chroma)
{
    for (std::size_t hx = 0; 2 * hx < width; ++hx) {
        slope[2 * hx] = halfSlope[hx];
        slope[2 * hx + 1] = halfSlope[hx];
    }
    for (std::size_t x = 0; x < width; ++x) {
        const int departure = luma[x] * 4 - lumaMean[x];
        const int restored = chroma[x] + ((slope[x] * departure + 256) >> 9);
        chroma[x] = std::int16_t(std::min(std::max(restored, -16320), 16320));
    }
}

// Half-size planes of the picture: R-G and B-G as 4 times the means of 2x2 pixels, the
// size at which colour noise shows as blotches, and the luma in 16ths, as 4 times its means.
// A band's planes hold the half-size rows [origin, origin + rows) of the picture's height.
struct HalfSize {
    unsigned width = 0, height = 0;
    unsigned origin = 0, rows = 0;
    Plane chroma[2];
    Plane luma;
};

// The picture's rows as a band sees them: where the bands are worked out in place, its
// own in the picture and those beyond it from the copy made before any band was
// overwritten; else all of them where the picture keeps them.
struct BandRows {
    PictureRows picture;
    const std::uint8_t *margins = nullptr;
    unsigned readFirst = 0, first = 0, end = 0;
    const std::uint8_t *row(unsigned y) const
    {
        if (!margins || (y >= first && y < end))
            return picture.row(y);
        return margins
            + std::size_t(y < first ? y - readFirst : first - readFirst + y - end) * picture.rowBytes;
    }
};

void halfSizeRows(const BandRows &rows, unsigned width, unsigned height, HalfSize &half,
                  std::vector<std::uint8_t> &planes, std::vector<std::int16_t> &rowBuffers)
{
    planes.resize(std::size_t(width) * 3);
    rowBuffers.resize(std::size_t(width) * 6);
    std::uint8_t *r = planes.data(), *g = r + width, *b = g + width;
    std::int16_t *cr[2] = {rowBuffers.data(), rowBuffers.data() + width};
    std::int16_t *cb[2] = {rowBuffers.data() + 2 * width, rowBuffers.data() + 3 * width};
    std::int16_t *y[2] = {rowBuffers.data() + 4 * width, rowBuffers.data() + 5 * width};
    for (unsigned hy = half.origin; hy < half.origin + half.rows; ++hy) {
        const unsigned y0 = hy * 2, y1 = std::min(height - 1, y0 + 1);
        for (unsigned i = 0; i < 2; ++i) {
            splitPixels(rows.row(i ? y1 : y0), width, r, g, b);
            differences(r, g, b, width, cr[i], cb[i]);
            lumaOf(r, g, b, width, y[i]);
        }
        const std::size_t row = std::size_t(hy - half.origin) * half.width;
        pairSums(cr[0], cr[1], width, half.chroma[0].data() + row);
        pairSums(cb[0], cb[1], width, half.chroma[1].data() + row);
        pairSums(y[0], y[1], width, half.luma.data() + row);
    }
}

// How far the chroma follows the luma about each half-size pixel (a guided filter's
// slope over 3x3, in 512ths of a chroma level per luma level), from the chroma before
// its medians, and the luma's 3x3 mean as 4 times levels. Luma variation within the
// noise gives no slope: it is taken for noise, not detail.
struct ChromaGuide {
    Plane slope[2];
    Plane lumaMean;
};

// One half-size row's luma, its square, the chromas and their products with the luma,
// added to the sums of its column.
VELLORAN_VECTOR_CLONES
void addProducts(const std::int16_t *__restrict luma, const std::int16_t *__restrict red,
                 const std::int16_t *__restrict blue, std::size_t width, float *__restrict l,
                 float *__restrict ll, float *__restrict c0, float *__restrict c1,
                 float *__restrict lc0, float *__restrict lc1)
{
    for (std::size_t x = 0; x < width; ++x) {
        const float v = luma[x], r = red[x], b = blue[x];
        l[x] += v;
        ll[x] += v * v;
        c0[x] += r;
        c1[x] += b;
        lc0[x] += v * r;
        lc1[x] += v * b;
    }
}

// Sums of three along the row, the border values repeated; `out` may not be `in`.
VELLORAN_VECTOR_CLONES
void threeAlong(const float *__restrict in, std::size_t width, float *__restrict out)
{
    out[0] = in[0] + in[0] + in[width > 1 ? 1 : 0];
    for (std::size_t x = 1; x + 1 < width; ++x)
        out[x] = in[x - 1] + in[x] + in[x + 1];
    if (width > 1)
        out[width - 1] = in[width - 2] + in[width - 1] + in[width - 1];
}

// The slopes and mean of one half-size row from the 3x3 sums of luma, its square,
// the two chromas and their products with the luma.
VELLORAN_VECTOR_CLONES
void guideRow(const float *__restrict l, const float *__restrict ll, const float *__restrict c0,
              const float *__restrict c1, const float *__restrict lc0, const float *__restrict lc1,
              std::size_t width, float regularisation, float largest, std::int16_t *__restrict slope0,
              std::int16_t *__restrict slope1, std::int16_t *__restrict mean)
{
    const float n = 1.f / 9;
    for (std::size_t x = 0; x < width; ++x) {
        const float ml = l[x] * n;
        const float variance = std::max(0.f, ll[x] * n - ml * ml);
        // 16 from the planes' units, 512 for the stored fraction.
        const float scale = (16 * 512) / (variance + regularisation);
        const float s0 = (lc0[x] * n - ml * c0[x] * n) * scale;
        const float s1 = (lc1[x] * n - ml * c1[x] * n) * scale;
        // Rounded, not cut towards nought, which would keep a little less of every colour.
        slope0[x] = std::int16_t(std::min(std::max(s0, -largest), largest) + (s0 < 0 ? -0.5f : 0.5f));
        slope1[x] = std::int16_t(std::min(std::max(s1, -largest), largest) + (s1 < 0 ? -0.5f : 0.5f));
        mean[x] = std::int16_t(ml * (1.f / 16) + 0.5f);
    }
}

// The guide of half-size rows [first, end), laid out as the band's half-size planes; it
// reads the rows beside them, which the planes must hold.
void chromaGuideRows(const HalfSize &half, double noiseLevels, unsigned first, unsigned end,
                     ChromaGuide &guide, std::vector<float> &columns, std::vector<float> &sums)
{
    const unsigned width = half.width, height = half.height;
    // The half-size luma is 64 times levels, its chroma 4 times.
    const double floor = 64.0 * std::max(minimumGuideNoise, guideNoiseMultiple * noiseLevels);
    const float regularisation = float(floor * floor);
    const float largest = float(largestChromaSlope * 512);
    // Six column sums of three rows, then each summed along the row.
    columns.resize(std::size_t(width) * 6);
    sums.resize(std::size_t(width) * 6);
    for (unsigned y = first; y < end; ++y) {
        const unsigned above = y ? y - 1 : 0, below = y + 1 < height ? y + 1 : y;
        const std::size_t rows[3] = {std::size_t(above - half.origin) * width,
                                     std::size_t(y - half.origin) * width,
                                     std::size_t(below - half.origin) * width};
        float *l = columns.data(), *ll = l + width, *c0 = ll + width, *c1 = c0 + width,
              *lc0 = c1 + width, *lc1 = lc0 + width;
        std::fill(columns.begin(), columns.end(), 0.f);
        for (const std::size_t row : rows)
            addProducts(half.luma.data() + row, half.chroma[0].data() + row,
                        half.chroma[1].data() + row, width, l, ll, c0, c1, lc0, lc1);
        for (int k = 0; k < 6; ++k)
            threeAlong(columns.data() + std::size_t(k) * width, width, sums.data() + std::size_t(k) * width);
        const std::size_t i = std::size_t(y - half.origin) * width;
        guideRow(sums.data(), sums.data() + width, sums.data() + 2 * std::size_t(width),
                 sums.data() + 3 * std::size_t(width), sums.data() + 4 * std::size_t(width),
                 sums.data() + 5 * std::size_t(width), width, regularisation, largest,
                 guide.slope[0].data() + i, guide.slope[1].data() + i, guide.lumaMean.data() + i);
    }
}

// The sharpening of one picture, in the integer units of its row loops.
struct Sharpening {
    int amount;         // 256ths
    int noise;          // coring, 16ths of a level
    int overshoot;      // 256ths of the neighbourhood's range
    int overshootCap;   // 16ths of a level
};

// The luma's difference from its 3x3 blur, held within (a little beyond) the
// neighbourhood's range so that edges get no halo. Differences within a few times the
// picture's noise count for nothing, larger ones for what exceeds it, and a noisy picture
// is sharpened less: edges are sharpened, flat areas are not roughened.
Sharpening sharpeningFor(const DetailSettings &settings, double noiseLevels)
{
    const SharpeningStrength strength = sharpeningStrength(settings, noiseLevels);
    return {int(std::lround(strength.amount * 256)), std::max(1, int(std::lround(strength.coring * 16))),
            int(std::lround(strength.overshoot * 256)),
            int(std::lround(strength.largestOvershoot * 16))};
}

// Rows [first, end) of the picture, sharpened, with the filtered chroma and the colour of
// their fine detail; bandEdges holds the luma of the rows above and below the band, and
// the half-size planes and the guide hold every half-size row these rows reach.
template <typename Out>
void finishBand(const BandRows &rows, unsigned width, unsigned height, const HalfSize &half,
                const ChromaGuide &guide, const Sharpening &sharpening,
                const std::int16_t *bandEdges, unsigned first, unsigned end, const Out &out)
{
    const unsigned halfWidth = half.width, halfHeight = half.height;
    std::vector<std::int16_t> sum(width + 2), low(width + 2), high(width + 2), sharp(width);
    std::vector<std::int16_t> upRow(halfWidth + 2), fullRows(std::size_t(width) * 4 + 1);
    std::vector<std::int16_t> lumaRows(std::size_t(width) * 3), roundingRows(std::size_t(width) * 6);
    std::vector<std::uint8_t> planes(std::size_t(width) * 3);
    std::int16_t *__restrict up = upRow.data();
    std::int16_t *__restrict crOut = fullRows.data();
    std::int16_t *__restrict cbOut = crOut + width;
    std::int16_t *__restrict meanOut = cbOut + width;
    std::int16_t *__restrict slope = meanOut + width;   // one more for an odd width
    std::int16_t *const ring[3] = {lumaRows.data(), lumaRows.data() + width, lumaRows.data() + 2 * width};
    const std::int16_t *current = ring[0];
    lumaOfRow(rows.row(first), width, planes.data(), ring[0]);
    const std::int16_t *above = first > 0 ? bandEdges : current;
    for (unsigned y = first; y < end; ++y) {
        const std::int16_t *below = current;
        if (y + 1 < height && y + 1 == end) {
            below = bandEdges + width;
        } else if (y + 1 < height) {
            std::int16_t *spare = ring[0];
            for (std::int16_t *row : ring)
                if (row != above && row != current)
                    spare = row;
            lumaOfRow(rows.row(y + 1), width, planes.data(), spare);
            below = spare;
        }
        sharpenRow(above, current, below, width, sharpening.amount, sharpening.noise,
                   sharpening.overshoot, sharpening.overshootCap,
                   sum.data(), low.data(), high.data(), sharp.data());
        const unsigned hy = y / 2;
        const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
        auto upsampled = [&](const Plane &plane, std::int16_t *out) {
            upsampleChroma(plane.data() + std::size_t(hy - half.origin) * halfWidth,
                           plane.data() + std::size_t(ny - half.origin) * halfWidth, halfWidth,
                           width, up, out);
        };
        upsampled(half.chroma[0], crOut);
        upsampled(half.chroma[1], cbOut);
        upsampled(guide.lumaMean, meanOut);
        // The colour of fine detail comes back with the luma it goes with, from the
        // luma before sharpening.
        const std::size_t halfRow = std::size_t(hy - half.origin) * halfWidth;
        restoreChroma(current, meanOut, guide.slope[0].data() + halfRow, width, slope, crOut);
        restoreChroma(current, meanOut, guide.slope[1].data() + halfRow, width, slope, cbOut);
        writeRow(sharp.data(), crOut, cbOut, width, planes.data(), planes.data() + width,
                 planes.data() + 2 * width, roundingRows.data());
        joinPixels(planes.data(), planes.data() + width, planes.data() + 2 * width, width, out(y));
        above = current;
        current = below;
    }
}

} // namespace

unsigned detailBandRows(const DetailSettings &settings)
{
    return std::max(2u, std::min(settings.bandRows, 1u << 30) + 1) & ~1u;
}

DetailBandReach detailBandReach(unsigned first, unsigned end, unsigned height,
                                unsigned medianPasses)
{
    const unsigned halfHeight = (height + 1) / 2;
    const unsigned beyond = std::max(1u, medianPasses);
    DetailBandReach reach;
    reach.first = first;
    reach.end = end;
    // An even row takes the half-size row above its own as well, an odd one the one below.
    reach.guideFirst = first == 0 ? 0 : (first - 1) / 2;
    reach.guideEnd = std::min(halfHeight, (end - 1) / 2 + 2);
    reach.halfFirst = reach.guideFirst > beyond ? reach.guideFirst - beyond : 0;
    reach.halfEnd = std::min(halfHeight, reach.guideEnd + beyond);
    reach.readFirst = std::min(2 * reach.halfFirst, first ? first - 1 : 0);
    reach.readEnd = std::min(height, std::max(2 * reach.halfEnd, end + 1));
    return reach;
}

double noiseOfSecondDifferences(const std::vector<std::vector<unsigned>> &histograms)
{
    std::vector<unsigned> total(noiseBins + 1, 0);
    for (const std::vector<unsigned> &histogram : histograms)
        for (int i = 0; i <= noiseBins; ++i)
            total[std::size_t(i)] += histogram[std::size_t(i)];
    const unsigned long long count = std::accumulate(total.begin(), total.end(), 0ull);
    unsigned long long seen = 0;
    int median = 0;
    while (median < noiseBins && (seen += total[std::size_t(median)]) * 2 < count)
        ++median;
    // For white noise of spread s the second difference spreads s times the root of 6,
    // and the median absolute value of a normal spread is 0.6745 of it.
    return median / 16.0 / 0.6745 / std::sqrt(6.0);
}

SharpeningStrength sharpeningStrength(const DetailSettings &settings, double noiseLevels)
{
    const double amount = settings.sharpening / std::max(1.0, noiseLevels / settings.quietNoise);
    return {std::max(settings.leastSharpening, amount),
            std::max(settings.noiseLevel, settings.coringNoiseMultiple * noiseLevels),
            settings.overshoot, settings.largestOvershoot};
}

std::vector<RowSpan> noiseSampleRows(unsigned height)
{
    // Bands of rows spread evenly over the picture, the middle of band k at
    // (2k + 1) / 2n of the height; they overlap on a picture of fewer rows than they hold.
    constexpr unsigned bands = 16, rowsEach = 8;
    const unsigned rows = std::min(height, rowsEach);
    std::vector<RowSpan> sample;
    if (rows == 0)
        return sample;
    for (unsigned k = 0; k < bands; ++k) {
        const unsigned middle = unsigned(std::uint64_t(2 * k + 1) * height / (2 * bands));
        const unsigned first = std::min(height - rows, middle > rows / 2 ? middle - rows / 2 : 0);
        sample.push_back({first, first + rows});
    }
    return sample;
}

// The luma's noise, in levels: the robust spread (median absolute value) of its second
// difference along the rows of the sample. A scene's own fine texture adds a little.
double lumaNoise(const std::function<const std::uint8_t *(unsigned y)> &row, unsigned width,
                 unsigned height)
{
    const std::vector<RowSpan> sample = noiseSampleRows(height);
    constexpr int bins = noiseBins;
    std::vector<std::vector<unsigned>> histograms(sample.size(), std::vector<unsigned>(bins + 1, 0));
    parallelFor(unsigned(sample.size()), [&](unsigned part) {
        std::vector<std::uint8_t> planes(std::size_t(width) * 3);
        std::vector<std::int16_t> luma(width);
        std::vector<unsigned> &histogram = histograms[part];
        for (unsigned y = sample[part].first; y < sample[part].end; ++y) {
            lumaOfRow(row(y), width, planes.data(), luma.data());
            for (unsigned x = 1; x + 1 < width; ++x)
                ++histogram[std::min(bins, std::abs(2 * luma[x] - luma[x - 1] - luma[x + 1]))];
        }
    });
    return noiseOfSecondDifferences(histograms);
}

// What one thread keeps from one band to the next.
struct DetailBands::Planes {
    HalfSize half;
    ChromaGuide guide;
    Plane scratch;
    std::vector<std::uint8_t> planes;
    std::vector<std::int16_t> rows, edges;
    std::vector<float> columns, sums;
};

DetailBands::DetailBands(unsigned width, unsigned height, double noiseLevels,
                         const DetailSettings &settings, unsigned bandRows)
    : m_width(width), m_height(height), m_noise(noiseLevels),
      m_passes(unsigned(std::max(0, settings.chromaMedianPasses))), m_settings(settings)
{
    if (bandRows)
        m_settings.bandRows = bandRows;
    m_bandRows = detailBandRows(m_settings);
}

DetailBands::~DetailBands() = default;

unsigned DetailBands::bands() const
{
    return (m_height + m_bandRows - 1) / m_bandRows;
}

DetailBandReach DetailBands::reach(unsigned band) const
{
    return detailBandReach(band * m_bandRows, std::min(m_height, (band + 1) * m_bandRows),
                           m_height, m_passes);
}

void DetailBands::finish(unsigned band, const PictureRows &rows, const RowOutput &out)
{
    finishWith(band, rows, nullptr, out);
}

void DetailBands::finishWith(unsigned band, const PictureRows &picture,
                             const std::uint8_t *margins, const RowOutput &out)
{
    if (!m_planes)
        m_planes = std::make_unique<Planes>();
    Planes &own = *m_planes;
    const unsigned width = m_width, height = m_height;
    const unsigned halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    const DetailBandReach reach = this->reach(band);
    BandRows rows;
    rows.picture = picture;
    rows.margins = margins;
    rows.readFirst = reach.readFirst;
    rows.first = reach.first;
    rows.end = reach.end;

    HalfSize &half = own.half;
    half.width = halfWidth;
    half.height = halfHeight;
    half.origin = reach.halfFirst;
    half.rows = reach.halfEnd - reach.halfFirst;
    const std::size_t size = std::size_t(halfWidth) * half.rows;
    for (Plane *plane : {&half.chroma[0], &half.chroma[1], &half.luma, &own.scratch,
                         &own.guide.slope[0], &own.guide.slope[1], &own.guide.lumaMean})
        plane->resize(size);
    halfSizeRows(rows, width, height, half, own.planes, own.rows);
    chromaGuideRows(half, m_noise, reach.guideFirst, reach.guideEnd, own.guide, own.columns,
                    own.sums);
    // Each pass leaves one row fewer at either side of the band's planes that is a median
    // of what the picture has there; the picture's own edges repeat.
    for (unsigned pass = 1; pass <= m_passes; ++pass) {
        const unsigned first = reach.halfFirst == 0 ? 0 : reach.halfFirst + pass;
        const unsigned end = reach.halfEnd == halfHeight ? halfHeight : reach.halfEnd - pass;
        for (Plane &plane : half.chroma) {
            medianRows(plane, own.scratch, halfWidth, halfHeight, half.origin, first, end);
            plane.swap(own.scratch);
        }
    }
    own.edges.resize(std::size_t(width) * 2);
    if (reach.first > 0)
        lumaOfRow(rows.row(reach.first - 1), width, own.planes.data(), own.edges.data());
    if (reach.end < height)
        lumaOfRow(rows.row(reach.end), width, own.planes.data(), own.edges.data() + width);
    finishBand(rows, width, height, half, own.guide, sharpeningFor(m_settings, m_noise),
               own.edges.data(), reach.first, reach.end, out);
}

void enhanceDetail(RenderedImage &picture, const DetailSettings &settings)
{
    if (picture.width < 4 || picture.height < 4)
        return;
    const unsigned width = picture.width, height = picture.height;
    const std::size_t rowBytes = std::size_t(width) * 3;
    const PictureRows whole{picture.rgb.data(), rowBytes};
    const double noiseLevels =
        lumaNoise([&whole](unsigned y) { return whole.row(y); }, width, height);
    const DetailBands layout(width, height, noiseLevels, settings);
    const unsigned bands = layout.bands();

    // Each band is worked out from its own rows and the rows beside it that its filters
    // reach, which a neighbouring band overwrites: those are copied first, for all bands.
    std::vector<std::size_t> marginStart(bands + 1, 0);
    for (unsigned band = 0; band < bands; ++band) {
        const DetailBandReach reach = layout.reach(band);
        marginStart[band + 1] = marginStart[band]
            + (reach.first - reach.readFirst + reach.readEnd - reach.end) * rowBytes;
    }
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> margins(marginStart[bands]);
    const std::uint8_t *rgb = picture.rgb.data();
    parallelFor(bands, [&](unsigned band) {
        const DetailBandReach reach = layout.reach(band);
        std::uint8_t *copy = margins.data() + marginStart[band];
        copy = std::copy(rgb + reach.readFirst * rowBytes, rgb + reach.first * rowBytes, copy);
        std::copy(rgb + reach.end * rowBytes, rgb + reach.readEnd * rowBytes, copy);
    });

    // Each thread keeps its band's planes from one band to the next.
    std::uint8_t *const out = picture.rgb.data();
    parallelForWith(bands, [&] {
        return [&, own = DetailBands(width, height, noiseLevels, settings)](unsigned band) mutable {
            own.finishWith(band, whole, margins.data() + marginStart[band],
                           [out, rowBytes](unsigned y) { return out + y * rowBytes; });
        };
    });
}

} // namespace imaging
