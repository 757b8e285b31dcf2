// SPDX-License-Identifier: GPL-3.0-or-later
#include "detail.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <sched.h>

namespace imaging {

namespace {

// Sharpens a rendered RGB picture in place while smoothing its colour noise. enhanceDetail splits
// the pixels into a full-size luma plane and two half-size colour-difference planes, runs
// medianRows over the latter, then rebuilds each row through sharpenRow, sharpenColumns and
// writeRow. Each stage goes through onRows, which deals blocks of rows to threads and returns once
// they have finished, so a stage may rely on whole planes from the one before. Within a stage the
// threads share their input read-only and write separate rows.
unsigned usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// Calls work(first, end) on blocks that cover all rows without overlap, the first of them on the
// calling thread. The blocks run at the same time, so work must not write anything that two rows
// share.
template <typename Work>
void onRows(unsigned rows, const Work &work)
{
    const unsigned workers = std::max(1u, std::min({usableCores(), 8u, rows}));
    // Rounded up, so that no row is left over. With 10 rows and 8 workers each is 2: workers 1 to
    // 4 take rows 2 to 9, and workers 5 to 7 would begin at 10 or later and get no thread.
    const unsigned each = (rows + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker) {
        const unsigned first = worker * each, end = std::min(rows, first + each);
        if (first < end)
            threads.emplace_back([&work, first, end] { work(first, end); });
    }
    work(0, std::min(rows, each));
    for (std::thread &thread : threads)
        thread.join();
}

// Every element is written before it is read.
using Plane = std::vector<std::int16_t, UninitialisedAllocator<std::int16_t>>;

// Luma scaled by 16: (77 R + 150 G + 29 B) / 16, 0..4080.
inline int lumaOf(const std::uint8_t *p)
{
    // The weights add up to 256, so shifting by 4 leaves 16 times the luma, and the 8 rounds. Pure
    // green at 255 gives (38250 + 8) >> 4 = 2391.
    return (77 * p[0] + 150 * p[1] + 29 * p[2] + 8) >> 4;
}

// One 3x3 median pass, as the median of the column-sorted triples; the border rows
// and columns repeat their neighbours.
void medianRows(const Plane &in, Plane &out, unsigned width, unsigned height, unsigned first,
                unsigned end)
{
    // Scratch rows belong to this call, since several blocks run at once. in and out must be
    // different planes, because a row's neighbours are read while other rows are being written.
    std::vector<std::int16_t> lowRow(width), midRow(width), highRow(width);
    std::int16_t *low = lowRow.data(), *mid = midRow.data(), *high = highRow.data();
    for (unsigned y = first; y < end; ++y) {
        const std::int16_t *a = in.data() + std::size_t(y ? y - 1 : 0) * width;
        const std::int16_t *b = in.data() + std::size_t(y) * width;
        const std::int16_t *c = in.data() + std::size_t(y + 1 < height ? y + 1 : y) * width;
        for (std::size_t x = 0; x < width; ++x) {
            // Sorts the three pixels of a column: 5, 9, 7 gives lo 5 and hi 9, then low 5, high 9
            // and mid max(5, min(9, 7)) = 7.
            const std::int16_t lo = std::min(a[x], b[x]), hi = std::max(a[x], b[x]);
            low[x] = std::min(lo, c[x]);
            high[x] = std::max(hi, c[x]);
            mid[x] = std::max(lo, std::min(hi, c[x]));
        }
        std::int16_t *o = out.data() + std::size_t(y) * width;
        // Too narrow for a horizontal triple, as with the half width 2 of a picture 4 pixels wide:
        // the column medians alone are the result.
        if (width < 3) {
            std::copy_n(mid, width, o);
            continue;
        }
        for (std::size_t x = 1; x + 1 < width; ++x) {
            // The median of nine is the median of the largest low, the median mid and the smallest
            // high. Columns 1 2 3, 4 5 6 and 7 8 9 give 7, 5 and 3, and so 5.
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
void sharpenColumns(const std::int16_t *__restrict b, std::size_t width, int amount, int noise,
                    int overshoot, const int *__restrict s0, const int *__restrict s1,
                    const int *__restrict s2, const int *__restrict l0, const int *__restrict l1,
                    const int *__restrict l2, const int *__restrict h0, const int *__restrict h1,
                    const int *__restrict h2, int *__restrict sharpened)
{
    for (std::size_t x = 0; x < width; ++x) {
        const int blur = (s0[x] + 2 * s1[x] + s2[x] + 8) >> 4;
        const int v0 = b[x];
        const int d = v0 - blur;
        // Only what exceeds the noise level remains, without a jump at the threshold: with noise
        // 16, a d of 100 leaves 84, -20 leaves -4 and 10 leaves 0.
        const int cored = d - std::min(std::max(d, -noise), noise);
        const int v = v0 + ((cored * amount) >> 8);
        const int lo = std::min(std::min(l0[x], l1[x]), l2[x]);
        const int hi = std::max(std::max(h0[x], h1[x]), h2[x]);
        const int margin = ((hi - lo) * overshoot) >> 8;
        // With neighbours from 1400 to 1620 and overshoot 26, margin is (220 * 26) >> 8 = 22, so
        // the result stays within 1378 to 1642.
        sharpened[x] = std::min(std::max(v, lo - margin), hi + margin);
    }
}

// The sharpened luma of one row, from the rows above, at and below.
void sharpenRow(const std::int16_t *__restrict a, const std::int16_t *__restrict b,
                const std::int16_t *__restrict c, std::size_t width, int amount, int noise,
                int overshoot, int *__restrict columnSum, int *__restrict columnLow,
                int *__restrict columnHigh, int *__restrict sharpened)
{
    // Column-wise first, with the border columns repeated.
    for (std::size_t x = 0; x < width; ++x) {
        const int va = a[x], vb = b[x], vc = c[x];
        // Column x goes to entry x + 1, which leaves one entry at either end for the repeated
        // border; the three column arrays therefore need width + 2 entries.
        columnSum[x + 1] = va + 2 * vb + vc;
        columnLow[x + 1] = std::min(std::min(va, vb), vc);
        columnHigh[x + 1] = std::max(std::max(va, vb), vc);
    }
    columnSum[0] = columnSum[1];
    columnSum[width + 1] = columnSum[width];
    columnLow[0] = columnLow[1];
    columnLow[width + 1] = columnLow[width];
    columnHigh[0] = columnHigh[1];
    columnHigh[width + 1] = columnHigh[width];
    // Each array goes in three times, shifted by one. __restrict allows that because
    // sharpenColumns only reads them; sharpened has to be separate memory.
    sharpenColumns(b, width, amount, noise, overshoot, columnSum, columnSum + 1, columnSum + 2,
                   columnLow, columnLow + 1, columnLow + 2, columnHigh, columnHigh + 1,
                   columnHigh + 2, sharpened);
}

// RGB from the sharpened luma (16ths) and full-size chroma (64ths).
void writeRow(const int *__restrict luma, const int *__restrict cr, const int *__restrict cb,
              std::size_t width, std::uint8_t *__restrict rgb)
{
    // Luma 1600 (100.0), cr 640 (10.0) and cb 0 give g = 1638400 - 49280 + 8192 = 1597312, so
    // green is 97 and red 107. The 8192 rounds to nearest.
    for (std::size_t x = 0; x < width; ++x) {
        // G = Y - (77 Cr + 29 Cb) / 256, in 16384ths.
        const int g = luma[x] * 1024 - 77 * cr[x] - 29 * cb[x] + 8192;
        // Sharpening and strong colour can carry a channel outside 0..255, where the cast to a
        // byte would wrap round.
        rgb[3 * x] = std::uint8_t(std::min(std::max((g + cr[x] * 256) >> 14, 0), 255));
        rgb[3 * x + 1] = std::uint8_t(std::min(std::max(g >> 14, 0), 255));
        rgb[3 * x + 2] = std::uint8_t(std::min(std::max((g + cb[x] * 256) >> 14, 0), 255));
    }
}

} // namespace

void enhanceDetail(RenderedImage &picture, const DetailSettings &settings)
{
    const unsigned width = picture.width, height = picture.height;
    if (width < 4 || height < 4)
        return;
    const unsigned halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    Plane luma(std::size_t(width) * height);
    Plane chroma[2] = {Plane(std::size_t(halfWidth) * halfHeight), Plane(std::size_t(halfWidth) * halfHeight)};
    Plane scratch(std::size_t(halfWidth) * halfHeight);
    std::uint8_t *rgb = picture.rgb.data();

    // Luma at full size; R-G and B-G as means of 2x2 pixels, the size at which colour
    // noise shows as blotches.
    onRows(halfHeight, [&](unsigned first, unsigned end) {
        for (unsigned hy = first; hy < end; ++hy) {
            // With an odd height the last pair is one row twice: height 5 gives rows 4 and 4. The
            // chroma sums thus still hold four pixels; x1 does the same for an odd width.
            const unsigned y0 = hy * 2, y1 = std::min(height - 1, y0 + 1);
            for (unsigned y : {y0, y1}) {
                const std::uint8_t *p = rgb + std::size_t(y) * width * 3;
                std::int16_t *l = luma.data() + std::size_t(y) * width;
                for (std::size_t x = 0; x < width; ++x)
                    l[x] = std::int16_t(lumaOf(p + x * 3));
            }
            const std::uint8_t *r0 = rgb + std::size_t(y0) * width * 3;
            const std::uint8_t *r1 = rgb + std::size_t(y1) * width * 3;
            for (std::size_t hx = 0; hx < halfWidth; ++hx) {
                const std::size_t x0 = hx * 2 * 3, x1 = std::min<std::size_t>(width - 1, hx * 2 + 1) * 3;
                int cr = 0, cb = 0;
                for (const std::uint8_t *p : {r0 + x0, r0 + x1, r1 + x0, r1 + x1}) {
                    cr += int(p[0]) - int(p[1]);
                    cb += int(p[2]) - int(p[1]);
                }
                chroma[0][std::size_t(hy) * halfWidth + hx] = std::int16_t(cr);   // 4x
                chroma[1][std::size_t(hy) * halfWidth + hx] = std::int16_t(cb);
            }
        }
    });
    for (int pass = 0; pass < settings.chromaMedianPasses; ++pass)
        for (Plane &plane : chroma) {
            onRows(halfHeight, [&](unsigned first, unsigned end) {
                medianRows(plane, scratch, halfWidth, halfHeight, first, end);
            });
            // The filtered plane becomes the current one without a copy, and the old one the next
            // target. This needs scratch to be as large as either chroma plane.
            plane.swap(scratch);
        }

    // Sharpening: the luma's difference from its 3x3 blur, held within (a little beyond)
    // the neighbourhood's range so that edges get no halo. Differences within the noise
    // level count for nothing, larger ones for what exceeds it: edges are sharpened,
    // flat areas are not roughened.
    const int amount = int(std::lround(settings.sharpening * 256));
    // In the luma's 16ths, so a noiseLevel of 1.5 becomes 24.
    const int noise = std::max(1, int(std::lround(settings.noiseLevel * 16)));
    const int overshoot = int(std::lround(settings.overshoot * 256));
    onRows(height, [&, width, height, halfWidth, halfHeight, amount, noise, overshoot](unsigned first, unsigned end) {
        std::vector<int> sum(width + 2), low(width + 2), high(width + 2), sharp(width);
        std::vector<int> crRow(halfWidth + 2), cbRow(halfWidth + 2), crFull(width), cbFull(width);
        int *__restrict crUp = crRow.data();
        int *__restrict cbUp = cbRow.data();
        int *__restrict crOut = crFull.data();
        int *__restrict cbOut = cbFull.data();
        for (unsigned y = first; y < end; ++y) {
            sharpenRow(luma.data() + std::size_t(y ? y - 1 : 0) * width,
                       luma.data() + std::size_t(y) * width,
                       luma.data() + std::size_t(y + 1 < height ? y + 1 : y) * width, width,
                       amount, noise, overshoot, sum.data(), low.data(), high.data(), sharp.data());
            // Chroma back to full size, bilinear: rows first, weighted 3:1 toward the nearer.
            const unsigned hy = y / 2;
            // An even row lies nearer the half row above, an odd one nearer that below: row 4
            // mixes half rows 2 and 1, row 5 half rows 2 and 3. At the edges a row is its own
            // neighbour.
            const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
            const std::int16_t *cr0 = chroma[0].data() + std::size_t(hy) * halfWidth;
            const std::int16_t *cr1 = chroma[0].data() + std::size_t(ny) * halfWidth;
            const std::int16_t *cb0 = chroma[1].data() + std::size_t(hy) * halfWidth;
            const std::int16_t *cb1 = chroma[1].data() + std::size_t(ny) * halfWidth;
            for (std::size_t hx = 0; hx < halfWidth; ++hx) {
                crUp[hx + 1] = 3 * cr0[hx] + cr1[hx];
                cbUp[hx + 1] = 3 * cb0[hx] + cb1[hx];
            }
            crUp[0] = crUp[1];
            crUp[halfWidth + 1] = crUp[halfWidth];
            cbUp[0] = cbUp[1];
            cbUp[halfWidth + 1] = cbUp[halfWidth];
            for (std::size_t hx = 1; hx <= halfWidth; ++hx) {
                // 64 times the chroma
                crOut[2 * hx - 2] = 3 * crUp[hx] + crUp[hx - 1];
                cbOut[2 * hx - 2] = 3 * cbUp[hx] + cbUp[hx - 1];
            }
            // Bounded by width, because an odd width ends on an even pixel: width 5 fills pixels 1
            // and 3 here, after 0, 2 and 4 above.
            for (std::size_t hx = 1; 2 * hx - 1 < width; ++hx) {
                crOut[2 * hx - 1] = 3 * crUp[hx] + crUp[hx + 1];
                cbOut[2 * hx - 1] = 3 * cbUp[hx] + cbUp[hx + 1];
            }
            writeRow(sharp.data(), crOut, cbOut, width, rgb + std::size_t(y) * width * 3);
        }
    });
}

} // namespace imaging
