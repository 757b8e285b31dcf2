// SPDX-License-Identifier: GPL-3.0-or-later
#include "huecorrection.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace imaging {

const HueCorrection::Corners &HueCorrection::identityCorners()
{
    static const Corners corners = {{{1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}}};
    return corners;
}

std::array<double, 3> correctedColour(const HueCorrection &correction, const std::array<double, 3> &linear)
{
    // The largest channel names the primary corner (red 0, green 2, blue 4), the largest
    // two the secondary between them (yellow 1, cyan 3, magenta 5).
    int order[3] = {0, 1, 2};
    std::sort(order, order + 3, [&](int a, int b) { return linear[a] > linear[b]; });
    const int top = order[0], middle = order[1];
    const int primary = 2 * top;
    const int secondary = (top + middle == 1) ? 1 : (top + middle == 3 ? 3 : 5);
    const double low = linear[order[2]];
    const double towardSecondary = linear[middle] - low, towardPrimary = linear[top] - linear[middle];
    std::array<double, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = low + towardSecondary * correction.corners[secondary][c]
            + towardPrimary * correction.corners[primary][c];
    return out;
}

HueWeights hueWeights(const HueCorrection &correction)
{
    // The seven basis functions at white and at the six corners; each output channel's
    // weights are those that give 1 at white and the corner's value at each corner.
    static const double rays[7][3] = {{1, 1, 1}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 1, 1}, {0, 0, 1}, {1, 0, 1}};
    HueWeights result{};
    for (int c = 0; c < 3; ++c) {
        double a[7][8];
        for (int i = 0; i < 7; ++i) {
            const double r = rays[i][0], g = rays[i][1], b = rays[i][2];
            const double row[7] = {r, g, b, std::abs(r - g), std::abs(g - b), std::abs(b - r), std::max({r, g, b})};
            std::copy(row, row + 7, a[i]);
            a[i][7] = i == 0 ? 1.0 : correction.corners[i - 1][c];
        }
        for (int col = 0; col < 7; ++col) {
            int pivot = col;
            for (int i = col + 1; i < 7; ++i)
                if (std::abs(a[i][col]) > std::abs(a[pivot][col]))
                    pivot = i;
            std::swap(a[col], a[pivot]);
            for (int i = 0; i < 7; ++i)
                if (i != col) {
                    const double f = a[i][col] / a[col][col];
                    for (int k = col; k < 8; ++k)
                        a[i][k] -= f * a[col][k];
                }
        }
        for (int k = 0; k < 7; ++k)
            result.weights[c][k] = float(a[k][7] / a[k][k]);
    }
    return result;
}

} // namespace imaging
