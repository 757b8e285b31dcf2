// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "rendering.h"

#include <cstdint>
#include <vector>

namespace imaging {

// The picture reduced to longSide pixels on its long side (each pixel the mean of the
// ones it covers) as a baseline JPEG, for the EXIF thumbnail; empty if it cannot be made.
std::vector<std::uint8_t> makeThumbnail(const RenderedImage &picture, unsigned longSide = 160);

} // namespace imaging
