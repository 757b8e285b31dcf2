// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"
#include "rendering.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

// Writes the picture as an uncompressed 8-bit RGB TIFF with the ICC profile into the
// open, empty file fd (open for reading too), which stays open.
Error writeTiff(int fd, const RenderedImage &picture,
                const std::vector<std::uint8_t> &iccProfile);

} // namespace imaging
