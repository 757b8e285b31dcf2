// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Chooses the rendering of one picture from the camera's own JPEG in its file: where
// the preview lies in the picture, then an exposure, a tone curve, a colour matrix and
// (where the camera recorded none) a white balance that make our development look like
// the camera's. The result is one global transform of the developed colours; the
// picture's detail comes from the sensor data alone.

#include "huecorrection.h"
#include "previewregistration.h"
#include "rawdecoder.h"
#include "tonecurve.h"
#include "velloran/imaging.h"

#include <array>
#include <cstdint>
#include <vector>

namespace imaging {

// Decodes the camera's JPEG, reduced while decoding to no less than minimumWidth, and
// fails a JPEG of more than 100 scans or more than 200 ms of decoding (previewdecoder.cpp).
Error decodePreview(const std::vector<std::uint8_t> &jpeg, unsigned minimumWidth,
                    PreviewImage &preview);

enum class FitOutcome {
    Fitted,
    NoPreview,
    PreviewTooSmall,
    PreviewUniform,
    NotRegistered,   // the preview does not match the picture
    TooFewBlocks,    // too little of the preview is neither clipped nor black
    PreviewEdited,   // followed only as far as the bounds: more than a camera renders
};
const char *fitOutcomeText(FitOutcome outcome);

struct RenderingFit {
    FitOutcome outcome = FitOutcome::NoPreview;
    bool monochrome = false;
    CameraMultipliers whiteBalance{{1, 1, 1, 1}};   // to develop with, always
    bool whiteBalanceFitted = false;
    ColourMatrix matrix = identityColourMatrix();   // on linear sRGB; rows sum to 1
    HueCorrection hue;   // after the matrix, before the curve
    ToneCurve curve = standardToneCurve();
    double exposureGain = 1;   // of the standard curve, before the curve's own fit
    // The preview's pixel (u, v) lies at (left + scale u, top + scale v) of the developed image.
    double previewLeft = 0, previewTop = 0, previewScale = 0;
    double registration = 0;   // correlation of the lumas there
    unsigned blocksUsed = 0, blocksTotal = 0;
};

// The balance to develop with: the one the rendering was chosen under, so that the
// picture is what the fit saw.
inline WhiteBalance developmentBalance(const RenderingFit &fit)
{
    return whiteBalanceOf(fit.whiteBalance);
}

struct FitOptions {
    // Only blocks whose centre lies in this left part of the preview take part; the
    // rest can then score the fit on blocks it has not seen.
    double leftFraction = 1.0;
    // The default rendering, as if the file had no preview.
    bool ignorePreview = false;
};

// The rendering of a file without a usable preview: LibRaw's colour, the standard curve
// at an exposure set from the scene's cells, and where the file records no balance, one
// estimated from them. Without cells, no gain and the daylight balance.
RenderingFit defaultRendering(const CameraColour &colour, const CameraCells &cells = CameraCells());

RenderingFit fitRendering(const CameraCells &cells, const CameraColour &colour,
                          const PreviewImage &preview, const FitOptions &options = {});

// Reads the preview and the sensor's cells of an unpacked file and fits; falls back
// to the default rendering when the file has no preview this can use.
RenderingFit chooseRendering(RawDecoder &decoder, const FitOptions &options = {});
// The same with the preview decoded already; null where the file has none this can use.
RenderingFit chooseRendering(RawDecoder &decoder, const PreviewImage *preview,
                             const FitOptions &options = {});

// Linear sRGB of a cell of camera colour, developed with the given balance.
std::array<double, 3> developedColour(const std::array<float, 4> &camera,
                                      const CameraColour &colour, const CameraMultipliers &balance);
// The output colour (sRGB-encoded, 0..1) of a developed linear sRGB colour.
std::array<double, 3> renderedColour(const RenderingFit &fit,
                                     const std::array<double, 3> &linear);

} // namespace imaging
