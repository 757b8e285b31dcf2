// SPDX-License-Identifier: GPL-3.0-or-later
#include "detail.h"

#include "parallelfor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace imaging {

namespace {

// The 3-byte pixel interleave vectorises only with byte shuffles, and 32-bit products
// and minima only with SSE4.1, both beyond the baseline x86-64 instruction set: the
// row loops get a second copy for AVX2, chosen at load time. The work is integer, so
// both copies give the same bytes.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define VELLORAN_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
#endif
#ifndef VELLORAN_VECTOR_CLONES
#define VELLORAN_VECTOR_CLONES
#endif

// Every element is written before it is read.
using Plane = std::vector<std::int16_t, UninitialisedAllocator<std::int16_t>>;

// One 3x3 median pass, as the median of the column-sorted triples; the border rows
// and columns repeat their neighbours.
VELLORAN_VECTOR_CLONES
void medianRows(const Plane &in, Plane &out, unsigned width, unsigned height, unsigned first,
                unsigned end)
{
    std::vector<std::int16_t> lowRow(width), midRow(width), highRow(width);
    std::int16_t *low = lowRow.data(), *mid = midRow.data(), *high = highRow.data();
    for (unsigned y = first; y < end; ++y) {
        const std::int16_t *a = in.data() + std::size_t(y ? y - 1 : 0) * width;
        const std::int16_t *b = in.data() + std::size_t(y) * width;
        const std::int16_t *c = in.data() + std::size_t(y + 1 < height ? y + 1 : y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            const std::int16_t lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
            low[x] = std::min(lo, c[x]);
            high[x] = std::max(hi, c[x]);
            mid[x] = std::max(lo, std::min(hi, c[x]));
        }
        std::int16_t *o = out.data() + std::size_t(y) * width;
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
                    int overshoot, const std::int16_t *__restrict s0, const std::int16_t *__restrict s1,
                    const std::int16_t *__restrict s2, const std::int16_t *__restrict l0, const std::int16_t *__restrict l1,
                    const std::int16_t *__restrict l2, const std::int16_t *__restrict h0, const std::int16_t *__restrict h1,
                    const std::int16_t *__restrict h2, std::int16_t *__restrict sharpened)
{
    for (std::size_t x = 0; x < width; ++x) {
        const int blur = (s0[x] + 2 * s1[x] + s2[x] + 8) >> 4;
        const int v0 = b[x];
        const int d = v0 - blur;
        const int cored = d - std::min(std::max(d, -noise), noise);
        const int v = v0 + ((cored * amount) >> 8);
        const int lo = std::min(std::min(l0[x], l1[x]), l2[x]);
        const int hi = std::max(std::max(h0[x], h1[x]), h2[x]);
        const int margin = ((hi - lo) * overshoot) >> 8;
        sharpened[x] = std::int16_t(std::min(std::max(v, lo - margin), hi + margin));
    }
}

// The sharpened luma of one row, from the rows above, at and below.
VELLORAN_VECTOR_CLONES
void sharpenRow(const std::int16_t *__restrict a, const std::int16_t *__restrict b,
                const std::int16_t *__restrict c, std::size_t width, int amount, int noise,
                int overshoot, std::int16_t *__restrict columnSum, std::int16_t *__restrict columnLow,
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
    sharpenColumns(b, width, amount, noise, overshoot, columnSum, columnSum + 1, columnSum + 2,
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

// Luma in 16ths, 0..4080, of one row of planar pixels.
VELLORAN_VECTOR_CLONES
void lumaOf(const std::uint8_t *__restrict r, const std::uint8_t *__restrict g,
            const std::uint8_t *__restrict b, std::size_t width, std::int16_t *__restrict luma)
{
    for (std::size_t x = 0; x < width; ++x)
        luma[x] = std::int16_t((77 * r[x] + 150 * g[x] + 29 * b[x] + 8) >> 4);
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

// RGB planes from the sharpened luma (16ths) and full-size chroma (64ths).
VELLORAN_VECTOR_CLONES
void writeRow(const std::int16_t *__restrict luma, const std::int16_t *__restrict cr,
              const std::int16_t *__restrict cb,
              std::size_t width, std::uint8_t *__restrict red, std::uint8_t *__restrict green,
              std::uint8_t *__restrict blue)
{
    for (std::size_t x = 0; x < width; ++x) {
        // G = Y - (77 Cr + 29 Cb) / 256, in 16384ths.
        const int g = luma[x] * 1024 - 77 * cr[x] - 29 * cb[x] + 8192;
        red[x] = std::uint8_t(std::min(std::max((g + cr[x] * 256) >> 14, 0), 255));
        green[x] = std::uint8_t(std::min(std::max(g >> 14, 0), 255));
        blue[x] = std::uint8_t(std::min(std::max((g + cb[x] * 256) >> 14, 0), 255));
    }
}

} // namespace

void enhanceDetail(RenderedImage &picture, const DetailSettings &settings)
{
    const unsigned width = picture.width, height = picture.height;
    if (width < 4 || height < 4)
        return;
    const unsigned halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    Plane chroma[2] = {Plane(std::size_t(halfWidth) * halfHeight), Plane(std::size_t(halfWidth) * halfHeight)};
    Plane scratch(std::size_t(halfWidth) * halfHeight);
    std::uint8_t *rgb = picture.rgb.data();

    // R-G and B-G as means of 2x2 pixels, the size at which colour noise shows as blotches.
    onRows(halfHeight, [&](unsigned first, unsigned end) {
        std::vector<std::uint8_t> planes(std::size_t(width) * 3);
        std::vector<std::int16_t> differenceRows(std::size_t(width) * 4);
        std::uint8_t *r = planes.data(), *g = r + width, *b = g + width;
        std::int16_t *cr[2] = {differenceRows.data(), differenceRows.data() + width};
        std::int16_t *cb[2] = {differenceRows.data() + 2 * width, differenceRows.data() + 3 * width};
        for (unsigned hy = first; hy < end; ++hy) {
            const unsigned y0 = hy * 2, y1 = std::min(height - 1, y0 + 1);
            for (unsigned i = 0; i < 2; ++i) {
                const unsigned y = i ? y1 : y0;
                splitPixels(rgb + std::size_t(y) * width * 3, width, r, g, b);
                differences(r, g, b, width, cr[i], cb[i]);
            }
            // 4 times the means
            pairSums(cr[0], cr[1], width, chroma[0].data() + std::size_t(hy) * halfWidth);
            pairSums(cb[0], cb[1], width, chroma[1].data() + std::size_t(hy) * halfWidth);
        }
    });
    for (int pass = 0; pass < settings.chromaMedianPasses; ++pass)
        for (Plane &plane : chroma) {
            onRows(halfHeight, [&](unsigned first, unsigned end) {
                medianRows(plane, scratch, halfWidth, halfHeight, first, end);
            });
            plane.swap(scratch);
        }

    // Sharpening: the luma's difference from its 3x3 blur, held within (a little beyond)
    // the neighbourhood's range so that edges get no halo. Differences within the noise
    // level count for nothing, larger ones for what exceeds it: edges are sharpened,
    // flat areas are not roughened.
    const int amount = int(std::lround(settings.sharpening * 256));
    const int noise = std::max(1, int(std::lround(settings.noiseLevel * 16)));
    const int overshoot = int(std::lround(settings.overshoot * 256));
    // The luma is taken from each row just before the row is overwritten, in a band of
    // rows a thread; only the rows next to a band, which another thread overwrites, are
    // taken before any thread starts.
    const unsigned each = rowsPerThread(height);
    const unsigned bands = (height + each - 1) / each;
    std::vector<std::int16_t> edges(std::size_t(bands) * 2 * width);
    {
        std::vector<std::uint8_t> planes(std::size_t(width) * 3);
        for (unsigned band = 0; band < bands; ++band) {
            const unsigned first = band * each, end = std::min(height, first + each);
            if (first > 0)
                lumaOfRow(rgb + std::size_t(first - 1) * width * 3, width, planes.data(),
                          edges.data() + std::size_t(band) * 2 * width);
            if (end < height)
                lumaOfRow(rgb + std::size_t(end) * width * 3, width, planes.data(),
                          edges.data() + (std::size_t(band) * 2 + 1) * width);
        }
    }
    onRows(height, [&, width, height, halfWidth, halfHeight, amount, noise, overshoot](unsigned first, unsigned end) {
        std::vector<std::int16_t> sum(width + 2), low(width + 2), high(width + 2), sharp(width);
        std::vector<std::int16_t> crRow(halfWidth + 2), cbRow(halfWidth + 2), crFull(width), cbFull(width);
        std::vector<std::int16_t> lumaRows(std::size_t(width) * 3);
        std::vector<std::uint8_t> planes(std::size_t(width) * 3);
        std::int16_t *__restrict crUp = crRow.data();
        std::int16_t *__restrict cbUp = cbRow.data();
        std::int16_t *__restrict crOut = crFull.data();
        std::int16_t *__restrict cbOut = cbFull.data();
        const std::int16_t *bandEdges = edges.data() + std::size_t(first / each) * 2 * width;
        std::int16_t *const ring[3] = {lumaRows.data(), lumaRows.data() + width, lumaRows.data() + 2 * width};
        const std::int16_t *current = ring[0];
        lumaOfRow(rgb + std::size_t(first) * width * 3, width, planes.data(), ring[0]);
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
                lumaOfRow(rgb + std::size_t(y + 1) * width * 3, width, planes.data(), spare);
                below = spare;
            }
            sharpenRow(above, current, below, width, amount, noise, overshoot, sum.data(),
                       low.data(), high.data(), sharp.data());
            const unsigned hy = y / 2;
            const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
            upsampleChroma(chroma[0].data() + std::size_t(hy) * halfWidth,
                           chroma[0].data() + std::size_t(ny) * halfWidth, halfWidth, width, crUp, crOut);
            upsampleChroma(chroma[1].data() + std::size_t(hy) * halfWidth,
                           chroma[1].data() + std::size_t(ny) * halfWidth, halfWidth, width, cbUp, cbOut);
            writeRow(sharp.data(), crOut, cbOut, width, planes.data(), planes.data() + width,
                     planes.data() + 2 * width);
            joinPixels(planes.data(), planes.data() + width, planes.data() + 2 * width, width,
                       rgb + std::size_t(y) * width * 3);
            above = current;
            current = below;
        }
    }, each);
}

} // namespace imaging
