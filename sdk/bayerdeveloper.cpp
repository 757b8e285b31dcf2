#include "bayerdeveloper.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

namespace imaging {

namespace {

constexpr int padding = 6;      // what the three demosaicing steps reach around a pixel
constexpr unsigned bandRows = 128;

unsigned usableCores()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return unsigned(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

// A coordinate outside the visible area is mirrored onto the nearest one of the
// same colour.
inline int sameColourInside(int position, int size)
{
    if (position < 0)
        return position & 1;
    if (position >= size)
        return size - 2 + ((position - size) & 1);
    return position;
}

inline int clip16(int value)
{
    return std::clamp(value, 0, 65535);
}

inline int limitBetween(int value, int a, int b)
{
    return a < b ? std::clamp(value, a, b) : std::clamp(value, b, a);
}

class BandDeveloper
{
public:
    BandDeveloper(const BayerData &data, const ToneTable &table, RenderedImage &out)
        : m_data(data), m_table(table), m_out(out)
    {
    }

    // Camera-area rows [first, end).
    void develop(unsigned first, unsigned end)
    {
        const PixelArea &area = m_data.cameraArea;
        m_top = int(area.top + first) - padding;
        m_left = int(area.left) - padding;
        m_rows = int(end - first) + 2 * padding;
        m_columns = int(area.width) + 2 * padding;
        m_pixels.resize(std::size_t(m_rows) * m_columns * 3);
        load();
        greenAtRedAndBlue();
        redAndBlueAtGreen();
        blueAtRedAndRedAtBlue();
        store(first);
    }

private:
    int colourAt(int row, int column) const
    {
        return m_data.colour[(m_top + row) & 1][(m_left + column) & 1];
    }
    std::uint16_t *pixel(int row, int column)
    {
        return m_pixels.data() + (std::size_t(row) * m_columns + column) * 3;
    }

    void load()
    {
        for (int row = 0; row < m_rows; ++row) {
            const int y = sameColourInside(m_top + row, int(m_data.height));
            const std::uint16_t *source =
                m_data.raw + std::size_t(y + int(m_data.visibleTop)) * m_data.rawPitch
                + m_data.visibleLeft;
            std::uint16_t *out = pixel(row, 0);
            for (int column = 0; column < m_columns; ++column, out += 3) {
                const int x = sameColourInside(m_left + column, int(m_data.width));
                const int py = y & 1, px = x & 1;
                const float value = (float(source[x]) - m_data.black[py][px]) * m_data.scale[py][px];
                out[0] = out[1] = out[2] = 0;
                out[m_data.colour[py][px]] =
                    std::uint16_t(value <= 0 ? 0 : value >= 65535 ? 65535 : int(value));
            }
        }
    }

    // As LibRaw's PPG: the green value from the smoother of the two directions.
    void greenAtRedAndBlue()
    {
        const int dirs[2] = {3, m_columns * 3};
        for (int row = 3; row < m_rows - 3; ++row) {
            int column = 3 + (colourAt(row, 3) == 1 ? 1 : 0);
            const int c = colourAt(row, column);
            for (std::uint16_t *p = pixel(row, column); column < m_columns - 3; column += 2, p += 6) {
                int guess[2], diff[2];
                for (int i = 0; i < 2; ++i) {
                    const int d = dirs[i];
                    guess[i] = (p[-d + 1] + p[c] + p[d + 1]) * 2 - p[-2 * d + c] - p[2 * d + c];
                    diff[i] = (std::abs(p[-2 * d + c] - p[c]) + std::abs(p[2 * d + c] - p[c])
                               + std::abs(p[-d + 1] - p[d + 1])) * 3
                        + (std::abs(p[3 * d + 1] - p[d + 1]) + std::abs(p[-3 * d + 1] - p[-d + 1])) * 2;
                }
                const int i = diff[0] > diff[1];
                const int d = dirs[i];
                p[1] = std::uint16_t(limitBetween(guess[i] >> 2, p[d + 1], p[-d + 1]));
            }
        }
    }

    void redAndBlueAtGreen()
    {
        const int dirs[2] = {3, m_columns * 3};
        for (int row = 4; row < m_rows - 4; ++row) {
            int column = 4 + (colourAt(row, 4) == 1 ? 0 : 1);
            const int first = colourAt(row, column + 1);
            for (std::uint16_t *p = pixel(row, column); column < m_columns - 4; column += 2, p += 6) {
                int c = first;
                for (int i = 0; i < 2; ++i, c = 2 - c) {
                    const int d = dirs[i];
                    p[c] = std::uint16_t(clip16((p[-d + c] + p[d + c] + 2 * p[1] - p[-d + 1] - p[d + 1]) >> 1));
                }
            }
        }
    }

    void blueAtRedAndRedAtBlue()
    {
        const int dirs[2] = {3 + m_columns * 3, m_columns * 3 - 3};
        for (int row = 5; row < m_rows - 5; ++row) {
            int column = 5 + (colourAt(row, 5) == 1 ? 1 : 0);
            const int c = 2 - colourAt(row, column);
            for (std::uint16_t *p = pixel(row, column); column < m_columns - 5; column += 2, p += 6) {
                int guess[2], diff[2];
                for (int i = 0; i < 2; ++i) {
                    const int d = dirs[i];
                    diff[i] = std::abs(p[-d + c] - p[d + c]) + std::abs(p[-d + 1] - p[1])
                        + std::abs(p[d + 1] - p[1]);
                    guess[i] = p[-d + c] + p[d + c] + 2 * p[1] - p[-d + 1] - p[d + 1];
                }
                p[c] = std::uint16_t(diff[0] != diff[1] ? clip16(guess[diff[0] > diff[1]] >> 1)
                                                        : clip16((guess[0] + guess[1]) >> 2));
            }
        }
    }

    void store(unsigned firstAreaRow)
    {
        const PixelArea &area = m_data.cameraArea;
        const int flip = m_data.flip;
        const bool swapAxes = flip & 4;
        const std::size_t outWidth = m_out.width;
        const float(&m)[3][3] = m_data.matrix;
        for (int row = padding; row < m_rows - padding; ++row) {
            const unsigned areaRow = firstAreaRow + unsigned(row - padding);
            const unsigned rr = (flip & 2) ? area.height - 1 - areaRow : areaRow;
            // Output position of the row's first pixel and the step to the next one.
            const unsigned firstColumn = (flip & 1) ? area.width - 1 : 0;
            std::ptrdiff_t position, step;
            if (swapAxes) {
                position = std::ptrdiff_t(firstColumn) * outWidth + rr;
                step = (flip & 1) ? -std::ptrdiff_t(outWidth) : std::ptrdiff_t(outWidth);
            } else {
                position = std::ptrdiff_t(rr) * outWidth + firstColumn;
                step = (flip & 1) ? -1 : 1;
            }
            const std::uint16_t *p = pixel(row, padding);
            std::uint8_t *out = m_out.rgb.data();
            for (unsigned column = 0; column < area.width; ++column, p += 3, position += step) {
                const float r = p[0], g = p[1], b = p[2];
                std::uint8_t *o = out + position * 3;
                for (int c = 0; c < 3; ++c) {
                    const float v = m[c][0] * r + m[c][1] * g + m[c][2] * b;
                    o[c] = m_table[v <= 0 ? 0 : v >= 65535 ? 65535 : unsigned(v)];
                }
            }
        }
    }

    const BayerData &m_data;
    const ToneTable &m_table;
    RenderedImage &m_out;
    std::vector<std::uint16_t> m_pixels;
    int m_top = 0, m_left = 0, m_rows = 0, m_columns = 0;
};

} // namespace

RenderedImage developBayer(const BayerData &data, const ToneTable &table)
{
    const PixelArea &area = data.cameraArea;
    const bool swapAxes = data.flip & 4;
    RenderedImage result;
    result.width = swapAxes ? area.height : area.width;
    result.height = swapAxes ? area.width : area.height;
    result.rgb.resize(std::size_t(result.width) * result.height * 3);

    const unsigned bands = (area.height + bandRows - 1) / bandRows;
    std::atomic<unsigned> nextBand{0};
    std::atomic<bool> failed{false};
    // Nothing may leave a thread: a failure is noted and thrown on the caller's side.
    auto work = [&]() {
        try {
            BandDeveloper developer(data, table, result);
            for (unsigned band = nextBand++; band < bands && !failed; band = nextBand++)
                developer.develop(band * bandRows, std::min(area.height, (band + 1) * bandRows));
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    const unsigned workers = std::min({usableCores(), 8u, bands});
    for (unsigned i = 1; i < workers; ++i)
        helpers.emplace_back(work);
    work();
    for (std::thread &helper : helpers)
        helper.join();
    if (failed)
        throw std::bad_alloc();
    return result;
}

} // namespace imaging
