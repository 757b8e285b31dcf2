// SPDX-License-Identifier: GPL-3.0-or-later
#include "previewregistration.h"

#include "parallelfor.h"

#include <algorithm>
#include <cmath>

namespace imaging {

namespace {

// Cameras make their preview from nearly all of the frame, about centred. Its width is
// tried from this share of the sensor's width up to all of it, in steps that the
// refinement below (0.4 + 0.15 + 0.06 % either way) can still close between.
constexpr double leastCoverage = 0.84;
constexpr double coverageStep = 0.012;
// Sizes rounded to whole pixels on either side can make a preview of the whole frame
// come out this much larger than the sensor.
constexpr double sizeSlack = 1.005;
// The wide search compares blocks of 6 x 6 preview blocks and moves 6 cells at a time,
// at most this share of the sensor's width away from centred.
constexpr unsigned wideBlocks = 6;
constexpr double wideStepCells = 6;
constexpr double offCentreReach = 0.03;

// The cells [first, end) along one axis under a block centred at centre (preview pixels).
bool spanOf(double origin, double scale, double centre, double halfSize, unsigned cellSize,
            unsigned cellCount, bool clamp, unsigned &first, unsigned &end)
{
    const double c = (origin + scale * centre) / cellSize;
    const double half = scale * halfSize / cellSize;
    // Rounded to the nearest cell border; the search never goes far below zero.
    long low = long(c - half + 16.5) - 16, high = long(c + half + 16.5) - 16;
    if (clamp) {
        low = std::clamp(low, 0L, long(cellCount) - 1);
        high = std::clamp(high, low + 1, long(cellCount));
    }
    if (low < 0 || high > long(cellCount) || high <= low)
        return false;
    first = unsigned(low);
    end = unsigned(high);
    return true;
}

// What the correlation needs of a grid's blocks whatever the placement: their lumas, and
// the lumas' sum and sum of squares, taken in the order the placements' sums are.
struct GridLumas {
    std::vector<double> luma;
    double sum = 0, squares = 0;
};

GridLumas lumasOf(const PreviewBlocks &grid)
{
    GridLumas result;
    result.luma.reserve(grid.blocks.size());
    for (const Block &block : grid.blocks) {
        const double b = luma(block.preview);
        result.luma.push_back(b);
        result.sum += b;
        result.squares += b * b;
    }
    return result;
}

// Placements scored together, their sums side by side: each placement's sums are still
// taken in the blocks' order, but a few of them at once keep the cores busy while each
// sum waits for its last addition.
constexpr unsigned placementsTogether = 4;

// What one thread keeps from one group of placements to the next.
struct CorrelationScratch {
    std::vector<unsigned> columnSpans[placementsTogether], rowSpans[placementsTogether],
        widths[placementsTogether];
    std::vector<double> cellLumas;   // of one row of blocks, the placements' side by side
};

// The cells under each block of the grid at one placement, found once a column and once
// a row as the blocks lie on a grid; false where a block lies past the cells.
bool spansOf(const Registration &r, const PreviewBlocks &grid, double halfSize, const CameraCells &cells,
             std::vector<unsigned> &columnSpans, std::vector<unsigned> &rowSpans, std::vector<unsigned> &widths)
{
    columnSpans.resize(2 * std::size_t(grid.columns));
    rowSpans.resize(2 * std::size_t(grid.rows));
    widths.resize(grid.columns);
    // A block that reaches past the picture's edge is compared with the part inside:
    // a poorer match, not a missing one, so that all positions are scored alike.
    for (unsigned bx = 0; bx < grid.columns; ++bx)
        if (!spanOf(r.left, r.scale, grid.blocks[bx].centreU, halfSize, cells.cellSize, cells.width,
                    true, columnSpans[2 * bx], columnSpans[2 * bx + 1]))
            return false;
    for (unsigned by = 0; by < grid.rows; ++by)
        if (!spanOf(r.top, r.scale, grid.blocks[std::size_t(by) * grid.columns].centreV, halfSize,
                    cells.cellSize, cells.height, true, rowSpans[2 * by], rowSpans[2 * by + 1]))
            return false;
    for (unsigned bx = 0; bx < grid.columns; ++bx)
        widths[bx] = columnSpans[2 * bx + 1] - columnSpans[2 * bx];
    return true;
}

// Scores count (at most placementsTogether) placements: the correlation of the cells'
// mean root lumas under the blocks with the blocks' lumas, -1 where there is none.
void correlations(Registration *placements, unsigned count, const PreviewBlocks &grid,
                  const GridLumas &lumas, double halfSize, const CellSums &lumaSums,
                  const CameraCells &cells, CorrelationScratch &scratch)
{
    unsigned live[placementsTogether];
    unsigned scored = 0;
    for (unsigned k = 0; k < count; ++k) {
        placements[k].score = -1;
        if (grid.blocks.size() >= 2
            && spansOf(placements[k], grid, halfSize, cells, scratch.columnSpans[scored],
                       scratch.rowSpans[scored], scratch.widths[scored]))
            live[scored++] = k;
    }
    if (scored == 0)
        return;
    // Lanes of placements not scored hold zeros throughout.
    scratch.cellLumas.assign(std::size_t(grid.columns) * placementsTogether, 0.0);
    double *a = scratch.cellLumas.data();
    double sa[placementsTogether] = {}, saa[placementsTogether] = {}, sab[placementsTogether] = {};
    for (unsigned by = 0; by < grid.rows; ++by) {
        for (unsigned j = 0; j < scored; ++j) {
            const unsigned *spans = scratch.columnSpans[j].data();
            const unsigned *widths = scratch.widths[j].data();
            const unsigned y0 = scratch.rowSpans[j][2 * by], y1 = scratch.rowSpans[j][2 * by + 1];
            const double *top = lumaSums.row(y0), *bottom = lumaSums.row(y1);
            // The means first, divided in a loop of their own that can do it in vector
            // lanes; the sums after.
            double *means = a + std::size_t(j) * grid.columns;
            for (unsigned bx = 0; bx < grid.columns; ++bx) {
                const unsigned x0 = spans[2 * bx], x1 = spans[2 * bx + 1];
                means[bx] = bottom[x1] - bottom[x0] - top[x1] + top[x0];
            }
            const unsigned height = y1 - y0;
            for (unsigned bx = 0; bx < grid.columns; ++bx)
                means[bx] /= double(widths[bx] * height);
        }
        const double *b = lumas.luma.data() + std::size_t(by) * grid.columns;
        for (unsigned bx = 0; bx < grid.columns; ++bx)
            for (unsigned j = 0; j < placementsTogether; ++j) {
                const double mean = a[std::size_t(j) * grid.columns + bx];
                sa[j] += mean;
                saa[j] += mean * mean;
                sab[j] += mean * b[bx];
            }
    }
    const double n = double(grid.blocks.size()), sb = lumas.sum, sbb = lumas.squares;
    const double vb = sbb - sb * sb / n;
    for (unsigned j = 0; j < scored; ++j) {
        const double va = saa[j] - sa[j] * sa[j] / n;
        if (!(va <= 1e-12 || vb <= 1e-12))
            placements[live[j]].score = (sab[j] - sa[j] * sb / n) / std::sqrt(va * vb);
    }
}

// Block means of the preview at a coarser grid, for the first, wide search.
PreviewBlocks coarser(const PreviewBlocks &fine, unsigned factor)
{
    PreviewBlocks result;
    result.size = fine.size * factor;
    result.columns = fine.columns / factor;
    result.rows = fine.rows / factor;
    for (unsigned by = 0; by + factor <= fine.rows; by += factor)
        for (unsigned bx = 0; bx + factor <= fine.columns; bx += factor) {
            Block block;
            block.preview = {0, 0, 0};
            for (unsigned y = by; y < by + factor; ++y)
                for (unsigned x = bx; x < bx + factor; ++x)
                    for (int c = 0; c < 3; ++c)
                        block.preview[c] += fine.blocks[std::size_t(y) * fine.columns + x].preview[c]
                            / double(factor * factor);
            block.centreU = (bx + factor * 0.5) * fine.size;
            block.centreV = (by + factor * 0.5) * fine.size;
            result.blocks.push_back(block);
        }
    return result;
}

// The best scoring of the candidates, scored on all usable cores.
Registration bestOf(std::vector<Registration> &candidates, const PreviewBlocks &blocks,
                    double halfSize, const CellSums &lumaSums, const CameraCells &cells)
{
    const GridLumas lumas = lumasOf(blocks);
    const unsigned count = unsigned(candidates.size());
    parallelForWith((count + placementsTogether - 1) / placementsTogether, [&] {
        return [&, scratch = CorrelationScratch()](unsigned group) mutable {
            const unsigned first = group * placementsTogether;
            correlations(candidates.data() + first, std::min(placementsTogether, count - first), blocks,
                         lumas, halfSize, lumaSums, cells, scratch);
        };
    });
    Registration best;
    for (const Registration &candidate : candidates)
        if (candidate.score > best.score)
            best = candidate;
    return best;
}

} // namespace

void CellSums::accumulateRows(unsigned width, unsigned height)
{
    // Wide enough that the bands' edges seldom share a cache line.
    constexpr unsigned bandColumns = 128;
    parallelFor((width + bandColumns - 1) / bandColumns, [&](unsigned band) {
        const unsigned first = 1 + band * bandColumns, end = std::min(width + 1, first + bandColumns);
        for (unsigned y = 2; y <= height; ++y) {
            const double *above = &at(0, y - 1);
            double *row = &at(0, y);
            for (unsigned x = first; x < end; ++x)
                row[x] += above[x];
        }
    });
}

namespace {

// One row of cells' root lumas into row[1..]; the selections written out as such, so that
// the row goes in vector lanes. By the inverse where the smallest multiplier is a power of
// two, where that is the same as dividing by it.
template <unsigned Colours, bool ByInverse>
void rootLumasOfRow(const std::array<float, 4> *camera, unsigned width, const std::array<double, 4> &weights,
                    const std::array<double, 4> &multipliers, double smallest, double *row)
{
    const double inverse = 1 / smallest;
    for (unsigned x = 0; x < width; ++x) {
        double l = 0;
        for (unsigned c = 0; c < Colours; ++c) {
            const double balanced = double(camera[x][c]) * multipliers[c];
            const double scaled = ByInverse ? balanced * inverse : balanced / smallest;
            l += weights[c] * (scaled < 1.0 ? scaled : 1.0);
        }
        row[x + 1] = std::sqrt(l < 0.0 ? 0.0 : 1.0 < l ? 1.0 : l);
    }
}

} // namespace

CellSums rootLumaSums(const CameraCells &cells, unsigned colours, const std::array<double, 4> &weights,
                      const std::array<double, 4> &multipliers, double smallest)
{
    CellSums sums(cells.width, cells.height);
    int exponent = 0;
    const bool byInverse = std::frexp(smallest, &exponent) == 0.5;
    const auto rowOfLumas = colours == 4 ? (byInverse ? rootLumasOfRow<4, true> : rootLumasOfRow<4, false>)
                                         : (byInverse ? rootLumasOfRow<3, true> : rootLumasOfRow<3, false>);
    onRows(cells.height, [&](unsigned first, unsigned end) {
        for (unsigned y = first; y < end; ++y) {
            rowOfLumas(cells.camera.data() + std::size_t(y) * cells.width, cells.width, weights,
                       multipliers, smallest, &sums.at(0, y + 1));
            sums.sumRow(y + 1, cells.width);
        }
    });
    sums.accumulateRows(cells.width, cells.height);
    return sums;
}

PreviewBlocks previewBlocks(const PreviewImage &preview, unsigned size)
{
    PreviewBlocks result;
    result.size = size;
    result.columns = preview.width / size;
    result.rows = preview.height / size;
    result.blocks.resize(std::size_t(result.columns) * result.rows);
    onRows(result.rows, [&](unsigned first, unsigned end) {
        for (unsigned by = first; by < end; ++by)
            for (unsigned bx = 0; bx < result.columns; ++bx) {
                double sum[3] = {0, 0, 0}, squares = 0;
                for (unsigned y = by * size; y < (by + 1) * size; ++y) {
                    const std::uint8_t *p = preview.rgb.data() + (std::size_t(y) * preview.width + bx * size) * 3;
                    for (unsigned x = 0; x < size; ++x, p += 3) {
                        double l = 0;
                        for (int c = 0; c < 3; ++c) {
                            sum[c] += p[c];
                            l += lumaWeights[c] * p[c];
                        }
                        squares += l * l;
                    }
                }
                const double n = double(size) * size;
                Block &block = result.blocks[std::size_t(by) * result.columns + bx];
                for (int c = 0; c < 3; ++c)
                    block.preview[c] = sum[c] / n / 255.0;
                const double meanLuma = luma(block.preview) * 255.0;
                block.previewVariance = std::max(0.0, squares / n - meanLuma * meanLuma) / (255.0 * 255.0);
                block.centreU = (bx + 0.5) * size;
                block.centreV = (by + 0.5) * size;
            }
    });
    return result;
}

bool windowOf(const Registration &r, const Block &block, double halfSize, unsigned cellSize,
              unsigned cellsWide, unsigned cellsHigh, CellWindow &window, bool clamp)
{
    return spanOf(r.left, r.scale, block.centreU, halfSize, cellSize, cellsWide, clamp, window.x0, window.x1)
        && spanOf(r.top, r.scale, block.centreV, halfSize, cellSize, cellsHigh, clamp, window.y0, window.y1);
}

Registration registerPreview(const PreviewBlocks &blocks, const PreviewImage &preview,
                             const CellSums &lumaSums, const CameraCells &cells)
{
    const double width = double(cells.width) * cells.cellSize;
    const double height = double(cells.height) * cells.cellSize;
    const PreviewBlocks wide = coarser(blocks, wideBlocks);
    std::vector<Registration> candidates;
    for (double fraction = leastCoverage; fraction <= sizeSlack; fraction += coverageStep) {
        const double scale = fraction * width / preview.width;
        if (scale * preview.height > height * sizeSlack)
            continue;
        const double left0 = (width - scale * preview.width) / 2;
        const double top0 = (height - scale * preview.height) / 2;
        const double step = cells.cellSize * wideStepCells;
        const double reach = std::max(step, offCentreReach * width);
        const int reachX = int(std::min(left0 + step, reach) / step);
        const int reachY = int(std::min(top0 + step, reach) / step);
        for (int dy = -reachY; dy <= reachY; ++dy)
            for (int dx = -reachX; dx <= reachX; ++dx)
                candidates.push_back({left0 + dx * step, top0 + dy * step, scale, -1});
    }
    Registration best = bestOf(candidates, wide, blocks.size * wideBlocks * 0.5, lumaSums, cells);
    if (best.score < 0)
        return best;
    // Then finer, first on blocks of 2x2 and last on all single blocks.
    const PreviewBlocks half = coarser(blocks, 2);
    const double halfSizes[3] = {double(blocks.size), double(blocks.size), blocks.size * 0.5};
    const double steps[3] = {2.0, 1.0, 0.5};
    const double scaleSteps[3] = {0.004, 0.0015, 0.0006};
    for (int round = 0; round < 3; ++round) {
        const PreviewBlocks &used = round < 2 ? half : blocks;
        const Registration centre = best;
        const double step = cells.cellSize * steps[round];
        const double scaleStep = centre.scale * scaleSteps[round];
        candidates.clear();
        for (int ds = -1; ds <= 1; ++ds)
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx)
                    candidates.push_back({centre.left + dx * step, centre.top + dy * step,
                                          centre.scale + ds * scaleStep, -1});
        best = bestOf(candidates, used, halfSizes[round], lumaSums, cells);
    }
    return best;
}

} // namespace imaging
