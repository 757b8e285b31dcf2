#pragma once

// The fast way for the common case, a plain 2x2 Bayer sensor: from LibRaw's unpacked
// sensor data straight to the 8-bit picture, band by band on every usable core. It
// does what LibRaw's development does for these files (black level, white balance
// scaled so that clipped highlights stay white, PPG demosaicing, the colour matrix)
// and what renderImage does (camera area, orientation, tone table), without LibRaw's
// full-size 4 x 16-bit copy of the image and its separate passes over it.

#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <cstddef>
#include <cstdint>

namespace imaging {

struct BayerData {
    const std::uint16_t *raw = nullptr;   // sensor values, rawPitch values a row
    std::size_t rawPitch = 0;
    unsigned visibleLeft = 0, visibleTop = 0;   // where the visible area starts in raw
    unsigned width = 0, height = 0;             // the visible area
    int colour[2][2] = {};                      // 0 red, 1 green, 2 blue, by row and column parity
    float black[2][2] = {};
    float scale[2][2] = {};                     // to 0..65535 with white balance
    float matrix[3][3] = {};                    // camera RGB to rendered linear sRGB
    PixelArea cameraArea;
    int flip = 0;
};

// Throws std::bad_alloc or std::system_error.
RenderedImage developBayer(const BayerData &data, const ToneTable &table);

} // namespace imaging
