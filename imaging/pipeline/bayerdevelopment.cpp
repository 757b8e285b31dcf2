// SPDX-License-Identifier: GPL-3.0-or-later
#include "bayerdevelopment.h"

#include "parallelfor.h"
#include "sensorcells.h"
#include "vectorclones.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cfloat>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace imaging {

namespace {

using Pixel = std::uint16_t[4];

// Each band is developed from its own rows and this many more on either side: PPG's
// green step reads three rows away, and the two steps after it one row each.
constexpr unsigned padding = 4;
constexpr unsigned bandRows = 64;

inline int clip16(int value)
{
    return value < 0 ? 0 : value > 65535 ? 65535 : value;
}

inline int limit(int value, int a, int b)
{
    const int low = std::min(a, b), high = std::max(a, b);
    return value < low ? low : value > high ? high : value;
}

struct Development {
    const BayerMosaic &mosaic;
    int colour[2][2];       // after LibRaw's pre_interpolate: the second green is green
    float scale[2][2];
    float matrix[3][3];
};

// One band of rows, in a buffer of its own laid out as LibRaw's image, so that every
// step below reads exactly what LibRaw's reads.
class BandDeveloper
{
public:
    explicit BandDeveloper(const Development &development)
        : m_d(development), m_width(int(development.mosaic.width)),
          m_height(int(development.mosaic.height)),
          m_buffer(new Pixel[std::size_t(bandRows + 2 * padding) * m_width]),
          m_mosaic(new std::uint16_t[std::size_t(bandRows + 2 * padding) * m_width]),
          m_greens(new std::uint16_t[development.mosaic.width])
    {
    }

    // Rows [first, end), developed in place in the band buffer.
    DevelopedRows develop(unsigned first, unsigned end)
    {
        m_first = std::max(0, int(first) - int(padding));
        m_end = std::min(m_height, int(end + padding));
        load();
        borderInterpolate();
        greenAtRedAndBlue();
        redAndBlueAtGreen();
        blueAtRedAndRedAtBlue();
        convert(int(first), int(end));
        DevelopedRows rows;
        rows.pixels = at(int(first), 0);
        rows.pitch = std::size_t(m_width);
        rows.first = first;
        rows.end = end;
        return rows;
    }

private:
    int fc(int row, int column) const { return m_d.colour[row & 1][column & 1]; }
    Pixel *at(int row, int column)
    {
        return m_buffer.get() + std::ptrdiff_t(row - m_first) * m_width + column;
    }
    const std::uint16_t *mosaicRow(int row) const
    {
        return m_mosaic.get() + std::ptrdiff_t(row - m_first) * m_width;
    }
    // The rows of [low, high) where a step reaching `reach` rows away has its inputs.
    int firstRow(int low, int reach) const
    {
        return std::max(low, m_first == 0 ? 0 : m_first + reach);
    }
    int endRow(int high, int reach) const
    {
        return std::min(high, m_end == m_height ? m_height : m_end - reach);
    }

    // Black level and white balance, as LibRaw's raw2image_ex and scale_colors.
    VELLORAN_VECTOR_CLONES
    void load()
    {
        const BayerMosaic &mosaic = m_d.mosaic;
        for (int row = m_first; row < m_end; ++row) {
            const std::uint16_t *source = mosaic.raw
                + std::size_t(row + int(mosaic.visibleTop)) * mosaic.rawPitch
                + mosaic.visibleLeft;
            const int parity = row & 1;
            const unsigned black[2] = {mosaic.black[parity][0], mosaic.black[parity][1]};
            const float scale[2] = {m_d.scale[parity][0], m_d.scale[parity][1]};
            const int colour[2] = {m_d.colour[parity][0], m_d.colour[parity][1]};
            Pixel *pixel = at(row, 0);
            std::uint16_t *site = m_mosaic.get() + std::ptrdiff_t(row - m_first) * m_width;
            for (int column = 0; column < m_width; ++column, ++pixel) {
                const int p = column & 1;
                const unsigned value = source[column];
                const int level = value > black[p]
                    ? clip16(int(float(int(value - black[p])) * scale[p]))
                    : 0;
                (*pixel)[0] = (*pixel)[1] = (*pixel)[2] = (*pixel)[3] = 0;
                (*pixel)[colour[p]] = std::uint16_t(level);
                site[column] = std::uint16_t(level);
            }
        }
    }

    // As LibRaw's border_interpolate(3): the outer three pixels get the mean of their
    // neighbours of each colour.
    void borderInterpolate()
    {
        const int border = 3;
        const int end = endRow(m_height, 1);
        for (int row = firstRow(0, 1); row < end; ++row) {
            const bool edgeRow = row < border || row >= m_height - border;
            for (int column = 0; column < m_width; ++column) {
                if (!edgeRow && column == border)
                    column = m_width - border;
                unsigned sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
                for (int y = row - 1; y <= row + 1; ++y)
                    for (int x = column - 1; x <= column + 1; ++x)
                        if (y >= 0 && y < m_height && x >= 0 && x < m_width) {
                            const int f = fc(y, x);
                            sum[f] += (*at(y, x))[f];
                            ++count[f];
                        }
                const int f = fc(row, column);
                Pixel &pixel = *at(row, column);
                for (int c = 0; c < 3; ++c)
                    if (c != f && count[c])
                        pixel[c] = std::uint16_t(sum[c] / count[c]);
            }
        }
    }

    // LibRaw's PPG green step reads only values as loaded: the site's own colour two
    // and zero steps away, green one and three steps away. It is worked out here for
    // every column of a row, so that the loop vectorises, and kept where it applies.
    VELLORAN_VECTOR_CLONES
    void greenAtRedAndBlue()
    {
        const int w = m_width;
        const int end = endRow(m_height - 3, 3);
        std::uint16_t *greens = m_greens.get();
        for (int row = firstRow(3, 3); row < end; ++row) {
            const std::uint16_t *m = mosaicRow(row);
            for (int x = 3; x < w - 3; ++x) {
                const int centre = m[x];
                const int hGuess = (m[x - 1] + centre + m[x + 1]) * 2 - m[x - 2] - m[x + 2];
                const int hDiff = (std::abs(m[x - 2] - centre) + std::abs(m[x + 2] - centre)
                                   + std::abs(m[x - 1] - m[x + 1])) * 3
                    + (std::abs(m[x + 3] - m[x + 1]) + std::abs(m[x - 3] - m[x - 1])) * 2;
                const int up1 = m[x - w], down1 = m[x + w];
                const int vGuess = (up1 + centre + down1) * 2 - m[x - 2 * w] - m[x + 2 * w];
                const int vDiff = (std::abs(m[x - 2 * w] - centre) + std::abs(m[x + 2 * w] - centre)
                                   + std::abs(up1 - down1)) * 3
                    + (std::abs(m[x + 3 * w] - down1) + std::abs(m[x - 3 * w] - up1)) * 2;
                const bool vertical = hDiff > vDiff;
                const int guess = (vertical ? vGuess : hGuess) >> 2;
                const int a = vertical ? down1 : m[x + 1];
                const int b = vertical ? up1 : m[x - 1];
                const int low = a < b ? a : b, high = a < b ? b : a;
                greens[x] = std::uint16_t(guess < low ? low : guess > high ? high : guess);
            }
            Pixel *pixels = at(row, 0);
            for (int x = 3 + (fc(row, 3) & 1); x < w - 3; x += 2)
                pixels[x][1] = greens[x];
        }
    }

    VELLORAN_VECTOR_CLONES
    void redAndBlueAtGreen()
    {
        const int dir[2] = {1, m_width};
        const int end = endRow(m_height - 1, 1);
        for (int row = firstRow(1, 1); row < end; ++row) {
            int column = 1 + (fc(row, 2) & 1);
            const int first = fc(row, column + 1);
            for (; column < m_width - 1; column += 2) {
                Pixel *pix = at(row, column);
                int c = first;
                for (int i = 0; i < 2; ++i, c = 2 - c) {
                    const int d = dir[i];
                    pix[0][c] = std::uint16_t(clip16(
                        (pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1]) >> 1));
                }
            }
        }
    }

    VELLORAN_VECTOR_CLONES
    void blueAtRedAndRedAtBlue()
    {
        const int dir[2] = {1 + m_width, m_width - 1};
        const int end = endRow(m_height - 1, 1);
        for (int row = firstRow(1, 1); row < end; ++row) {
            int column = 1 + (fc(row, 1) & 1);
            const int c = 2 - fc(row, column);
            for (; column < m_width - 1; column += 2) {
                Pixel *pix = at(row, column);
                int guess[2], diff[2];
                for (int i = 0; i < 2; ++i) {
                    const int d = dir[i];
                    diff[i] = std::abs(pix[-d][c] - pix[d][c]) + std::abs(pix[-d][1] - pix[0][1])
                        + std::abs(pix[d][1] - pix[0][1]);
                    guess[i] = pix[-d][c] + pix[d][c] + 2 * pix[0][1] - pix[-d][1] - pix[d][1];
                }
                pix[0][c] = std::uint16_t(diff[0] != diff[1]
                                              ? clip16(guess[diff[0] > diff[1]] >> 1)
                                              : clip16((guess[0] + guess[1]) >> 2));
            }
        }
    }

    // As LibRaw's convert_to_rgb. Each pixel's three values are read before any is
    // written, so the band is converted where it lies.
    VELLORAN_VECTOR_CLONES
    void convert(int first, int end)
    {
        const float(&m)[3][3] = m_d.matrix;
        for (int row = first; row < end; ++row) {
            Pixel *target = at(row, 0);
            for (int column = 0; column < m_width; ++column, ++target) {
                const float r = (*target)[0], g = (*target)[1], b = (*target)[2];
                for (int i = 0; i < 3; ++i) {
                    float value = 0;
                    value += m[i][0] * r;
                    value += m[i][1] * g;
                    value += m[i][2] * b;
                    (*target)[i] = std::uint16_t(clip16(int(value)));
                }
                (*target)[3] = 0;
            }
        }
    }

    const Development &m_d;
    const int m_width;
    const int m_height;
    std::unique_ptr<Pixel[]> m_buffer;
    // Each site's own value, as loaded: all that the green step reads, in one plane
    // that the vectoriser can run along.
    std::unique_ptr<std::uint16_t[]> m_mosaic;
    std::unique_ptr<std::uint16_t[]> m_greens;
    int m_first = 0;
    int m_end = 0;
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
// which read into its rows by the padding, are developed.
class MosaicRelease
{
public:
    MosaicRelease(const BayerMosaic &mosaic, unsigned bands, bool wanted)
        : m_mosaic(mosaic), m_bands(bands), m_wanted(wanted),
          m_developed(wanted ? new std::atomic<bool>[bands] : nullptr),
          m_released(wanted ? new std::atomic<bool>[bands] : nullptr),
          m_page(std::size_t(sysconf(_SC_PAGESIZE)))
    {
        static_assert(padding < bandRows, "a band's padding reaches only the bands beside it");
        for (unsigned band = 0; wanted && band < bands; ++band) {
            m_developed[band] = false;
            m_released[band] = false;
        }
    }

    void developed(unsigned band)
    {
        if (!m_wanted)
            return;
        m_developed[band] = true;
        for (unsigned near = band ? band - 1 : 0; near <= band + 1 && near < m_bands; ++near)
            if (readBy(near) && !m_released[near].exchange(true))
                release(near);
    }

private:
    bool readBy(unsigned band) const
    {
        return m_developed[band] && (band == 0 || m_developed[band - 1])
            && (band + 1 == m_bands || m_developed[band + 1]);
    }
    // Whole pages only: the rows' first and last pages may hold a neighbour's rows.
    void release(unsigned band) const
    {
        const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(
            m_mosaic.raw + std::size_t(m_mosaic.visibleTop + band * bandRows) * m_mosaic.rawPitch);
        const unsigned endRow = std::min(m_mosaic.height, (band + 1) * bandRows);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(
            m_mosaic.raw + std::size_t(m_mosaic.visibleTop + endRow) * m_mosaic.rawPitch);
        const std::uintptr_t from = (first + m_page - 1) / m_page * m_page;
        const std::uintptr_t to = end / m_page * m_page;
        if (to > from)
            madvise(reinterpret_cast<void *>(from), to - from, MADV_DONTNEED);
    }

    const BayerMosaic &m_mosaic;
    const unsigned m_bands;
    const bool m_wanted;
    std::unique_ptr<std::atomic<bool>[]> m_developed;
    std::unique_ptr<std::atomic<bool>[]> m_released;
    const std::size_t m_page;
};

} // namespace

bool developBayerBands(const BayerMosaic &mosaic, const WhiteBalance &balance,
                       const float (&cameraToOutput)[3][3],
                       const std::function<void(const DevelopedRows &)> &take,
                       MosaicAfterwards afterwards)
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

    Development development{mosaic, {}, {}, {}};
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            const int site = mosaic.site[row][column];
            development.colour[row][column] = site == 3 ? 1 : site;
            development.scale[row][column] = scaleOf[site & 3];
        }
    std::copy(&cameraToOutput[0][0], &cameraToOutput[0][0] + 9, &development.matrix[0][0]);

    const unsigned bands = (mosaic.height + bandRows - 1) / bandRows;
    MosaicRelease release(mosaic, bands, afterwards == MosaicAfterwards::Released);
    // Each thread keeps one band buffer for all its bands; nothing may leave a thread.
    parallelForWith(bands, [&] {
        return [developer = BandDeveloper(development), &mosaic, &take,
                &release](unsigned band) mutable {
            take(developer.develop(band * bandRows, std::min(mosaic.height, (band + 1) * bandRows)));
            release.developed(band);
        };
    });
    return true;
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
