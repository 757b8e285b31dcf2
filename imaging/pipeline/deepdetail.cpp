// SPDX-License-Identifier: GPL-3.0-or-later
#include "deepdetail.h"

#include "threadcount.h"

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

std::uint16_t toSample(float value)
{
    return std::uint16_t(std::lround(std::clamp(value, 0.0f, 65535.0f)));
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
            std::fill_n(cr, halfWidth, 0.0f);
            std::fill_n(cb, halfWidth, 0.0f);
            // An odd last row counts twice, as its own pair.
            for (const unsigned y : rows) {
                const std::uint16_t *pixel = rgb + std::size_t(y) * width * 3;
                float *lumaRow = luma.data() + std::size_t(y) * width;
                for (unsigned x = 0; x < width; ++x, pixel += 3) {
                    const float r = pixel[0], g = pixel[1], b = pixel[2];
                    lumaRow[x] = redWeight * r + greenWeight * g + blueWeight * b;
                    // So does an odd last column.
                    const float weight = (width & 1) && x == width - 1 ? 0.5f : 0.25f;
                    cr[x / 2] += weight * (r - g);
                    cb[x / 2] += weight * (b - g);
                }
            }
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
        for (unsigned y = first; y < end; ++y) {
            const float *rows[3] = {
                luma.data() + std::size_t(y ? y - 1 : 0) * width,
                luma.data() + std::size_t(y) * width,
                luma.data() + std::size_t(y + 1 < height ? y + 1 : y) * width,
            };
            const unsigned hy = y / 2;
            const unsigned ny = (y & 1) ? std::min(halfHeight - 1, hy + 1) : (hy ? hy - 1 : 0);
            upsampleRow(chroma[0].data() + std::size_t(hy) * halfWidth,
                        chroma[0].data() + std::size_t(ny) * halfWidth, halfWidth, width,
                        column.data(), cr.data());
            upsampleRow(chroma[1].data() + std::size_t(hy) * halfWidth,
                        chroma[1].data() + std::size_t(ny) * halfWidth, halfWidth, width,
                        column.data(), cb.data());
            std::uint16_t *pixel = rgb + std::size_t(y) * width * 3;
            for (unsigned x = 0; x < width; ++x, pixel += 3) {
                const unsigned left = x ? x - 1 : 0, right = x + 1 < width ? x + 1 : x;
                float sum = 0, lo = 65535, hi = 0;
                for (int r = 0; r < 3; ++r) {
                    const float a = rows[r][left], b = rows[r][x], c = rows[r][right];
                    sum += (r == 1 ? 2 : 1) * (a + 2 * b + c);
                    lo = std::min(lo, std::min(std::min(a, b), c));
                    hi = std::max(hi, std::max(std::max(a, b), c));
                }
                const float value = rows[1][x];
                const float difference = value - sum / 16;
                const float cored = difference - std::clamp(difference, -noise, noise);
                const float margin = (hi - lo) * overshoot;
                const float sharp = std::clamp(value + cored * amount, lo - margin, hi + margin);
                const float g = sharp - redWeight * cr[x] - blueWeight * cb[x];
                pixel[0] = toSample(g + cr[x]);
                pixel[1] = toSample(g);
                pixel[2] = toSample(g + cb[x]);
            }
        }
    });
}

} // namespace imaging
