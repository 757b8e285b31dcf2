// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rendering.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace imaging {

// The picture reduced to longSide pixels on its long side (each pixel the mean of the
// ones it covers) as a baseline JPEG, for the EXIF thumbnail; empty if it cannot be made.
std::vector<std::uint8_t> makeThumbnail(const RenderedImage &picture, unsigned longSide = 160);

// The same thumbnail of an 8-bit picture that comes a few rows at a time, in any order,
// each row once, from any thread.
class ThumbnailSums
{
public:
    ThumbnailSums(unsigned width, unsigned height, unsigned longSide = 160);
    // Rows [first, first + count) of the picture, 3 bytes a pixel, rowBytes apart.
    void addRows(unsigned first, unsigned count, const std::uint8_t *rows, std::size_t rowBytes);
    // Once every row is in.
    std::vector<std::uint8_t> jpeg() const;

private:
    unsigned m_width, m_height, m_outWidth = 0, m_outHeight = 0;
    std::vector<std::uint64_t> m_sums;       // by box, 3 a box
    std::vector<std::uint32_t> m_columns;    // of one box row's rows in one call
    std::mutex m_lock;
};

} // namespace imaging
