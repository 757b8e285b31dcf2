// SPDX-License-Identifier: GPL-3.0-or-later
#include "cielab.h"

#include <cmath>

namespace colour {

// Undoes the sRGB curve, goes to XYZ relative to the white point, then to Lab. White (255, 255,
// 255) gives y = 1 and so l = 100.
Lab labOf(const double rgb[3])
{
    double linear[3];
    for (int c = 0; c < 3; ++c) {
        const double v = rgb[c] / 255.0;
        linear[c] = v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    const double x = (0.4124 * linear[0] + 0.3576 * linear[1] + 0.1805 * linear[2]) / 0.95047;
    const double y = 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2];
    const double z = (0.0193 * linear[0] + 0.1192 * linear[1] + 0.9505 * linear[2]) / 1.08883;
    // The straight piece near zero makes black come out as l = 116 * 16 / 116 - 16 = 0.
    auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; };
    return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

} // namespace colour
