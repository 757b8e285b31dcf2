// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The detail work on the rendered picture: colour speckle taken out of the chroma,
// and the luma sharpened where there are edges, not where there is only noise.

#include "rendering.h"

namespace imaging {

struct DetailSettings {
    int chromaMedianPasses = 2;   // 3x3 medians on half-size R-G and B-G
    double sharpening = 2.0;      // share of the luma's fine detail added back
    double noiseLevel = 1.5;      // luma steps (of 255) below which detail counts as noise
    double overshoot = 0.5;       // how far beyond its neighbours' range a pixel may go, as a share of it
};

// Works in place, on all usable cores; throws std::bad_alloc when its planes do not fit.
void enhanceDetail(RenderedImage &picture, const DetailSettings &settings = {});

} // namespace imaging
