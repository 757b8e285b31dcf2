// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// A correction of the developed colour by its hue, for what one global matrix cannot
// follow: a camera that turns its blues toward cyan and leaves its reds, or saturates
// one hue more than the others. The six corners of the RGB cube's hue hexagon (red,
// yellow, green, cyan, blue, magenta) each go where the fit puts them and white stays;
// a colour moves with the two corners that enclose its hue, by how far it lies from
// grey toward each. So the map is linear within each of the six sectors that the order
// of a colour's channels makes, continuous across their borders, leaves greys alone,
// and moves a colour and the same colour brighter or darker alike: scaling the input
// scales the output, so the rendering stays monotone in lightness.

#include <array>
#include <cstdint>

namespace imaging {

struct HueCorrection {
    // Linear sRGB where red, yellow, green, cyan, blue and magenta (in this order, at
    // full strength) go.
    using Corners = std::array<std::array<double, 3>, 6>;
    Corners corners = identityCorners();

    static const Corners &identityCorners();
    bool isIdentity() const { return corners == identityCorners(); }
};

// The corrected linear sRGB of a linear sRGB colour, unclipped.
std::array<double, 3> correctedColour(const HueCorrection &correction,
                                      const std::array<double, 3> &linear);

// The same map written without the sectors, branch-free for the render's per-pixel
// loop: each output channel is a sum of weights times r, g, b, |r-g|, |g-b|, |b-r| and
// max(r, g, b), every one of them linear within each sector.
struct HueWeights {
    float weights[3][7];
};
HueWeights hueWeights(const HueCorrection &correction);

// One developed 16-bit pixel, corrected and clipped to 16 bits again.
inline void correctPixel(const HueWeights &h, const std::uint16_t in[3], std::uint16_t out[3])
{
    const float r = in[0], g = in[1], b = in[2];
    const float rg = r > g ? r - g : g - r, gb = g > b ? g - b : b - g, br = b > r ? b - r : r - b;
    const float top = r > g ? (r > b ? r : b) : (g > b ? g : b);
    for (int c = 0; c < 3; ++c) {
        const float *w = h.weights[c];
        float v = w[0] * r + w[1] * g + w[2] * b + w[3] * rg + w[4] * gb + w[5] * br + w[6] * top;
        v = v < 0.0f ? 0.0f : (v > 65535.0f ? 65535.0f : v);
        out[c] = std::uint16_t(v + 0.5f);
    }
}

} // namespace imaging
