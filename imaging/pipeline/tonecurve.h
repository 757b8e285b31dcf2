// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The tone rendering: how linear sRGB values become the 8-bit values of the output,
// with a contrast curve like the camera's own JPEG rather than a plain gamma.

#include <array>
#include <cstdint>
#include <vector>

namespace imaging {

// Applied to linear sRGB before the curve; rows sum to 1, so that white stays white.
using ColourMatrix = std::array<std::array<double, 3>, 3>;
const ColourMatrix &identityColourMatrix();

// Output level (0..1) at evenly spaced points of the sRGB-encoded input (0..1).
using ToneCurve = std::vector<double>;

// A camera-like curve of no camera in particular: a gentle S on the sRGB encoding,
// mid-grey kept. The rendering of files without a usable camera preview.
const ToneCurve &standardToneCurve();

// 16-bit linear value to 8-bit output through the curve.
using ToneTable = std::array<std::uint8_t, 65536>;
void buildToneTable(const ToneCurve &curve, ToneTable &table);
// The same to 16-bit output, for pictures written at 16 bits a channel; its values
// divided by 257 and rounded are the 8-bit table's.
using DeepToneTable = std::array<std::uint16_t, 65536>;
void buildToneTable(const ToneCurve &curve, DeepToneTable &table);

double srgbEncode(double linear);
double srgbDecode(double encoded);

} // namespace imaging
