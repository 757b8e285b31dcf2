// SPDX-License-Identifier: GPL-3.0-or-later
#include "sensorcells.h"

#include "parallelfor.h"
#include "vectorclones.h"

#include <algorithm>
#include <cstring>

static_assert(sizeof(std::array<float, 4>) == 4 * sizeof(float), "the cells are copied as rows of floats");

namespace imaging {

namespace {

// What one row of sites of a cell row adds to its cells.
struct RowSites {
    unsigned channel[2];     // of the even and the odd columns
    // Summed apart from the pixels and subtracted once for the whole cell row.
    unsigned black[2];
    unsigned clipLevel[2];   // raw values from here on count as clipped
};

// The usual cell of 4 pixels, with two colours a row: no inner loop, no scatter.
void sumRowOfFours(const std::uint16_t *__restrict line, unsigned cells, const RowSites &sites,
                   std::uint32_t *__restrict evenSums, std::uint32_t *__restrict oddSums,
                   std::uint8_t *__restrict clipped)
{
    for (unsigned cell = 0; cell < cells; ++cell) {
        const std::uint16_t *p = line + std::size_t(cell) * 4;
        evenSums[std::size_t(cell) * 4] += std::uint32_t(p[0]) + p[2];
        oddSums[std::size_t(cell) * 4] += std::uint32_t(p[1]) + p[3];
        // Or-ed, so a cell flagged by one row stays flagged whatever the later rows hold.
        clipped[cell] |= std::uint8_t(std::max(p[0], p[2]) >= sites.clipLevel[0]
                                      || std::max(p[1], p[3]) >= sites.clipLevel[1]);
    }
}

// Adds one sensor row to the sums of its cells, four slots a cell. Pixels are read in pairs, so
// cellSize must be even; cellMeans refuses odd sizes.
void sumRow(const std::uint16_t *line, unsigned cells, unsigned cellSize, const RowSites &sites,
            std::uint32_t *sums, std::uint8_t *clipped)
{
    // Both pointers enter the same array, at different channels and in steps of 4, so they never
    // meet, as the restrict qualifiers demand. Equal channels would break that promise and take
    // the general loop.
    if (cellSize == 4 && sites.channel[0] != sites.channel[1]) {
        sumRowOfFours(line, cells, sites, sums + sites.channel[0], sums + sites.channel[1], clipped);
        return;
    }
    for (unsigned cell = 0; cell < cells; ++cell) {
        const std::uint16_t *p = line + std::size_t(cell) * cellSize;
        std::uint32_t evenSum = 0, oddSum = 0;
        bool reached = false;
        for (unsigned k = 0; k < cellSize; k += 2) {
            evenSum += p[k];
            oddSum += p[k + 1];
            reached = reached || p[k] >= sites.clipLevel[0] || p[k + 1] >= sites.clipLevel[1];
        }
        // Two additions rather than one store, because both columns may feed the same channel.
        sums[std::size_t(cell) * 4 + sites.channel[0]] += evenSum;
        sums[std::size_t(cell) * 4 + sites.channel[1]] += oddSum;
        clipped[cell] |= std::uint8_t(reached);
    }
}

// The rows of each cell its means are taken from: one period of the colour pattern
// is enough where the cell holds one.
unsigned rowsPerCell(const SensorView &view, unsigned cellSize)
{
    // Shortest period first. The tables cover 16 rows, so each later row is compared with its
    // counterpart in the first period. A pattern and blacks that repeat every 2 rows let a cell of
    // 8 use its rows 0 and 1 alone; a cell smaller than the period uses all its rows.
    for (unsigned period : {2u, 4u, 8u}) {
        bool repeats = true;
        for (unsigned row = period; row < 16; ++row)
            for (unsigned column = 0; column < 2; ++column)
                repeats = repeats && view.colour[row][column] == view.colour[row % period][column]
                    && view.black[row][column] == view.black[row % period][column];
        if (repeats)
            return std::min(period, cellSize);
    }
    return cellSize;
}

// row counts from the top of the visible area, which is also where the 16-row tables start.
RowSites sitesOfRow(const SensorView &view, unsigned white, unsigned row)
{
    RowSites sites;
    for (unsigned column = 0; column < 2; ++column) {
        const unsigned colour = view.colour[row & 15][column] & 3;
        // Below four colours, index 3 is the second green: it joins channel 1, so both greens
        // share one mean and slot 3 gets no samples.
        sites.channel[column] = view.colours < 4 && colour == 3 ? 1 : colour;
        sites.black[column] = view.black[row & 15][column];
        // Clipped in the development's terms: close to the white level above the site's black.
        sites.clipLevel[column] = std::min(65535u, sites.black[column] + white * 49 / 50);
    }
    return sites;
}

// What takes the sums of a row of cells to their means: the black of the rows used and
// the divisor of each colour index.
struct CellScale {
    double blackSum[4] = {0, 0, 0, 0};
    double count[4] = {1, 1, 1, 1};   // 1 where no site is of that colour: its sums stay 0
    double white = 1;
    // Dividing by a power of two is exact, so then one division by count * white gives
    // the very value of dividing by the two in turn.
    bool oneDivision = true;
    bool signedSums = true;
    // Where the sums stay below 2^24 and the divisor below 2^28, dividing in floats gives
    // the very float of dividing in doubles: the quotient of such integers is never within
    // half a double's step of a point halfway between two floats, so the double's rounding
    // cannot move it across one.
    bool inFloats = false;
};

CellScale scaleOf(const SensorView &view, unsigned white, unsigned cellSize, unsigned firstRow,
                  unsigned rowsUsed)
{
    CellScale scale;
    unsigned count[4] = {0, 0, 0, 0};
    const unsigned half = cellSize / 2;
    for (unsigned dy = 0; dy < rowsUsed; ++dy) {
        const RowSites sites = sitesOfRow(view, white, firstRow + dy);
        for (unsigned column = 0; column < 2; ++column) {
            scale.blackSum[sites.channel[column]] += double(sites.black[column]) * half;
            count[sites.channel[column]] += half;
        }
    }
    scale.white = white;
    scale.signedSums = std::uint64_t(rowsUsed) * half * 65535 < (std::uint64_t(1) << 31);
    for (int c = 0; c < 4; ++c)
        if (count[c]) {
            scale.count[c] = count[c];
            scale.oneDivision = scale.oneDivision && (count[c] & (count[c] - 1)) == 0;
        }
    if (scale.oneDivision)
        for (double &count : scale.count)
            count *= white;
    scale.inFloats = scale.oneDivision && std::uint64_t(rowsUsed) * half * 65535 < (std::uint64_t(1) << 24);
    for (const double count : scale.count)
        scale.inFloats = scale.inFloats && count < double(1 << 28);
    return scale;
}

// The means of a row of cells from their sums, the four values of a cell written out so
// that they go in vector lanes. A sum is first taken up to the black in integers: the same
// zero as a mean clamped at zero, without a branch. Sums that fit in 31 bits are converted
// as signed integers, which the vector units convert and unsigned ones they do not.
template <typename Sum>
void normalise(const Sum *sum, unsigned cells, const CellScale &scale, float *out)
{
    const double *blackSum = scale.blackSum;
    const Sum b0 = Sum(blackSum[0]), b1 = Sum(blackSum[1]), b2 = Sum(blackSum[2]), b3 = Sum(blackSum[3]);
    const double d0 = blackSum[0], d1 = blackSum[1], d2 = blackSum[2], d3 = blackSum[3];
    const double c0 = scale.count[0], c1 = scale.count[1], c2 = scale.count[2], c3 = scale.count[3];
    if (scale.oneDivision) {
        for (std::size_t cell = 0; cell < cells; ++cell) {
            const Sum *s = sum + 4 * cell;
            float *o = out + 4 * cell;
            o[0] = float((double(std::max(s[0], b0)) - d0) / c0);
            o[1] = float((double(std::max(s[1], b1)) - d1) / c1);
            o[2] = float((double(std::max(s[2], b2)) - d2) / c2);
            o[3] = float((double(std::max(s[3], b3)) - d3) / c3);
        }
    } else {
        const double w = scale.white;
        for (std::size_t cell = 0; cell < cells; ++cell) {
            const Sum *s = sum + 4 * cell;
            float *o = out + 4 * cell;
            o[0] = float((double(std::max(s[0], b0)) - d0) / c0 / w);
            o[1] = float((double(std::max(s[1], b1)) - d1) / c1 / w);
            o[2] = float((double(std::max(s[2], b2)) - d2) / c2 / w);
            o[3] = float((double(std::max(s[3], b3)) - d3) / c3 / w);
        }
    }
}

void normaliseInFloats(const std::int32_t *sum, unsigned cells, const CellScale &scale, float *out)
{
    const double *blackSum = scale.blackSum;
    const std::int32_t b0 = std::int32_t(blackSum[0]), b1 = std::int32_t(blackSum[1]),
                       b2 = std::int32_t(blackSum[2]), b3 = std::int32_t(blackSum[3]);
    const float c0 = float(scale.count[0]), c1 = float(scale.count[1]), c2 = float(scale.count[2]),
                c3 = float(scale.count[3]);
    for (std::size_t cell = 0; cell < cells; ++cell) {
        const std::int32_t *s = sum + 4 * cell;
        float *o = out + 4 * cell;
        o[0] = float(std::max(s[0], b0) - b0) / c0;
        o[1] = float(std::max(s[1], b1) - b1) / c1;
        o[2] = float(std::max(s[2], b2) - b2) / c2;
        o[3] = float(std::max(s[3], b3) - b3) / c3;
    }
}

// One row of cells: sums of the rows chosen, the black taken off at the end.
void meansOfCellRow(const SensorView &view, unsigned white, unsigned cellRow, unsigned rowsUsed,
                    std::vector<std::uint32_t> &sums, std::vector<float> &means, CameraCells &cells)
{
    std::fill(sums.begin(), sums.end(), 0u);
    const CellScale scale = scaleOf(view, white, cells.cellSize, cellRow * cells.cellSize, rowsUsed);
    std::uint8_t *clipped = cells.clipped.data() + std::size_t(cellRow) * cells.width;
    std::fill(clipped, clipped + cells.width, std::uint8_t(0));
    for (unsigned dy = 0; dy < rowsUsed; ++dy) {
        const unsigned row = cellRow * cells.cellSize + dy;
        sumRow(view.raw + std::size_t(row + view.top) * view.pitch + view.left, cells.width,
               cells.cellSize, sitesOfRow(view, white, row), sums.data(), clipped);
    }
    if (scale.inFloats)
        normaliseInFloats(reinterpret_cast<const std::int32_t *>(sums.data()), cells.width, scale, means.data());
    else if (scale.signedSums)
        normalise(reinterpret_cast<const std::int32_t *>(sums.data()), cells.width, scale, means.data());
    else
        normalise(sums.data(), cells.width, scale, means.data());
    std::memcpy(cells.camera.data() + std::size_t(cellRow) * cells.width, means.data(),
                means.size() * sizeof(float));
}

} // namespace

unsigned commonBlack(const SensorView &view)
{
    unsigned lowest = view.black[0][0];
    for (const auto &row : view.black)
        for (const unsigned black : row)
            lowest = std::min(lowest, black);
    return lowest;
}

namespace {

// The largest value of a row's even and of its odd columns. Above the black level,
// which is one number for each, the brightest value is the largest one, so the row
// needs no subtraction; sixteen lanes, each on columns of one parity, make it one
// vector maximum a step.
VELLORAN_VECTOR_CLONES
void rowMaxima(const std::uint16_t *__restrict line, unsigned width, unsigned *even, unsigned *odd)
{
    constexpr unsigned lanes = 16;
    std::uint16_t most[lanes] = {};
    unsigned column = 0;
    for (; column + lanes <= width; column += lanes)
        for (unsigned lane = 0; lane < lanes; ++lane)
            most[lane] = std::max(most[lane], line[column + lane]);
    for (; column < width; ++column)
        most[column % lanes] = std::max(most[column % lanes], line[column]);
    unsigned e = 0, o = 0;
    for (unsigned lane = 0; lane < lanes; lane += 2) {
        e = std::max<unsigned>(e, most[lane]);
        o = std::max<unsigned>(o, most[lane + 1]);
    }
    *even = e;
    *odd = o;
}

} // namespace

unsigned brightestValue(const SensorView &view)
{
    if (!view.raw || view.height == 0)
        return 0;
    const unsigned each = std::max(64u, rowsPerThread(view.height));
    std::vector<unsigned> brightest((view.height + each - 1) / each, 0);
    onRows(view.height, [&](unsigned first, unsigned end) {
        unsigned most = 0;
        for (unsigned row = first; row < end; ++row) {
            const std::uint16_t *line = view.raw + std::size_t(row + view.top) * view.pitch + view.left;
            unsigned even, odd;
            rowMaxima(line, view.width, &even, &odd);
            const unsigned blackEven = view.black[row & 15][0], blackOdd = view.black[row & 15][1];
            if (even > blackEven)
                most = std::max(most, even - blackEven);
            if (odd > blackOdd)
                most = std::max(most, odd - blackOdd);
        }
        brightest[first / each] = most;
    }, each);
    return *std::max_element(brightest.begin(), brightest.end()) & 0xffff;
}

unsigned whiteLevel(const SensorView &view)
{
    const unsigned white = view.nominalWhite;
    const unsigned brightest = view.brightest ? view.brightest : brightestValue(view);
    // At a threshold of 0.75 and a nominal 16000, a brightest value of 15000 lies above 12000 and
    // becomes the white level, while 11000 leaves 16000 in place. A threshold near zero turns the
    // adjustment off.
    if (view.adjustMaximumThreshold > 0.00001f && brightest > 0 && brightest < white
        && float(brightest) > float(white) * view.adjustMaximumThreshold)
        return brightest;
    return white;
}

CameraCells cellMeans(const SensorView &view, unsigned cellSize)
{
    CameraCells cells;
    const unsigned white = view.raw ? whiteLevel(view) : 0;
    if (cellSize < 2 || cellSize % 2 || white == 0)
        return cells;
    cells.width = view.width / cellSize;
    cells.height = view.height / cellSize;
    cells.cellSize = cellSize;
    cells.colours = view.colours;
    if (cells.width == 0 || cells.height == 0)
        return CameraCells();
    // Unset: every cell is written below.
    cells.camera.resize(std::size_t(cells.width) * cells.height);
    cells.clipped.resize(cells.camera.size());
    const unsigned rowsUsed = rowsPerCell(view, cellSize);
    onRows(cells.height, [&](unsigned first, unsigned end) {
        std::vector<std::uint32_t> sums(std::size_t(cells.width) * 4);
        std::vector<float> means(sums.size());
        for (unsigned cellRow = first; cellRow < end; ++cellRow)
            meansOfCellRow(view, white, cellRow, rowsUsed, sums, means, cells);
    });
    return cells;
}

} // namespace imaging
