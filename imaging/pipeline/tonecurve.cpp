// SPDX-License-Identifier: GPL-3.0-or-later
#include "tonecurve.h"

#include <algorithm>
#include <cmath>

namespace imaging {

// The clamp comes first, so values below 0 encode to 0 and values above 1 to 1. The result
// therefore stays in 0..1, which fillToneTable relies on when it turns it into an index.
double srgbEncode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

double srgbDecode(double encoded)
{
    encoded = std::clamp(encoded, 0.0, 1.0);
    return encoded <= 0.04045 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

const ColourMatrix &identityColourMatrix()
{
    static const ColourMatrix matrix = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    return matrix;
}

const ToneCurve &standardToneCurve()
{
    // Three quarters straight line and one quarter S-shaped 3t²-2t³, at 33 points. The ends and
    // the middle stay put, while 0.25 drops to about 0.227 and 0.75 rises to about 0.773.
    static const ToneCurve curve = [] {
        ToneCurve points(33);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double t = double(i) / double(points.size() - 1);
            points[i] = 0.75 * t + 0.25 * t * t * (3 - 2 * t);
        }
        return points;
    }();
    return curve;
}

namespace {

template <typename Table>
void fillToneTable(const ToneCurve &curve, Table &table, double white)
{
    const std::size_t segments = curve.size() - 1;
    for (std::size_t value = 0; value < table.size(); ++value) {
        const double position = srgbEncode(double(value) / 65535.0) * double(segments);
        // Full white lands exactly on the last point, position 32 of a 33-point curve. Capping the
        // index at 31 makes the fraction 1 there and keeps index + 1 inside the curve, which needs
        // at least two points.
        const std::size_t index = std::min(segments - 1, std::size_t(position));
        const double fraction = position - double(index);
        const double level = curve[index] + (curve[index + 1] - curve[index]) * fraction;
        table[value] = typename Table::value_type(std::lround(std::clamp(level, 0.0, 1.0) * white));
    }
}

} // namespace

void buildToneTable(const ToneCurve &curve, ToneTable &table)
{
    fillToneTable(curve, table, 255.0);
}

void buildToneTable(const ToneCurve &curve, DeepToneTable &table)
{
    fillToneTable(curve, table, 65535.0);
}

} // namespace imaging
