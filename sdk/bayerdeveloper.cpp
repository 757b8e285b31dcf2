/*
 * Turns a raw sensor mosaic into an 8-bit RGB image on several threads. developBayer cuts the
 * camera area into bands of rows, and each thread takes band numbers from an atomic counter and
 * runs them through its own BandDeveloper. There the samples are loaded and scaled, green is
 * interpolated, red and blue follow from their differences to green, and the matrix and tone table
 * give the output bytes. The threads share the input read-only and one output image.
 */
#include "bayerdeveloper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <sched.h>

namespace imaging {

namespace {

constexpr int padding = 6;      // what the three demosaicing steps reach around a pixel
// Each band also loads 6 rows above and below, which neighbouring bands work out again: 140 rows
// for a full band.
constexpr unsigned bandRows = 128;

// The tone table cut to 14 bits so that it stays in the first-level cache; a step is
// still far below one output level, also in the deepest shadows.
constexpr unsigned compactTableSize = 16384;
using CompactToneTable = std::array<std::uint8_t, compactTableSize>;

// Counts the processors this thread may run on, which can be fewer than the machine has. The
// fallback may answer 0 for unknown, hence the minimum of 1.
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
    // The lowest bit keeps odd and even apart, for negative numbers too: -1 becomes 1 and -2
    // becomes 0. Beyond a size of 100, position 100 becomes 98 and 101 becomes 99.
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

// Serves one thread and keeps its buffer from band to band. The three interpolation steps begin 3,
// 4 and 5 pixels inside the buffer, and store reads from 6.
class BandDeveloper
{
public:
    BandDeveloper(const BayerData &data, const CompactToneTable &table, RenderedImage &out)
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
        // The order matters: greenAtRedAndBlue works from measured samples, and both later steps
        // need green at the neighbours as well.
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
        const int width = int(m_data.width);
        for (int row = 0; row < m_rows; ++row) {
            const int y = sameColourInside(m_top + row, int(m_data.height));
            const int py = y & 1;
            const std::uint16_t *source =
                m_data.raw + std::size_t(y + int(m_data.visibleTop)) * m_data.rawPitch
                + m_data.visibleLeft;
            const float black[2] = {m_data.black[py][0], m_data.black[py][1]};
            const float scale[2] = {m_data.scale[py][0], m_data.scale[py][1]};
            const int colour[2] = {m_data.colour[py][0], m_data.colour[py][1]};
            std::uint16_t *out = pixel(row, 0);
            for (int column = 0; column < m_columns; ++column, out += 3) {
                int x = m_left + column;
                if (x < 0 || x >= width)
                    x = sameColourInside(x, width);
                const int px = x & 1;
                const float value = (float(source[x]) - black[px]) * scale[px];
                // Limited before the conversion, which is undefined for floats outside the
                // target's range. With black 512 and scale 4, a sample of 1000 gives 1952 and one
                // of 500 gives 0.
                const std::uint16_t level =
                    std::uint16_t(value <= 0 ? 0 : value >= 65535 ? 65535 : int(value));
                const int c = colour[px];
                out[0] = c == 0 ? level : 0;
                out[1] = c == 1 ? level : 0;
                out[2] = c == 2 ? level : 0;
            }
        }
    }

    // As LibRaw's PPG: the green value from the smoother of the two directions.
    void greenAtRedAndBlue()
    {
        const int h = 3, v = m_columns * 3;
        for (int row = 3; row < m_rows - 3; ++row) {
            // Starts on the row's first pixel that is not green; stepping by two then stays on one
            // colour.
            int column = 3 + (colourAt(row, 3) == 1 ? 1 : 0);
            const int c = colourAt(row, column);
            for (std::uint16_t *p = pixel(row, column); column < m_columns - 3; column += 2, p += 6) {
                const int centre = p[c];
                // Four times the estimate: the mean of both greens, corrected by how far the
                // centre exceeds its same-coloured neighbours. Greens 100 and 110, centre 200 and
                // neighbours 190 give 440, hence 110 after the shift.
                const int hGuess = (p[-h + 1] + centre + p[h + 1]) * 2 - p[-2 * h + c] - p[2 * h + c];
                const int hDiff = (std::abs(p[-2 * h + c] - centre) + std::abs(p[2 * h + c] - centre)
                                   + std::abs(p[-h + 1] - p[h + 1])) * 3
                    + (std::abs(p[3 * h + 1] - p[h + 1]) + std::abs(p[-3 * h + 1] - p[-h + 1])) * 2;
                const int vGuess = (p[-v + 1] + centre + p[v + 1]) * 2 - p[-2 * v + c] - p[2 * v + c];
                const int vDiff = (std::abs(p[-2 * v + c] - centre) + std::abs(p[2 * v + c] - centre)
                                   + std::abs(p[-v + 1] - p[v + 1])) * 3
                    + (std::abs(p[3 * v + 1] - p[v + 1]) + std::abs(p[-3 * v + 1] - p[-v + 1])) * 2;
                // Chosen without a branch: on noise the choice is a coin toss.
                const bool vertical = hDiff > vDiff;
                const int guess = (vertical ? vGuess : hGuess) >> 2;
                const int a = vertical ? p[v + 1] : p[h + 1];
                const int b = vertical ? p[-v + 1] : p[-h + 1];
                // Keeps the estimate between the two greens beside it, so it cannot overshoot at
                // an edge and fits 16 bits.
                p[1] = std::uint16_t(std::clamp(guess, std::min(a, b), std::max(a, b)));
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
                // The first round takes the row neighbours' colour, the second the column
                // neighbours', which is the other of red (0) and blue (2).
                for (int i = 0; i < 2; ++i, c = 2 - c) {
                    const int d = dirs[i];
                    // Own green plus the mean colour difference of the two neighbours: colours 200
                    // and 220, greens 100 and 110 and own green 108 give 213.
                    p[c] = std::uint16_t(clip16((p[-d + c] + p[d + c] + 2 * p[1] - p[-d + 1] - p[d + 1]) >> 1));
                }
            }
        }
    }

    void blueAtRedAndRedAtBlue()
    {
        // The two diagonals: d0 leads down and right, d1 down and left.
        const int d0 = 3 + m_columns * 3, d1 = m_columns * 3 - 3;
        for (int row = 5; row < m_rows - 5; ++row) {
            int column = 5 + (colourAt(row, 5) == 1 ? 1 : 0);
            const int c = 2 - colourAt(row, column);
            for (std::uint16_t *p = pixel(row, column); column < m_columns - 5; column += 2, p += 6) {
                const int green = p[1];
                const int diff0 = std::abs(p[-d0 + c] - p[d0 + c]) + std::abs(p[-d0 + 1] - green)
                    + std::abs(p[d0 + 1] - green);
                const int guess0 = p[-d0 + c] + p[d0 + c] + 2 * green - p[-d0 + 1] - p[d0 + 1];
                const int diff1 = std::abs(p[-d1 + c] - p[d1 + c]) + std::abs(p[-d1 + 1] - green)
                    + std::abs(p[d1 + 1] - green);
                const int guess1 = p[-d1 + c] + p[d1 + c] + 2 * green - p[-d1 + 1] - p[d1 + 1];
                // Each guess is twice the estimate. The diagonal with the smaller differences
                // wins, and a tie averages both: guesses of 420 and 440 then give 215.
                const int value = diff0 == diff1 ? (guess0 + guess1) >> 2
                                                 : (diff0 > diff1 ? guess1 : guess0) >> 1;
                p[c] = std::uint16_t(clip16(value));
            }
        }
    }

    void store(unsigned firstAreaRow)
    {
        const PixelArea &area = m_data.cameraArea;
        const int flip = m_data.flip;
        // The value 4 in flip swaps the axes, 2 mirrors the rows and 1 the columns, both in camera
        // coordinates before the swap.
        const bool swapAxes = flip & 4;
        const std::size_t outWidth = m_out.width;
        // Locals, since a byte store may alias anything and would force reloads. The
        // matrix also scales to the index of the compact table.
        const float(&m)[3][3] = m_data.matrix;
        const float k = float(compactTableSize) / 65536.0f;
        const float m00 = m[0][0] * k, m01 = m[0][1] * k, m02 = m[0][2] * k;
        const float m10 = m[1][0] * k, m11 = m[1][1] * k, m12 = m[1][2] * k;
        const float m20 = m[2][0] * k, m21 = m[2][1] * k, m22 = m[2][2] * k;
        const std::uint8_t *table = m_table.data();
        auto level = [table](float value) {
            constexpr float last = float(compactTableSize - 1);
            return table[value <= 0 ? 0 : value >= last ? compactTableSize - 1 : unsigned(value)];
        };
        for (int row = padding; row < m_rows - padding; ++row) {
            const unsigned areaRow = firstAreaRow + unsigned(row - padding);
            const unsigned rr = (flip & 2) ? area.height - 1 - areaRow : areaRow;
            // Output position of the row's first pixel and the step to the next one.
            const unsigned firstColumn = (flip & 1) ? area.width - 1 : 0;
            std::ptrdiff_t position, step;
            if (swapAxes) {
                // For an area 6000 wide and 4000 high with flip 5, row 0 starts at 5999 * 4000,
                // the bottom left of the output, and climbs by 4000 a pixel.
                position = std::ptrdiff_t(firstColumn) * outWidth + rr;
                step = (flip & 1) ? -std::ptrdiff_t(outWidth) : std::ptrdiff_t(outWidth);
            } else {
                position = std::ptrdiff_t(rr) * outWidth + firstColumn;
                step = (flip & 1) ? -1 : 1;
            }
            const std::uint16_t *p = pixel(row, padding);
            // Written without a lock: camera pixels map one to one onto output pixels, and bands
            // share no output rows of the camera area.
            std::uint8_t *out = m_out.rgb.data();
            for (unsigned column = 0; column < area.width; ++column, p += 3, position += step) {
                const float r = p[0], g = p[1], b = p[2];
                const std::uint8_t red = level(m00 * r + m01 * g + m02 * b);
                const std::uint8_t green = level(m10 * r + m11 * g + m12 * b);
                const std::uint8_t blue = level(m20 * r + m21 * g + m22 * b);
                std::uint8_t *o = out + position * 3;
                o[0] = red;
                o[1] = green;
                o[2] = blue;
            }
        }
    }

    const BayerData &m_data;
    const CompactToneTable &m_table;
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

    CompactToneTable compact;
    // Each compact entry is read from the middle of the span it stands for: with 65536 entries,
    // step is 4 and entry 10 comes from index 42.
    const unsigned step = unsigned(table.size() / compact.size());
    for (unsigned i = 0; i < compact.size(); ++i)
        compact[i] = table[i * step + step / 2];

    // Rounded up: 4000 rows make 32 bands, the last of 32 rows.
    const unsigned bands = (area.height + bandRows - 1) / bandRows;
    std::atomic<unsigned> nextBand{0};
    std::atomic<bool> failed{false};
    // Nothing may leave a thread: a failure is noted and thrown on the caller's side.
    auto work = [&]() {
        try {
            BandDeveloper developer(data, compact, result);
            // The atomic increment never hands a band to two threads. After a failure the others
            // finish their band and take no more.
            for (unsigned band = nextBand++; band < bands && !failed; band = nextBand++)
                developer.develop(band * bandRows, std::min(area.height, (band + 1) * bandRows));
        } catch (...) {
            failed = true;
        }
    };
    std::vector<std::thread> helpers;
    const unsigned workers = std::min({usableCores(), 8u, bands});
    // Starts at 1, because the calling thread is a worker too.
    for (unsigned i = 1; i < workers; ++i)
        helpers.emplace_back(work);
    work();
    // The helpers refer to local variables of this function, so they have to end before it reads
    // failed or returns.
    for (std::thread &helper : helpers)
        helper.join();
    if (failed)
        throw std::bad_alloc();
    return result;
}

} // namespace imaging
