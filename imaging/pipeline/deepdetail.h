// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The detail work of detail.h on a picture of 16 bits a channel, in floating point: the
// same chroma medians, colour of fine detail and edge sharpening, as strong as for the
// picture at 8 bits, with no step through 8 bits, so that a 16-bit output keeps every
// level its development had.

#include "detail.h"
#include "rendering.h"

namespace imaging {

// Works in place on picture.rgb16, on all usable cores; throws std::bad_alloc when its
// planes do not fit.
void enhanceDeepDetail(RenderedImage &picture, const DetailSettings &settings = {});

} // namespace imaging
