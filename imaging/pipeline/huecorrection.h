// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A correction of the developed colour by its hue, for what one global matrix cannot
// follow: a camera that turns its blues toward cyan and leaves its reds, or saturates
// one hue more than the others. Each output channel gets a weighted sum of r, g and b
// (weights summing to 0) and of four hue terms of the colour: |r-g|, |g-b|, |b-r| and
// 3 max(r, g, b) - r - g - b. That is every map that is linear within each of the six
// hue sectors that the order of the channels makes, continuous across their borders and
// leaves greys alone: the six corners of the hue hexagon (red, yellow, green, cyan,
// blue, magenta) each go where the weights put them. It scales with the colour, so that
// a colour and the same colour brighter or darker move alike, the rendering stays
// monotone in lightness, and white stays white.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace imaging {

struct HueCorrection {
    // By output channel (r, g, b), what is added to it: the weights of r, g, b and of the
    // four hue terms.
    using Weights = std::array<std::array<double, 7>, 3>;
    Weights weights{};

    bool isIdentity() const { return weights == Weights{}; }
};

// The four hue terms of a linear colour.
std::array<double, 4> hueTerms(const std::array<double, 3> &linear);
// The corrected linear sRGB of a linear sRGB colour, unclipped.
std::array<double, 3> correctedColour(const HueCorrection &correction,
                                      const std::array<double, 3> &linear);

// How far the correction moves the farthest of the six corners (full red, yellow, green,
// cyan, blue, magenta), in linear sRGB: the most it moves any colour of that brightness.
double largestCornerMove(const HueCorrection &correction);

// The weights as the render's per-pixel loop takes them.
struct HueWeights {
    float weights[3][7];
};
HueWeights hueWeights(const HueCorrection &correction);

// One developed 16-bit pixel, corrected and clipped to 16 bits again. The terms and the
// clipping in integers, each computed whatever the order of the channels: a float
// comparison, or a conversion under a condition, may trap and would keep the loop over
// the pixels from vectorising.
inline void correctPixel(const HueWeights &h, int r, int g, int b, std::uint16_t &red,
                         std::uint16_t &green, std::uint16_t &blue)
{
    // The weights of r, g and b sum to 0: they weigh r-b and g-b.
    const float rb = float(r - b), gb = float(g - b);
    const float t0 = float(std::abs(r - g)), t1 = float(std::abs(g - b)), t2 = float(std::abs(b - r));
    const float t3 = float(3 * std::max(std::max(r, g), b) - r - g - b);
    auto corrected = [&](int value, const float *w) {
        const int v = value + int(w[0] * rb + w[1] * gb + w[3] * t0 + w[4] * t1 + w[5] * t2 + w[6] * t3 + 0.5f);
        return std::uint16_t(std::min(std::max(v, 0), 65535));
    };
    red = corrected(r, h.weights[0]);
    green = corrected(g, h.weights[1]);
    blue = corrected(b, h.weights[2]);
}

// The same over a run of at most correctionRun developed pixels (their fourth value
// unused), taken step pixels apart (a column of the developed rows when step is their
// pitch), into one array per channel; vectorised.
constexpr std::size_t correctionRun = 256;
void correctPixels(const HueWeights &h, const std::uint16_t (*in)[4], std::ptrdiff_t step,
                   std::size_t count, std::uint16_t *red, std::uint16_t *green,
                   std::uint16_t *blue);

} // namespace imaging
