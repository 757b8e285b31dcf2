// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"
#include "rendering.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

// Writes the picture as an RGB TIFF with the ICC profile into the open, empty file fd
// (open for reading too), which stays open: 16 bits a channel for a picture rendered
// so (rgb16), else 8, its strips compressed as asked.
Error writeTiff(int fd, const RenderedImage &picture,
                const std::vector<std::uint8_t> &iccProfile,
                TiffCompression compression = TiffCompression::None);

} // namespace imaging
