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
constexpr float redWeight = 77 / 256.0f, greenWeight = 150 / 256.0f, blueWeight = 29 / 256.0f;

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
                float overshoot, const float *__restrict cr, const float *__restrict cb,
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
        const float cored = difference - std::min(std::max(difference, -noise), noise);
        const float margin = (hi - lo) * overshoot;
        const float sharp = std::min(std::max(value + cored * amount, lo - margin), hi + margin);
        const float g = sharp - redWeight * cr[x] - blueWeight * cb[x];
        red[x] = g + cr[x];
        green[x] = g;
        blue[x] = g + cb[x];
    }
}

} // namespace

void enhanceDeepDetail(RenderedImage &picture, const DetailSettings &settings)
{
    const unsigned width = picture.width, height = picture.height;
    if (width < 4 || height < 4 || picture.rgb16.size() < std::size_t(width) * height * 3)
        return;
    const unsigned halfWidth = (width + 1) / 2, halfHeight = (height + 1) / 2;
    Plane chroma[2] = {Plane(std::size_t(halfWidth) * halfHeight), Plane(std::size_t(halfWidth) * halfHeight)};
    Plane scratch(std::size_t(halfWidth) * halfHeight);
    Plane luma(std::size_t(width) * height);
    std::uint16_t *rgb = picture.rgb16.data();

    // R-G and B-G as means of 2x2 pixels, and the luma of every pixel.
    onRows(halfHeight, [&](unsigned first, unsigned end) {
        for (unsigned hy = first; hy < end; ++hy) {
            const unsigned rows[2] = {hy * 2, std::min(height - 1, hy * 2 + 1)};
            float *cr = chroma[0].data() + std::size_t(hy) * halfWidth;
            float *cb = chroma[1].data() + std::size_t(hy) * halfWidth;
            // An odd last row counts twice, as its own pair; so does an odd last column.
            const std::uint16_t *top = rgb + std::size_t(rows[0]) * width * 3;
            const std::uint16_t *bottom = rgb + std::size_t(rows[1]) * width * 3;
            lumaOfRow(top, width, luma.data() + std::size_t(rows[0]) * width);
            lumaOfRow(bottom, width, luma.data() + std::size_t(rows[1]) * width);
            pairMeans(top, bottom, width, cr, cb);
        }
    });
    for (int pass = 0; pass < settings.chromaMedianPasses; ++pass)
        for (Plane &plane : chroma) {
            onRows(halfHeight, [&](unsigned first, unsigned end) {
                medianRows(plane, scratch, halfWidth, halfHeight, first, end);
            });
            plane.swap(scratch);
        }

    // The luma's difference from its 3x3 blur, beyond the noise level, added back and
    // held within a little beyond the neighbourhood's range, as in the 8-bit pass.
    const float amount = float(settings.sharpening);
    const float noise = float(settings.noiseLevel * 257.0);
    const float overshoot = float(settings.overshoot);
    onRows(height, [&](unsigned first, unsigned end) {
        std::vector<float> column(halfWidth), cr(width), cb(width);
        std::vector<float> sums(width + 2), lows(width + 2), highs(width + 2);
        std::vector<float> red(width), green(width), blue(width);
        for (unsigned y = first; y < end; ++y) {
            const float *above = luma.data() + std::size_t(y ? y - 1 : 0) * width;
            const float *row = luma.data() + std::size_t(y) * width;
            const float *below = luma.data() + std::size_t(y + 1 < height ? y + 1 : y) * width;
            const unsigned hy = y / 2;
            const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
            upsampleRow(chroma[0].data() + std::size_t(hy) * halfWidth,
                        chroma[0].data() + std::size_t(ny) * halfWidth, halfWidth, width,
                        column.data(), cr.data());
            upsampleRow(chroma[1].data() + std::size_t(hy) * halfWidth,
                        chroma[1].data() + std::size_t(ny) * halfWidth, halfWidth, width,
                        column.data(), cb.data());
            sharpenRow(above, row, below, width, amount, noise, overshoot, cr.data(), cb.data(),
                       sums.data(), lows.data(), highs.data(), red.data(), green.data(),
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
