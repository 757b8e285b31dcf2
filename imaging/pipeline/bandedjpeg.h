// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A JPEG made a band at a time: each band of sensor rows is developed, rendered, given
// its detail and encoded while the sensor data of the bands after it is still to be
// developed, so that no picture of the whole sensor is ever held, at 16 bits or at 8.
// The file is the same, to the byte, as the one that writeJpeg() makes of the whole
// picture rendered by BandRenderer and then given its detail by enhanceDetail(), with
// the same EXIF thumbnail.

#include "bayerdevelopment.h"
#include "huecorrection.h"
#include "jpegwriter.h"
#include "rawdecoder.h"
#include "tonecurve.h"

#include <cstdint>
#include <vector>

namespace imaging {

// All of the file but its first strip, which carries the metadata with the thumbnail
// made of the finished picture, and so is encoded last.
struct BandedJpeg {
    unsigned width = 0;
    unsigned height = 0;
    JpegStripLayout layout;
    std::vector<JpegStrip> strips;  // the first one empty
    RenderedImage firstStrip;       // that strip's finished rows
    std::vector<std::uint8_t> thumbnail;
};

// Whether a picture of the camera's area can be made so: big enough for the detail
// work, and within what a JPEG holds.
bool bandedJpegFits(const PixelArea &cameraArea);

// Develops every band with rows in the camera's area of the picture, turned by flip
// (its axes kept: bit 4 left out), through the tone table, on usableThreads() threads.
// Throws std::bad_alloc, or std::system_error where no thread is to be had.
void developBandedJpeg(BayerBands &bands, const PixelArea &cameraArea, int flip,
                       const ToneTable &table, const HueCorrection &hue, std::uint32_t quality,
                       BandedJpeg &jpeg);

// Encodes the first strip with the metadata segments and the ICC profile, and writes the
// whole file into the open, empty file fd.
Error writeBandedJpeg(int fd, BandedJpeg &jpeg, const std::vector<std::uint8_t> &iccProfile,
                      const std::vector<JpegSegment> &segments);

} // namespace imaging
