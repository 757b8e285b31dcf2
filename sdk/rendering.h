#pragma once

// Turns the developed image into the 8-bit RGB picture that is written: the camera's
// area cut out, turned upright, and tone-mapped.

#include "rawdecoder.h"
#include "tonecurve.h"

#include <cstdint>
#include <vector>

namespace imaging {

struct RenderedImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;   // rows top to bottom, 3 bytes a pixel
};

// Throws std::bad_alloc when the picture does not fit in memory.
RenderedImage renderImage(const DevelopedImage &image, const ToneTable &table);

} // namespace imaging
