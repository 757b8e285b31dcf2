/*
 * Turns linear 16-bit values into 8-bit output levels by way of a lookup table. buildToneTable
 * passes each value through srgbEncode and then reads a ToneCurve by linear interpolation, so a
 * curve's points are evenly spaced in sRGB-encoded brightness, not in linear light.
 */
#include "tonecurve.h"

#include <algorithm>
#include <cmath>

namespace imaging {

double srgbEncode(double linear)
{
    linear = std::clamp(linear, 0.0, 1.0);
    return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

const ToneCurve &cameraToneCurve()
{
    // Fitted by bench/rendering/fit_tone_curve on IMG_5952.CR2 (pooled channels,
    // made monotone), then fixed: the same curve is used for every file.
    static const ToneCurve curve = {
        0.0000, 0.03125, 0.0625, 0.09375, 0.125, 0.15625, 0.1875, 0.21875,
        0.25, 0.28125, 0.3125, 0.34375, 0.375, 0.40625, 0.4375, 0.46875,
        0.5, 0.53125, 0.5625, 0.59375, 0.625, 0.65625, 0.6875, 0.71875,
        0.75, 0.78125, 0.8125, 0.84375, 0.875, 0.90625, 0.9375, 0.96875, 1.0,
    };
    return curve;
}

ToneCurve plainSrgbCurve()
{
    // 33 points make 32 equal steps of 1/32, an identity curve that leaves the sRGB encoding as it
    // is.
    ToneCurve curve(33);
    for (std::size_t i = 0; i < curve.size(); ++i)
        curve[i] = double(i) / double(curve.size() - 1);
    return curve;
}

void buildToneTable(const ToneCurve &curve, ToneTable &table)
{
    const std::size_t segments = curve.size() - 1;
    for (std::size_t value = 0; value < table.size(); ++value) {
        const double position = srgbEncode(double(value) / 65535.0) * double(segments);
        // The cap keeps index + 1 inside the curve: with 33 points, position 32 gives index 31 and
        // fraction 1, which lands on curve[32].
        const std::size_t index = std::min(segments - 1, std::size_t(position));
        const double fraction = position - double(index);
        const double level = curve[index] + (curve[index + 1] - curve[index]) * fraction;
        table[value] = std::uint8_t(std::lround(std::clamp(level, 0.0, 1.0) * 255.0));
    }
}

} // namespace imaging
