// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Finds where the camera's preview lies in the developed picture: its offset and scale,
// scored by the correlation of block lumas with the sensor's cells.

#include "rawdecoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace imaging {

struct PreviewImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;   // 3 bytes a pixel, sRGB
};

inline constexpr double lumaWeights[3] = {0.2126, 0.7152, 0.0722};

inline double luma(const std::array<double, 3> &rgb)
{
    return lumaWeights[0] * rgb[0] + lumaWeights[1] * rgb[1] + lumaWeights[2] * rgb[2];
}

// Rectangle sums over a grid of cells in O(1).
class CellSums
{
public:
    // Only the zero border is set: every cell's value is written before the sums are taken.
    CellSums(unsigned width, unsigned height)
        : m_width(width + 1), m_sums(new double[std::size_t(width + 1) * (height + 1)])
    {
        std::fill(m_sums.get(), m_sums.get() + m_width, 0.0);
        for (unsigned y = 1; y <= height; ++y)
            m_sums[std::size_t(y) * m_width] = 0;
    }
    double &at(unsigned x, unsigned y) { return m_sums[std::size_t(y) * m_width + x]; }
    double at(unsigned x, unsigned y) const { return m_sums[std::size_t(y) * m_width + x]; }
    const double *row(unsigned y) const { return m_sums.get() + std::size_t(y) * m_width; }
    // Running sums along each row first (rows are independent), then down the columns.
    void sumRow(unsigned y, unsigned width)
    {
        // The running sum kept in a register: read back from memory, each add would
        // wait for the store before it.
        double *row = &at(0, y);
        double running = width ? row[1] : 0;
        for (unsigned x = 2; x <= width; ++x) {
            running += row[x];
            row[x] = running;
        }
    }
    // On all usable cores, in bands of columns.
    void accumulateRows(unsigned width, unsigned height);
    // Cells [x0, x1) x [y0, y1).
    double sum(unsigned x0, unsigned y0, unsigned x1, unsigned y1) const
    {
        return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
    }

private:
    unsigned m_width;
    std::unique_ptr<double[]> m_sums;
};

// Sums of the cells' root-encoded lumas, to find the preview by: the luma (weights by
// colour index) of each cell's camera colour balanced by multipliers over the smallest of
// them, each channel at most 1. Any steady tone mapping serves for finding the preview,
// and a root is cheap. On all usable cores.
CellSums rootLumaSums(const CameraCells &cells, unsigned colours, const std::array<double, 4> &weights,
                      const std::array<double, 4> &multipliers, double smallest);

struct Block {
    std::array<double, 3> preview;   // sRGB-encoded mean
    double previewVariance = 0;
    double centreU = 0, centreV = 0; // preview pixels
};

struct PreviewBlocks {
    unsigned columns = 0, rows = 0;
    unsigned size = 0;   // preview pixels per block side
    std::vector<Block> blocks;
};

// The preview in square blocks of `size` pixels; a part block at the right or bottom is
// left out. On all usable cores.
PreviewBlocks previewBlocks(const PreviewImage &preview, unsigned size);

struct Registration {
    double left = 0, top = 0, scale = 0, score = -1;
};

// A best placement scoring below this is taken for a preview of some other picture, and
// the fit does not follow it: the camera's own previews of the samples score 0.95 to 0.996
// at their true place, JPEG artefacts and the camera's own rendering included.
constexpr double leastRegistrationScore = 0.8;

// The developed cells seen through one block of the preview.
struct CellWindow {
    unsigned x0, y0, x1, y1;
};

bool windowOf(const Registration &r, const Block &block, double halfSize, unsigned cellSize,
              unsigned cellsWide, unsigned cellsHigh, CellWindow &window, bool clamp = false);

// The best placement of the preview over the cells, whose luma sums are given: a wide
// search on coarse blocks, then finer ones around the best.
Registration registerPreview(const PreviewBlocks &blocks, const PreviewImage &preview,
                             const CellSums &lumaSums, const CameraCells &cells);

} // namespace imaging
