// SPDX-License-Identifier: GPL-3.0-or-later
#include "huecorrection.h"

#include "vectorclones.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace imaging {

// Moves colours by weighted sums of their channels and of four hue terms, in double for single
// colours and in float and integers for runs of 16-bit pixels. correctedColour() is the reference
// form, which largestCornerMove() measures at the hue corners. For pixels, hueWeights() narrows
// the weights once, then correctPixels() takes the AVX2 path where the processor has it and the
// plain loop elsewhere. Both paths write one array per channel and handle at most correctionRun
// pixels a call.
std::array<double, 4> hueTerms(const std::array<double, 3> &linear)
{
    const double r = linear[0], g = linear[1], b = linear[2];
    return {std::abs(r - g), std::abs(g - b), std::abs(b - r), 3 * std::max({r, g, b}) - r - g - b};
}

std::array<double, 3> correctedColour(const HueCorrection &correction, const std::array<double, 3> &linear)
{
    // Full red (1, 0, 0) gives the hue terms 1, 0, 1 and 2. A grey gives four zeros, so only its
    // first three weights act, and they cancel when they sum to 0.
    const std::array<double, 4> t = hueTerms(linear);
    const double terms[7] = {linear[0], linear[1], linear[2], t[0], t[1], t[2], t[3]};
    std::array<double, 3> out = linear;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < 7; ++k)
            out[c] += correction.weights[c][k] * terms[k];
    return out;
}

// Six corners are enough because the move is linear within a hue sector. A colour whose largest
// channel is 1 is a mix of white and two neighbouring corners, as (1, 0.5, 0) is half red and half
// yellow. White stays put when the first three weights sum to 0, so no such mix moves farther than
// the farther of its two corners.
double largestCornerMove(const HueCorrection &correction)
{
    static const std::array<double, 3> corners[6] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    double largest = 0;
    for (const std::array<double, 3> &corner : corners) {
        const std::array<double, 3> moved = correctedColour(correction, corner);
        largest = std::max(largest, std::hypot(moved[0] - corner[0], moved[1] - corner[1], moved[2] - corner[2]));
    }
    return largest;
}

HueWeights hueWeights(const HueCorrection &correction)
{
    HueWeights result{};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < 7; ++k)
            result.weights[c][k] = float(correction.weights[c][k]);
    return result;
}

namespace {

VELLORAN_VECTOR_CLONES
void correctPixelsPlain(const HueWeights &h, const std::uint16_t (*in)[4], std::ptrdiff_t step,
                        std::size_t count, std::uint16_t *red, std::uint16_t *green,
                        std::uint16_t *blue)
{
    // A copy the outputs cannot alias, so that the weights stay in registers, and the
    // channels apart first: the loop over four interleaved values runs out of registers.
    // A column is taken apart straight from the rows, without a copy of its own first.
    const HueWeights weights = h;
    int r[correctionRun], g[correctionRun], b[correctionRun];
    // The channel arrays hold correctionRun values, so a longer count is cut here and the outputs
    // past it stay unwritten. A caller with a longer row has to split it.
    count = std::min(count, correctionRun);
    if (step == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            r[i] = in[i][0];
            g[i] = in[i][1];
            b[i] = in[i][2];
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, in += step) {
            r[i] = (*in)[0];
            g[i] = (*in)[1];
            b[i] = (*in)[2];
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        correctPixel(weights, r[i], g[i], b[i], red[i], green[i], blue[i]);
}

#if defined(__x86_64__)
// Eight pixels at a time, taken apart in the registers, with the products and sums of
// correctPixel in its order: the same bytes as the loop above.
[[gnu::target("avx2")]] inline __m256i correctedLanes(__m256i value, const __m256 (&w)[6],
                                                    __m256 rb, __m256 gb, __m256 t0, __m256 t1,
                                                    __m256 t2, __m256 t3)
{
    __m256 sum = _mm256_add_ps(_mm256_mul_ps(w[0], rb), _mm256_mul_ps(w[1], gb));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(w[2], t0));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(w[3], t1));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(w[4], t2));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(w[5], t3));
    sum = _mm256_add_ps(sum, _mm256_set1_ps(0.5f));
    // The conversion truncates toward zero, as int() does in correctPixel: a sum of 2.6 plus 0.5
    // becomes 3. A rounding conversion would give other values than the scalar loop that finishes
    // the row.
    const __m256i v = _mm256_add_epi32(value, _mm256_cvttps_epi32(sum));
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(65535));
}

// The two halves are packed as 128-bit registers to keep the eight pixels in order. The 256-bit
// pack works within each half and would need a permutation afterwards.
[[gnu::target("avx2")]] inline void storeLanes(std::uint16_t *out, __m256i v)
{
    // Clipped to 16 bits already, so packing with saturation changes nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
}

// Four pixels from step pixels apart.
[[gnu::target("avx2")]] inline __m256i fourPixels(const std::uint16_t (*in)[4], std::ptrdiff_t step)
{
    if (step == 1)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    long long pixel[4];
    // The four 16-bit values of a pixel fill one long long. The unused fourth is read as well, so
    // it must be readable memory, and memcpy asks for no alignment.
    for (int k = 0; k < 4; ++k)
        std::memcpy(&pixel[k], in[k * step], sizeof pixel[k]);
    return _mm256_setr_epi64x(pixel[0], pixel[1], pixel[2], pixel[3]);
}

[[gnu::target("avx2")]] void correctRowAvx2(const HueWeights &h, const std::uint16_t (*in)[4],
                                            std::ptrdiff_t step, std::size_t count,
                                            std::uint16_t *red, std::uint16_t *green,
                                            std::uint16_t *blue)
{
    __m256 w[3][6];
    for (int c = 0; c < 3; ++c) {
        // Index 2, the weight of b, is left out: with w0 + w1 + w2 = 0, w0 r + w1 g + w2 b equals
        // w0 (r-b) + w1 (g-b). Weights 3 to 6 therefore sit in slots 2 to 5, the order in which
        // correctedLanes pairs them with t0 to t3.
        const int used[6] = {0, 1, 3, 4, 5, 6};
        for (int k = 0; k < 6; ++k)
            w[c][k] = _mm256_set1_ps(h.weights[c][used[k]]);
    }
    // Each pixel is two 32-bit lanes: r | g << 16 and b | x << 16.
    const __m256i pairs = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    std::size_t i = 0;
    // Only full groups of eight run here. A count of 20 takes pixels 0 to 15 in two rounds and
    // leaves 16 to 19 to the scalar loop below.
    for (; i + 8 <= count; i += 8) {
        const std::uint16_t(*const eight)[4] = in + std::ptrdiff_t(i) * step;
        // The permutation gathers the r and g lanes of four pixels in the lower half and their b
        // lanes in the upper half.
        const __m256i first = _mm256_permutevar8x32_epi32(fourPixels(eight, step), pairs);
        const __m256i second = _mm256_permutevar8x32_epi32(fourPixels(eight + 4 * step, step), pairs);
        // Selector 0x20 joins the two lower halves and 0x31 the two upper ones, so lane k of both
        // results belongs to pixel k of the eight.
        const __m256i rg = _mm256_permute2x128_si256(first, second, 0x20);
        const __m256i bx = _mm256_permute2x128_si256(first, second, 0x31);
        const __m256i r = _mm256_and_si256(rg, low16);
        const __m256i g = _mm256_srli_epi32(rg, 16);
        const __m256i b = _mm256_and_si256(bx, low16);
        const __m256 rb = _mm256_cvtepi32_ps(_mm256_sub_epi32(r, b));
        const __m256 gb = _mm256_cvtepi32_ps(_mm256_sub_epi32(g, b));
        // Differences of 16-bit values are exact in a float, and so are their magnitudes:
        // |g-b| and |b-r| are those of gb and rb.
        const __m256 t0 = _mm256_andnot_ps(sign, _mm256_cvtepi32_ps(_mm256_sub_epi32(r, g)));
        // Clearing the sign bit gives the magnitude without a comparison.
        const __m256 t1 = _mm256_andnot_ps(sign, gb);
        const __m256 t2 = _mm256_andnot_ps(sign, rb);
        const __m256i largest = _mm256_max_epi32(_mm256_max_epi32(r, g), b);
        const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(r, g), b);
        // Three times the largest channel less the sum, in integers: 100, 60 and 20 give 300 - 180
        // = 120. The result is at most 131070, which a float holds exactly.
        const __m256 t3 = _mm256_cvtepi32_ps(
            _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(largest, largest), largest), sum));
        storeLanes(red + i, correctedLanes(r, w[0], rb, gb, t0, t1, t2, t3));
        storeLanes(green + i, correctedLanes(g, w[1], rb, gb, t0, t1, t2, t3));
        storeLanes(blue + i, correctedLanes(b, w[2], rb, gb, t0, t1, t2, t3));
    }
    for (; i < count; ++i) {
        const std::uint16_t *pixel = in[std::ptrdiff_t(i) * step];
        correctPixel(h, pixel[0], pixel[1], pixel[2], red[i], green[i], blue[i]);
    }
}

bool useAvx2()
{
    // The processor is asked once, on the first call, and later calls reuse the answer.
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}
#endif

} // namespace

void correctPixels(const HueWeights &h, const std::uint16_t (*in)[4], std::ptrdiff_t step,
                   std::size_t count, std::uint16_t *red, std::uint16_t *green,
                   std::uint16_t *blue)
{
#if defined(__x86_64__)
    if (useAvx2()) {
        // The AVX2 routine does not limit the count itself, so the cut is made here to match the
        // plain loop: a count of 300 writes 256 pixels on either path.
        correctRowAvx2(h, in, step, std::min(count, correctionRun), red, green, blue);
        return;
    }
#endif
    correctPixelsPlain(h, in, step, count, red, green, blue);
}

} // namespace imaging
