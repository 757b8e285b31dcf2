// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "velloran/imaging.h"
#include "metadata.h"
#include "rendering.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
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

// How a picture is cut into strips for JPEGs encoded in strips: each strip one restart
// interval of stripRows rows (the last may have fewer), decided by the picture's size
// and the quality alone.
struct JpegStripLayout {
    unsigned stripRows = 0;
    unsigned strips = 0;
    unsigned restartInterval = 0;   // in MCUs, 0 for a single strip
    int quality = 0;                // libjpeg's
    bool fullChroma = false;
};
JpegStripLayout jpegStripLayout(unsigned width, unsigned height, std::uint32_t quality);

struct MallocFreed {
    void operator()(unsigned char *bytes) const { std::free(bytes); }
};

// One strip as libjpeg made it: a whole JPEG file of the strip's rows.
struct JpegStrip {
    std::unique_ptr<unsigned char, MallocFreed> bytes;
    unsigned long size = 0;
    bool ok = false;
    char message[200] = {};      // libjpeg's text where it failed
    std::size_t scanStart = 0;   // where the entropy-coded data begins
    std::size_t frameHeight = 0; // where the frame header's image height is, or 0
};

// Rows [firstRow, endRow) of source encoded as a strip of that layout; the first strip
// of the picture carries its ICC profile and metadata segments, the others nullptr.
JpegStrip encodeJpegStrip(const RenderedImage &source, unsigned firstRow, unsigned endRow,
                          const JpegStripLayout &layout,
                          const std::vector<std::uint8_t> *iccProfile,
                          const std::vector<JpegSegment> *segments);
// Joins every strip of a picture of this height, in order, into one baseline JPEG in
// the open, empty file fd, as writeJpeg() does.
Error writeJpegStrips(int fd, std::vector<JpegStrip> &strips, unsigned height);

} // namespace imaging
