// SPDX-License-Identifier: GPL-3.0-or-later
#include "bayerdevelopment.h"

#include "parallelfor.h"
#include "sensorcells.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <sys/mman.h>

namespace imaging {

std::atomic<bool> developmentseam::plainOnly{false};

namespace {

using Pixel = std::uint16_t[4];

// Each band is developed from its own rows and this many more on either side: PPG's
// green step reads three rows away, and the two steps after it one row each.
constexpr unsigned padding = 4;
constexpr unsigned bandRows = 64;
// Developed rows handed over at a time: a band's at 16 bits would not stay in cache.
constexpr unsigned handedRows = 16;

inline int clip16(int value)
{
    return value < 0 ? 0 : value > 65535 ? 65535 : value;
}

struct Development {
    const BayerMosaic &mosaic;
    int colour[2][2];       // after LibRaw's pre_interpolate: the second green is green
    float scale[2][2];
    float matrix[3][3];
};

// Every value below is a function of the loaded sensor values alone: LibRaw's
// border_interpolate and PPG's green step read only them, and PPG's two later steps
// read the greens and, at the sites beside the pixel, their own colour as loaded. So a
// band needs just two planes, the loaded values and the greens, and each row of output
// is worked out in one go from three rows of them.
struct RowInputs {
    const std::uint16_t *up, *mosaic, *down;            // loaded values, rows r - 1 to r + 1
    const std::uint16_t *greenUp, *green, *greenDown;   // greens, rows r - 1 to r + 1
    const std::uint16_t *ownSite;   // 0xffff where the row's own red or blue site lies
    int width;
};

// PPG's guess of green at a site from the line through it (step 1: along the row, the
// row pitch: down the column), how much the line varies there, and the two sites beside
// it on the line, which bound the guess.
struct LineGuess {
    int guess, variation, before, after;
};

[[gnu::always_inline]] inline LineGuess alongLine(const std::uint16_t *p, std::ptrdiff_t step)
{
    const int centre = p[0], before1 = p[-step], after1 = p[step];
    const int before2 = p[-2 * step], after2 = p[2 * step];
    return {(before1 + centre + after1) * 2 - before2 - after2,
            (std::abs(before2 - centre) + std::abs(after2 - centre) + std::abs(before1 - after1)) * 3
                + (std::abs(p[3 * step] - after1) + std::abs(p[-3 * step] - before1)) * 2,
            before1, after1};
}

// PPG's green step for the columns [from, width - 3) of a row, the green sites kept.
// m: loaded values of the row, rows `w` values apart.
[[gnu::always_inline]] inline void greensOfRow(const std::uint16_t *__restrict m,
                                               std::ptrdiff_t w,
                                               const std::uint16_t *__restrict greenSite,
                                               std::uint16_t *__restrict greens, int from,
                                               int width)
{
    for (int x = from; x < width - 3; ++x) {
        const LineGuess across = alongLine(m + x, 1), upDown = alongLine(m + x, w);
        const LineGuess &chosen = across.variation > upDown.variation ? upDown : across;
        const int guess = chosen.guess >> 2;
        const int a = chosen.after, b = chosen.before;
        const int low = a < b ? a : b, high = a < b ? b : a;
        const int green = guess < low ? low : guess > high ? high : guess;
        greens[x] = std::uint16_t((m[x] & greenSite[x]) | (green & ~greenSite[x]));
    }
}

// PPG's red and blue steps for the columns [from, width - 1) of a row: `own` is the
// row's own colour besides green, `other` the other one.
[[gnu::always_inline]] inline void redAndBlueOfRow(
    const std::uint16_t *__restrict up, const std::uint16_t *__restrict m,
    const std::uint16_t *__restrict down, const std::uint16_t *__restrict gUp,
    const std::uint16_t *__restrict g, const std::uint16_t *__restrict gDown,
    const std::uint16_t *__restrict ownSite, std::uint16_t *__restrict own,
    std::uint16_t *__restrict other, int from, int width)
{
    for (int x = from; x < width - 1; ++x) {
        const int green2 = 2 * g[x];
        // At a green site: its row's colour from beside it, the other from above and below.
        const int beside = clip16((m[x - 1] + m[x + 1] + green2 - g[x - 1] - g[x + 1]) >> 1);
        const int across = clip16((up[x] + down[x] + green2 - gUp[x] - gDown[x]) >> 1);
        // At the row's own site: the other colour from the corners.
        const int diff0 = std::abs(up[x - 1] - down[x + 1]) + std::abs(gUp[x - 1] - g[x])
            + std::abs(gDown[x + 1] - g[x]);
        const int guess0 = up[x - 1] + down[x + 1] + green2 - gUp[x - 1] - gDown[x + 1];
        const int diff1 = std::abs(up[x + 1] - down[x - 1]) + std::abs(gUp[x + 1] - g[x])
            + std::abs(gDown[x - 1] - g[x]);
        const int guess1 = up[x + 1] + down[x - 1] + green2 - gUp[x + 1] - gDown[x - 1];
        const int corner = diff0 != diff1 ? clip16((diff0 > diff1 ? guess1 : guess0) >> 1)
                                          : clip16((guess0 + guess1) >> 2);
        const int site = ownSite[x];
        own[x] = std::uint16_t((m[x] & site) | (beside & ~site));
        other[x] = std::uint16_t((corner & site) | (across & ~site));
    }
}

// As LibRaw's convert_to_rgb, the products added in its order.
[[gnu::always_inline]] inline void convertRow(const float (&m)[3][3],
                                              const std::uint16_t *__restrict red,
                                              const std::uint16_t *__restrict green,
                                              const std::uint16_t *__restrict blue,
                                              Pixel *__restrict target, int from, int width)
{
    for (int x = from; x < width; ++x) {
        const float r = red[x], g = green[x], b = blue[x];
        for (int i = 0; i < 3; ++i) {
            float value = 0;
            value += m[i][0] * r;
            value += m[i][1] * g;
            value += m[i][2] * b;
            target[x][i] = std::uint16_t(clip16(int(value)));
        }
        target[x][3] = 0;
    }
}

// Black level and white balance for one row, as LibRaw's raw2image_ex and scale_colors;
// black and scale by column parity.
[[gnu::always_inline]] inline void loadRow(const std::uint16_t *__restrict source,
                                           const unsigned (&black)[2], const float (&scale)[2],
                                           std::uint16_t *__restrict site, int from, int width)
{
    for (int column = from; column < width; ++column) {
        const int p = column & 1;
        const unsigned value = source[column];
        site[column] = std::uint16_t(value > black[p]
            ? clip16(int(float(int(value - black[p])) * scale[p]))
            : 0);
    }
}

void loadPlain(const std::uint16_t *source, const unsigned (&black)[2], const float (&scale)[2],
               std::uint16_t *site, int width)
{
    loadRow(source, black, scale, site, 0, width);
}

void greensPlain(const std::uint16_t *m, std::ptrdiff_t w, const std::uint16_t *greenSite,
                 std::uint16_t *greens, int width)
{
    greensOfRow(m, w, greenSite, greens, 3, width);
}

void redAndBluePlain(const RowInputs &in, std::uint16_t *own, std::uint16_t *other)
{
    redAndBlueOfRow(in.up, in.mosaic, in.down, in.greenUp, in.green, in.greenDown, in.ownSite,
                    own, other, 1, in.width);
}

void convertPlain(const float (&m)[3][3], const std::uint16_t *red, const std::uint16_t *green,
                  const std::uint16_t *blue, Pixel *target, int width)
{
    convertRow(m, red, green, blue, target, 0, width);
}

#if defined(__x86_64__)
// Sixteen values at a time. Subtracting with unsigned saturation gives the zero of a
// value at or below black, which the scale keeps zero.
[[gnu::target("avx2")]] void loadAvx2(const std::uint16_t *source, const unsigned (&black)[2],
                                      const float (&scale)[2], std::uint16_t *site, int width)
{
    int x = 0;
    if (black[0] <= 0xffff && black[1] <= 0xffff) {
        const __m256i blacks = _mm256_set1_epi32(int(black[0] | black[1] << 16));
        const __m256 scales = _mm256_setr_ps(scale[0], scale[1], scale[0], scale[1], scale[0],
                                             scale[1], scale[0], scale[1]);
        for (; x + 16 <= width; x += 16) {
            const __m256i above = _mm256_subs_epu16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(source + x)), blacks);
            const __m256i low = _mm256_cvttps_epi32(_mm256_mul_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(above))), scales));
            const __m256i high = _mm256_cvttps_epi32(_mm256_mul_ps(
                _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(above, 1))),
                scales));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(site + x),
                                _mm256_permute4x64_epi64(_mm256_packus_epi32(low, high), 0xd8));
        }
    }
    loadRow(source, black, scale, site, x, width);
}

// Each 32-bit lane holds a pair of columns, a red or blue site and the green one after
// it, so that the steps are worked out for the sites where they apply and no others:
// sixteen columns at a time, the same integer arithmetic as the plain loops.
[[gnu::target("avx2")]] inline __m256i sitesAt(const std::uint16_t *p)
{
    return _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)),
                            _mm256_set1_epi32(0xffff));
}

[[gnu::target("avx2")]] inline __m256i times3(__m256i v)
{
    return _mm256_add_epi32(v, _mm256_slli_epi32(v, 1));
}

[[gnu::target("avx2")]] inline __m256i absDiff(__m256i a, __m256i b)
{
    return _mm256_abs_epi32(_mm256_sub_epi32(a, b));
}

[[gnu::target("avx2")]] inline __m256i clip16(__m256i v)
{
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()),
                            _mm256_set1_epi32(65535));
}

// alongLine for sixteen columns, whose sites are centre.
struct LineGuesses {
    __m256i guess, variation, before, after;
};

[[gnu::target("avx2")]] inline LineGuesses alongLineAvx2(const std::uint16_t *p, std::ptrdiff_t step,
                                                         __m256i centre)
{
    const __m256i before1 = sitesAt(p - step), after1 = sitesAt(p + step);
    const __m256i before2 = sitesAt(p - 2 * step), after2 = sitesAt(p + 2 * step);
    const __m256i before3 = sitesAt(p - 3 * step), after3 = sitesAt(p + 3 * step);
    const __m256i guess = _mm256_sub_epi32(
        _mm256_sub_epi32(_mm256_slli_epi32(_mm256_add_epi32(_mm256_add_epi32(before1, centre), after1), 1),
                         before2),
        after2);
    const __m256i variation = _mm256_add_epi32(
        times3(_mm256_add_epi32(_mm256_add_epi32(absDiff(before2, centre), absDiff(after2, centre)),
                                absDiff(before1, after1))),
        _mm256_slli_epi32(_mm256_add_epi32(absDiff(after3, after1), absDiff(before3, before1)), 1));
    return {guess, variation, before1, after1};
}

[[gnu::target("avx2")]] void greensAvx2(const std::uint16_t *m, std::ptrdiff_t w,
                                        const std::uint16_t *greenSite, std::uint16_t *greens,
                                        int width)
{
    // From the first red or blue site; a green one before it is worked out alone.
    int x = greenSite[3] ? 4 : 3;
    greensOfRow(m, w, greenSite, greens, 3, x + 3);
    // The loads reach three columns past the sixteen.
    for (; x + 19 <= width; x += 16) {
        const std::uint16_t *p = m + x;
        const __m256i centre = sitesAt(p);
        const LineGuesses across = alongLineAvx2(p, 1, centre), upDown = alongLineAvx2(p, w, centre);
        const __m256i vertical = _mm256_cmpgt_epi32(across.variation, upDown.variation);
        const __m256i guess =
            _mm256_srai_epi32(_mm256_blendv_epi8(across.guess, upDown.guess, vertical), 2);
        const __m256i a = _mm256_blendv_epi8(across.after, upDown.after, vertical);
        const __m256i b = _mm256_blendv_epi8(across.before, upDown.before, vertical);
        const __m256i green = _mm256_min_epi32(_mm256_max_epi32(guess, _mm256_min_epi32(a, b)),
                                               _mm256_max_epi32(a, b));
        const __m256i kept = _mm256_andnot_si256(
            _mm256_set1_epi32(0xffff), _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(greens + x), _mm256_or_si256(kept, green));
    }
    greensOfRow(m, w, greenSite, greens, x, width);
}

[[gnu::target("avx2")]] void redAndBlueAvx2(const RowInputs &in, std::uint16_t *own,
                                            std::uint16_t *other)
{
    int x = in.ownSite[1] ? 1 : 2;
    redAndBlueOfRow(in.up, in.mosaic, in.down, in.greenUp, in.green, in.greenDown, in.ownSite,
                    own, other, 1, x + 1);
    // The loads reach two columns past the sixteen.
    for (; x + 18 <= in.width; x += 16) {
        const std::uint16_t *m = in.mosaic + x, *up = in.up + x, *down = in.down + x;
        const std::uint16_t *g = in.green + x, *gUp = in.greenUp + x, *gDown = in.greenDown + x;
        // The green sites, at x + 1: their row's colour from beside, the other from
        // above and below.
        const __m256i green2 = _mm256_slli_epi32(sitesAt(g + 1), 1);
        const __m256i site = sitesAt(m);
        const __m256i beside = clip16(_mm256_srai_epi32(
            _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(site, sitesAt(m + 2)), green2),
                             _mm256_add_epi32(sitesAt(g), sitesAt(g + 2))),
            1));
        const __m256i upAtGreen = sitesAt(up + 1), downAtGreen = sitesAt(down + 1);
        const __m256i gUpAtGreen = sitesAt(gUp + 1), gDownAtGreen = sitesAt(gDown + 1);
        const __m256i across = clip16(_mm256_srai_epi32(
            _mm256_sub_epi32(_mm256_add_epi32(_mm256_add_epi32(upAtGreen, downAtGreen), green2),
                             _mm256_add_epi32(gUpAtGreen, gDownAtGreen)),
            1));
        // The row's own sites, at x: the other colour from the corners.
        const __m256i centre = sitesAt(g);
        const __m256i centre2 = _mm256_slli_epi32(centre, 1);
        const __m256i upLeft = sitesAt(up - 1), downLeft = sitesAt(down - 1);
        const __m256i gUpLeft = sitesAt(gUp - 1), gDownLeft = sitesAt(gDown - 1);
        // up + 1 and the like are the same loads as above the green sites.
        const __m256i diff0 = _mm256_add_epi32(
            _mm256_add_epi32(absDiff(upLeft, downAtGreen), absDiff(gUpLeft, centre)),
            absDiff(gDownAtGreen, centre));
        const __m256i guess0 = _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_add_epi32(upLeft, downAtGreen), centre2),
            _mm256_add_epi32(gUpLeft, gDownAtGreen));
        const __m256i diff1 = _mm256_add_epi32(
            _mm256_add_epi32(absDiff(upAtGreen, downLeft), absDiff(gUpAtGreen, centre)),
            absDiff(gDownLeft, centre));
        const __m256i guess1 = _mm256_sub_epi32(
            _mm256_add_epi32(_mm256_add_epi32(upAtGreen, downLeft), centre2),
            _mm256_add_epi32(gUpAtGreen, gDownLeft));
        const __m256i one = clip16(_mm256_srai_epi32(
            _mm256_blendv_epi8(guess0, guess1, _mm256_cmpgt_epi32(diff0, diff1)), 1));
        const __m256i both = clip16(_mm256_srai_epi32(_mm256_add_epi32(guess0, guess1), 2));
        const __m256i corner = _mm256_blendv_epi8(one, both, _mm256_cmpeq_epi32(diff0, diff1));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(own + x),
                            _mm256_or_si256(site, _mm256_slli_epi32(beside, 16)));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(other + x),
                            _mm256_or_si256(corner, _mm256_slli_epi32(across, 16)));
    }
    redAndBlueOfRow(in.up, in.mosaic, in.down, in.greenUp, in.green, in.greenDown, in.ownSite,
                    own, other, x, in.width);
}

// Eight pixels at a time; the same products and sums as convertRow, and packing with
// unsigned saturation clips as clip16 does.
[[gnu::target("avx2")]] void convertAvx2(const float (&m)[3][3], const std::uint16_t *red,
                                         const std::uint16_t *green, const std::uint16_t *blue,
                                         Pixel *target, int width)
{
    __m256 coefficient[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            coefficient[i][j] = _mm256_set1_ps(m[i][j]);
    const __m256i zero = _mm256_setzero_si256();
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256 r = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(red + x))));
        const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(green + x))));
        const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i *>(blue + x))));
        __m256i value[3];
        for (int i = 0; i < 3; ++i) {
            __m256 sum = _mm256_mul_ps(coefficient[i][0], r);
            sum = _mm256_add_ps(sum, _mm256_mul_ps(coefficient[i][1], g));
            sum = _mm256_add_ps(sum, _mm256_mul_ps(coefficient[i][2], b));
            value[i] = _mm256_cvttps_epi32(sum);
        }
        // In each 128-bit half: four pixels' red, blue, green and zero, then interleaved.
        const __m256i redBlue = _mm256_packus_epi32(value[0], value[2]);
        const __m256i greenZero = _mm256_packus_epi32(value[1], zero);
        const __m256i redGreen = _mm256_unpacklo_epi16(redBlue, greenZero);
        const __m256i blueZero = _mm256_unpackhi_epi16(redBlue, greenZero);
        const __m256i first = _mm256_unpacklo_epi32(redGreen, blueZero);   // pixels 0 1, 4 5
        const __m256i second = _mm256_unpackhi_epi32(redGreen, blueZero);  // pixels 2 3, 6 7
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(target + x),
                            _mm256_permute2x128_si256(first, second, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(target + x + 4),
                            _mm256_permute2x128_si256(first, second, 0x31));
    }
    convertRow(m, red, green, blue, target, x, width);
}
#else
void loadAvx2(const std::uint16_t *source, const unsigned (&black)[2], const float (&scale)[2],
              std::uint16_t *site, int width)
{
    loadPlain(source, black, scale, site, width);
}

void greensAvx2(const std::uint16_t *m, std::ptrdiff_t w, const std::uint16_t *greenSite,
                std::uint16_t *greens, int width)
{
    greensPlain(m, w, greenSite, greens, width);
}

void redAndBlueAvx2(const RowInputs &in, std::uint16_t *own, std::uint16_t *other)
{
    redAndBluePlain(in, own, other);
}

void convertAvx2(const float (&m)[3][3], const std::uint16_t *red, const std::uint16_t *green,
                 const std::uint16_t *blue, Pixel *target, int width)
{
    convertPlain(m, red, green, blue, target, width);
}
#endif

bool useAvx2()
{
#if defined(__x86_64__)
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported && !developmentseam::plainOnly;
#else
    return false;
#endif
}

// One band of rows, from the two planes above into the band's developed pixels.
class BandDeveloper
{
public:
    explicit BandDeveloper(const Development &development)
        : m_d(development), m_width(int(development.mosaic.width)),
          m_height(int(development.mosaic.height)),
          m_mosaic(new std::uint16_t[std::size_t(bandRows + 2 * padding) * m_width]),
          m_greens(new std::uint16_t[std::size_t(bandRows + 2 * padding) * m_width]),
          m_rows(new std::uint16_t[2 * std::size_t(m_width)]),
          m_sites(new std::uint16_t[std::size_t(m_width) + 1]),
          m_pixels(new Pixel[std::size_t(handedRows) * m_width]),
          m_avx2(useAvx2())
    {
        for (int x = 0; x <= m_width; ++x)
            m_sites[x] = x & 1 ? 0 : 0xffff;
    }

    // Rows [first, end), handed to take() a few at a time, while they are still in the
    // core's cache, as are the rows of the planes they come from.
    template <typename Take>
    void develop(unsigned first, unsigned end, const Take &take)
    {
        m_first = std::max(0, int(first) - int(padding));
        int loaded = m_first;
        int greens = std::max(0, int(first) - 1);
        for (int from = int(first); from < int(end); from += int(handedRows)) {
            const int to = std::min(int(end), from + int(handedRows));
            const int loadEnd = std::min(m_height, to + int(padding));
            load(loaded, loadEnd);
            loaded = loadEnd;
            for (const int greensEnd = std::min(m_height, to + 1); greens < greensEnd; ++greens)
                greenRow(greens);
            for (int row = from; row < to; ++row)
                pixelRow(row, m_pixels.get() + std::ptrdiff_t(row - from) * m_width);
            DevelopedRows rows;
            rows.pixels = m_pixels.get();
            rows.pitch = std::size_t(m_width);
            rows.first = unsigned(from);
            rows.end = unsigned(to);
            take(rows);
        }
    }

private:
    int fc(int row, int column) const { return m_d.colour[row & 1][column & 1]; }
    std::uint16_t *mosaicRow(int row) const
    {
        return m_mosaic.get() + std::ptrdiff_t(row - m_first) * m_width;
    }
    std::uint16_t *greensRow(int row) const
    {
        return m_greens.get() + std::ptrdiff_t(row - m_first) * m_width;
    }
    // 0xffff at the columns of the row's green sites, or of its red or blue ones.
    const std::uint16_t *greenSites(int row) const { return m_sites.get() + (fc(row, 0) == 1 ? 0 : 1); }
    const std::uint16_t *ownSites(int row) const { return m_sites.get() + (fc(row, 0) == 1 ? 1 : 0); }

    void load(int from, int end)
    {
        const BayerMosaic &mosaic = m_d.mosaic;
        for (int row = from; row < end; ++row) {
            const std::uint16_t *source = mosaic.raw
                + std::size_t(row + int(mosaic.visibleTop)) * mosaic.rawPitch
                + mosaic.visibleLeft;
            const int parity = row & 1;
            const unsigned black[2] = {mosaic.black[parity][0], mosaic.black[parity][1]};
            const float scale[2] = {m_d.scale[parity][0], m_d.scale[parity][1]};
            if (m_avx2)
                loadAvx2(source, black, scale, mosaicRow(row), m_width);
            else
                loadPlain(source, black, scale, mosaicRow(row), m_width);
        }
    }

    // As LibRaw's border_interpolate(3): the mean of the neighbours of colour c.
    int borderMean(int row, int column, int c) const
    {
        unsigned sum = 0, count = 0;
        for (int y = std::max(0, row - 1); y <= std::min(m_height - 1, row + 1); ++y) {
            const std::uint16_t *m = mosaicRow(y);
            for (int x = std::max(0, column - 1); x <= std::min(m_width - 1, column + 1); ++x)
                if (fc(y, x) == c) {
                    sum += m[x];
                    ++count;
                }
        }
        return count ? int(sum / count) : 0;
    }

    void greenRow(int row)
    {
        const std::uint16_t *m = mosaicRow(row);
        std::uint16_t *greens = greensRow(row);
        const int border = 3;
        const bool inside = row >= border && row < m_height - border;
        if (inside) {
            if (m_avx2)
                greensAvx2(m, m_width, greenSites(row), greens, m_width);
            else
                greensPlain(m, m_width, greenSites(row), greens, m_width);
        }
        for (int x = 0; x < m_width; ++x) {
            if (inside && x == border)
                x = m_width - border;
            greens[x] = std::uint16_t(fc(row, x) == 1 ? m[x] : borderMean(row, x, 1));
        }
    }

    void pixelRow(int row, Pixel *target)
    {
        const int ownColour = fc(row, fc(row, 0) == 1 ? 1 : 0);
        std::uint16_t *own = m_rows.get(), *other = own + m_width;
        const std::uint16_t *m = mosaicRow(row);
        const std::uint16_t *greens = greensRow(row);
        const int last = m_width - 1;
        if (row > 0 && row < m_height - 1) {
            RowInputs in{mosaicRow(row - 1), m, mosaicRow(row + 1),
                         greensRow(row - 1), greens, greensRow(row + 1),
                         ownSites(row), m_width};
            if (m_avx2)
                redAndBlueAvx2(in, own, other);
            else
                redAndBluePlain(in, own, other);
            for (int x : {0, last}) {
                own[x] = std::uint16_t(fc(row, x) == ownColour ? m[x] : borderMean(row, x, ownColour));
                other[x] = std::uint16_t(borderMean(row, x, 2 - ownColour));
            }
        } else {
            for (int x = 0; x <= last; ++x) {
                own[x] = std::uint16_t(fc(row, x) == ownColour ? m[x] : borderMean(row, x, ownColour));
                other[x] = std::uint16_t(borderMean(row, x, 2 - ownColour));
            }
        }
        const std::uint16_t *red = ownColour == 0 ? own : other;
        const std::uint16_t *blue = ownColour == 0 ? other : own;
        if (m_avx2)
            convertAvx2(m_d.matrix, red, greens, blue, target, m_width);
        else
            convertPlain(m_d.matrix, red, greens, blue, target, m_width);
    }

    const Development &m_d;
    const int m_width;
    const int m_height;
    std::unique_ptr<std::uint16_t[]> m_mosaic;
    std::unique_ptr<std::uint16_t[]> m_greens;
    std::unique_ptr<std::uint16_t[]> m_rows;
    std::unique_ptr<std::uint16_t[]> m_sites;
    std::unique_ptr<Pixel[]> m_pixels;
    const bool m_avx2;
    int m_first = 0;
};

// LibRaw's white level after adjust_maximum, black taken off.
unsigned whiteLevel(const BayerMosaic &mosaic)
{
    if (mosaic.knownWhite)
        return mosaic.knownWhite;
    SensorView view;
    view.raw = mosaic.raw;
    view.pitch = mosaic.rawPitch;
    view.left = mosaic.visibleLeft;
    view.top = mosaic.visibleTop;
    view.width = mosaic.width;
    view.height = mosaic.height;
    for (unsigned row = 0; row < 16; ++row)
        for (unsigned column = 0; column < 2; ++column)
            view.black[row][column] = mosaic.black[row & 1][column];
    view.nominalWhite = mosaic.white > mosaic.commonBlack ? mosaic.white - mosaic.commonBlack : 0;
    view.adjustMaximumThreshold = mosaic.adjustMaximumThreshold;
    return whiteLevel(view);
}

} // namespace

void PixelPagesRelease::operator()(std::uint16_t (*pixels)[4]) const
{
    munmap(pixels, bytes);
}

WhiteBalance autoWhiteBalance(const BayerMosaic &mosaic)
{
    WhiteBalance balance;
    if (!mosaic.raw || mosaic.width == 0 || mosaic.height == 0)
        return balance;
    const int white = int(whiteLevel(mosaic));
    // Sums by block row, added up in order afterwards, so that the result does not
    // depend on the number of threads.
    const unsigned blockRows = (mosaic.height + 7) / 8;
    std::vector<std::array<double, 8>> sums(blockRows);
    parallelFor(blockRows, [&](unsigned blockRow) {
        std::array<double, 8> &total = sums[blockRow];
        total.fill(0);
        const unsigned top = blockRow * 8, bottom = std::min(mosaic.height, top + 8);
        for (unsigned left = 0; left < mosaic.width; left += 8) {
            const unsigned right = std::min(mosaic.width, left + 8);
            unsigned sum[8] = {};
            bool clipped = false;
            for (unsigned y = top; y < bottom && !clipped; ++y) {
                const std::uint16_t *line = mosaic.raw
                    + std::size_t(y + mosaic.visibleTop) * mosaic.rawPitch + mosaic.visibleLeft;
                for (unsigned x = left; x < right; ++x) {
                    const unsigned black = mosaic.black[y & 1][x & 1];
                    int value = line[x] > black ? int(line[x] - black) : 0;
                    if (value > white - 25) {
                        clipped = true;
                        break;
                    }
                    const int c = mosaic.site[y & 1][x & 1];
                    sum[c] += unsigned(value);
                    ++sum[c + 4];
                }
            }
            if (!clipped)
                for (int c = 0; c < 8; ++c)
                    total[c] += sum[c];
        }
    });
    double total[8] = {};
    for (const std::array<double, 8> &rowSums : sums)
        for (int c = 0; c < 8; ++c)
            total[c] += rowSums[c];
    for (int c = 0; c < 4; ++c)
        if (total[c])
            balance.multipliers[c] = float(total[c + 4] / total[c]);
    return balance;
}

namespace {

// Gives back the pages of each band's sensor rows once it and the bands beside it,
// which read into its rows by the padding, are developed. The sensor data lies in huge
// pages (the worker's allocator asks for them), and giving back part of one splits it
// into small pages; so each huge page goes back whole, once every band with rows in it
// has been read. The parts at the two ends, which may hold other memory, stay until
// the data is freed.
class MosaicRelease
{
public:
    MosaicRelease(const BayerMosaic &mosaic, unsigned bands, bool wanted)
        : m_mosaic(mosaic), m_bands(bands), m_wanted(wanted),
          m_developed(wanted ? new std::atomic<bool>[bands] : nullptr),
          m_released(wanted ? new std::atomic<bool>[bands] : nullptr)
    {
        static_assert(padding < bandRows, "a band's padding reaches only the bands beside it");
        for (unsigned band = 0; wanted && band < bands; ++band) {
            m_developed[band] = false;
            m_released[band] = false;
        }
        if (!wanted || bands == 0)
            return;
        const std::uintptr_t first = rowsStart(0), end = rowsStart(bands);
        m_firstPage = (first + hugePage - 1) / hugePage;
        const std::uintptr_t endPage = end / hugePage;
        if (endPage <= m_firstPage)
            return;
        m_pages = endPage - m_firstPage;
        m_unread.reset(new std::atomic<unsigned>[m_pages]);
        for (std::size_t page = 0; page < m_pages; ++page)
            m_unread[page] = 0;
        for (unsigned band = 0; band < bands; ++band)
            forPagesOf(band, [this](std::size_t page) { ++m_unread[page]; });
    }

    void developed(unsigned band)
    {
        if (!m_wanted)
            return;
        m_developed[band] = true;
        for (unsigned near = band ? band - 1 : 0; near <= band + 1 && near < m_bands; ++near)
            if (readBy(near) && !m_released[near].exchange(true))
                forPagesOf(near, [this](std::size_t page) {
                    if (m_unread[page].fetch_sub(1) == 1)
                        madvise(reinterpret_cast<void *>((m_firstPage + page) * hugePage),
                                hugePage, MADV_DONTNEED);
                });
    }

private:
    static constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;

    bool readBy(unsigned band) const
    {
        return m_developed[band] && (band == 0 || m_developed[band - 1])
            && (band + 1 == m_bands || m_developed[band + 1]);
    }
    // Where the band's first sensor row begins; rowsStart(bands) is where the last ends.
    std::uintptr_t rowsStart(unsigned band) const
    {
        const unsigned row = std::min(m_mosaic.height, band * bandRows);
        return reinterpret_cast<std::uintptr_t>(
            m_mosaic.raw + std::size_t(m_mosaic.visibleTop + row) * m_mosaic.rawPitch);
    }
    // Each whole huge page that holds some of the band's rows, by its index.
    template <typename Visit>
    void forPagesOf(unsigned band, Visit visit) const
    {
        const std::uintptr_t from = rowsStart(band), to = rowsStart(band + 1);
        if (to <= from)
            return;
        const std::uintptr_t firstPage = std::max<std::uintptr_t>(from / hugePage, m_firstPage);
        const std::uintptr_t lastPage = std::min<std::uintptr_t>((to - 1) / hugePage,
                                                                 m_firstPage + m_pages - 1);
        for (std::uintptr_t page = firstPage; m_pages && page <= lastPage; ++page)
            visit(std::size_t(page - m_firstPage));
    }

    const BayerMosaic &m_mosaic;
    const unsigned m_bands;
    const bool m_wanted;
    std::unique_ptr<std::atomic<bool>[]> m_developed;
    std::unique_ptr<std::atomic<bool>[]> m_released;
    std::uintptr_t m_firstPage = 0;   // of the whole huge pages, by index from address 0
    std::size_t m_pages = 0;
    std::unique_ptr<std::atomic<unsigned>[]> m_unread;   // bands yet to be read, a page
};

} // namespace

namespace {

// What developBayerBands() develops with; false where it develops nothing.
bool prepareDevelopment(const BayerMosaic &mosaic, const WhiteBalance &balance,
                        const float (&cameraToOutput)[3][3], Development &development)
{
    if (!mosaic.raw || mosaic.width < 16 || mosaic.height < 16 || !balance.isSet())
        return false;

    // LibRaw's adjust_maximum: a white level a little below the nominal one is the
    // sensor's real one.
    const unsigned white = whiteLevel(mosaic);
    if (white == 0)
        return false;

    // LibRaw's scale_colors with highlights clipped: the weakest channel is scaled to
    // white at the white level, the others further, so that clipped highlights stay white.
    float multiplier[4];
    std::copy(balance.multipliers, balance.multipliers + 4, multiplier);
    if (multiplier[1] == 0)
        multiplier[1] = 1;
    if (multiplier[3] == 0)
        multiplier[3] = multiplier[1];
    double weakest = DBL_MAX;
    for (float m : multiplier)
        weakest = std::min(weakest, double(m));
    if (weakest <= 0.00001)
        return false;
    float scaleOf[4];
    for (int c = 0; c < 4; ++c) {
        multiplier[c] = float(multiplier[c] / weakest);
        scaleOf[c] = float(multiplier[c] * 65535.0 / white);
    }

    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            const int site = mosaic.site[row][column];
            development.colour[row][column] = site == 3 ? 1 : site;
            development.scale[row][column] = scaleOf[site & 3];
        }
    std::copy(&cameraToOutput[0][0], &cameraToOutput[0][0] + 9, &development.matrix[0][0]);
    return true;
}

unsigned bandsOf(const BayerMosaic &mosaic)
{
    return (mosaic.height + bandRows - 1) / bandRows;
}

} // namespace

bool developBayerBands(const BayerMosaic &mosaic, const WhiteBalance &balance,
                       const float (&cameraToOutput)[3][3],
                       const std::function<void(const DevelopedRows &)> &take,
                       MosaicAfterwards afterwards)
{
    Development development{mosaic, {}, {}, {}};
    if (!prepareDevelopment(mosaic, balance, cameraToOutput, development))
        return false;
    const unsigned bands = bandsOf(mosaic);
    MosaicRelease release(mosaic, bands, afterwards == MosaicAfterwards::Released);
    // Each thread keeps one band buffer for all its bands; nothing may leave a thread.
    parallelForWith(bands, [&] {
        return [developer = BandDeveloper(development), &mosaic, &take,
                &release](unsigned band) mutable {
            developer.develop(band * bandRows, std::min(mosaic.height, (band + 1) * bandRows), take);
            release.developed(band);
        };
    });
    return true;
}

struct BayerBands::State {
    explicit State(const BayerMosaic &view) : mosaic(view), development{mosaic, {}, {}, {}} {}
    const BayerMosaic mosaic;
    Development development;
    std::unique_ptr<MosaicRelease> release;
};

BayerBands::BayerBands(const BayerMosaic &mosaic, const WhiteBalance &balance,
                       const float (&cameraToOutput)[3][3], MosaicAfterwards afterwards)
    : m_state(std::make_unique<State>(mosaic)), m_bands(bandsOf(mosaic))
{
    if (!prepareDevelopment(m_state->mosaic, balance, cameraToOutput, m_state->development)) {
        m_state.reset();
        return;
    }
    m_state->release = std::make_unique<MosaicRelease>(m_state->mosaic, m_bands,
                                                       afterwards == MosaicAfterwards::Released);
}

BayerBands::~BayerBands() = default;

unsigned BayerBands::bandRows()
{
    return imaging::bandRows;
}

struct BayerBands::Worker::Buffers {
    explicit Buffers(const Development &development) : developer(development) {}
    BandDeveloper developer;
};

BayerBands::Worker::Worker(BayerBands &bands)
    : m_bands(&bands),
      m_buffers(bands.m_state ? std::make_unique<Buffers>(bands.m_state->development) : nullptr)
{
}

BayerBands::Worker::~Worker() = default;
BayerBands::Worker::Worker(Worker &&) noexcept = default;

void BayerBands::Worker::develop(unsigned band,
                                 const std::function<void(const DevelopedRows &)> &take)
{
    if (!m_buffers || band >= m_bands->m_bands)
        return;
    const unsigned height = m_bands->m_state->development.mosaic.height;
    m_buffers->developer.develop(band * bandRows(), std::min(height, (band + 1) * bandRows()),
                                 take);
    m_bands->m_state->release->developed(band);
}

void BayerBands::Worker::developRows(unsigned first, unsigned end,
                                     const std::function<void(const DevelopedRows &)> &take)
{
    if (!m_buffers)
        return;
    end = std::min(end, m_bands->m_state->development.mosaic.height);
    // No more than a band's rows at a time fit the band buffers.
    for (unsigned from = first; from < end; from += bandRows())
        m_buffers->developer.develop(from, std::min(end, from + bandRows()), take);
}

DevelopedPixels developBayer(const BayerMosaic &mosaic, const WhiteBalance &balance,
                             const float (&cameraToOutput)[3][3])
{
    DevelopedPixels result;
    if (!mosaic.raw || mosaic.width < 16 || mosaic.height < 16)
        return result;
    // Pages of its own, in huge pages where the system has them: tens of megabytes that
    // would otherwise be faulted in 4 KiB at a time.
    const std::size_t bytes = sizeof(Pixel) * std::size_t(mosaic.width) * mosaic.height;
    void *pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED)
        throw std::bad_alloc();
    madvise(pages, bytes, MADV_HUGEPAGE);
    result.pixels = std::unique_ptr<Pixel[], PixelPagesRelease>(static_cast<Pixel *>(pages),
                                                                PixelPagesRelease{bytes});
    Pixel *whole = result.pixels.get();
    const std::size_t width = mosaic.width;
    const bool developed = developBayerBands(mosaic, balance, cameraToOutput,
                                             [whole, width](const DevelopedRows &rows) {
        for (unsigned row = rows.first; row < rows.end; ++row)
            std::memcpy(whole + row * width, rows.pixels + (row - rows.first) * rows.pitch,
                        width * sizeof(Pixel));
    });
    if (!developed)
        return DevelopedPixels();
    result.width = mosaic.width;
    result.height = mosaic.height;
    return result;
}

} // namespace imaging
