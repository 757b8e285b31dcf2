// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"
#include "metadata.h"
#include "rendering.h"

#include <cstdint>
#include <string>
#include <vector>

namespace imaging {

// libjpeg quality for the program's quality 1..10: rising with it, 10 at 96.
int libjpegQuality(std::uint32_t quality);

enum class JpegEncoding {
    // Strips of rows encoded on every core, joined by restart markers into one JPEG.
    Strips,
    // One pass on one core, no restart markers.
    SinglePass,
};

// Writes the picture as a baseline JPEG with the metadata segments (in their order) and
// the ICC profile into the open, empty file fd, which stays open.
Error writeJpeg(int fd, const RenderedImage &picture, std::uint32_t quality,
                const std::vector<std::uint8_t> &iccProfile,
                const std::vector<JpegSegment> &segments,
                JpegEncoding encoding = JpegEncoding::Strips);

} // namespace imaging
