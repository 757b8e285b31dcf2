// SPDX-License-Identifier: GPL-3.0-or-later
#include "huecorrection.h"

#include "vectorclones.h"

#include <algorithm>
#include <cmath>

namespace imaging {

std::array<double, 4> hueTerms(const std::array<double, 3> &linear)
{
    const double r = linear[0], g = linear[1], b = linear[2];
    return {std::abs(r - g), std::abs(g - b), std::abs(b - r), 3 * std::max({r, g, b}) - r - g - b};
}

std::array<double, 3> correctedColour(const HueCorrection &correction, const std::array<double, 3> &linear)
{
    const std::array<double, 4> t = hueTerms(linear);
    const double terms[7] = {linear[0], linear[1], linear[2], t[0], t[1], t[2], t[3]};
    std::array<double, 3> out = linear;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < 7; ++k)
            out[c] += correction.weights[c][k] * terms[k];
    return out;
}

double largestCornerMove(const HueCorrection &correction)
{
    static const std::array<double, 3> corners[6] = {{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    double largest = 0;
    for (const std::array<double, 3> &corner : corners) {
        const std::array<double, 3> moved = correctedColour(correction, corner);
        largest = std::max(largest, std::hypot(moved[0] - corner[0], moved[1] - corner[1], moved[2] - corner[2]));
    }
    return largest;
}

HueWeights hueWeights(const HueCorrection &correction)
{
    HueWeights result{};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t k = 0; k < 7; ++k)
            result.weights[c][k] = float(correction.weights[c][k]);
    return result;
}

VELLORAN_VECTOR_CLONES
void correctPixels(const HueWeights &h, const std::uint16_t (*in)[4], std::ptrdiff_t step,
                   std::size_t count, std::uint16_t *red, std::uint16_t *green,
                   std::uint16_t *blue)
{
    // A copy the outputs cannot alias, so that the weights stay in registers, and the
    // channels apart first: the loop over four interleaved values runs out of registers.
    // A column is taken apart straight from the rows, without a copy of its own first.
    const HueWeights weights = h;
    int r[correctionRun], g[correctionRun], b[correctionRun];
    count = std::min(count, correctionRun);
    if (step == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            r[i] = in[i][0];
            g[i] = in[i][1];
            b[i] = in[i][2];
        }
    } else {
        for (std::size_t i = 0; i < count; ++i, in += step) {
            r[i] = (*in)[0];
            g[i] = (*in)[1];
            b[i] = (*in)[2];
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        correctPixel(weights, r[i], g[i], b[i], red[i], green[i], blue[i]);
}

} // namespace imaging
