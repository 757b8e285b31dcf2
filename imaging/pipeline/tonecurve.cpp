// SPDX-License-Identifier: GPL-3.0-or-later
#include "tonecurve.h"

#include <algorithm>
#include <cmath>

namespace imaging {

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

// Both fitted once by bench/rendering/fit_tone_curve on IMG_5952.CR2 (EOS 30D) against
// its embedded camera JPEG: one curve for all channels, made monotone, with a soft
// shoulder above the measured levels. Fixed since: every file gets the same rendering.
const ColourMatrix &cameraColourMatrix()
{
    static const ColourMatrix matrix = {{
        {0.7446, 0.2633, -0.0079},
        {-0.0423, 0.9398, 0.1025},
        {-0.0672, 0.0394, 1.0277},
    }};
    return matrix;
}

const ToneCurve &cameraToneCurve()
{
    static const ToneCurve curve = {
        0.0000, 0.0192, 0.0347, 0.0627, 0.0986, 0.1477, 0.2138, 0.2705,
        0.3399, 0.4101, 0.4780, 0.5402, 0.5934, 0.6374, 0.6777, 0.7264,
        0.7693, 0.7970, 0.8238, 0.8486, 0.8716, 0.8927, 0.9119, 0.9293,
        0.9447, 0.9582, 0.9698, 0.9796, 0.9874, 0.9934, 0.9974, 0.9996,
        1.0000,
    };
    return curve;
}

const ToneCurve &standardToneCurve()
{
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
