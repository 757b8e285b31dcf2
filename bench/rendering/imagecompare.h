// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Small helpers for comparing renderings with the camera's embedded preview.

#include "tonecurve.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rendering {

// A plain sRGB encoding, to compare the library's curves with.
imaging::ToneCurve plainSrgbCurve();

struct RgbImage {
    unsigned width = 0;
    unsigned height = 0;
    std::vector<std::uint8_t> rgb;
};

bool decodeJpeg(const std::vector<std::uint8_t> &bytes, RgbImage &image);
// JPEG or TIFF, by content.
bool loadImage(const std::string &path, RgbImage &image);

RgbImage crop(const RgbImage &image, unsigned left, unsigned top, unsigned width,
              unsigned height);
// Area-averaging reduction to the given size.
RgbImage resize(const RgbImage &image, unsigned width, unsigned height);

double psnr(const RgbImage &a, const RgbImage &b);

// The embedded preview of a RAW file and the camera's area inside LibRaw's full
// developed size, so that any tool's output can be cut to the same picture.
struct CameraReference {
    RgbImage preview;
    unsigned fullWidth = 0, fullHeight = 0;
    unsigned areaLeft = 0, areaTop = 0, areaWidth = 0, areaHeight = 0;
};
bool loadCameraReference(const std::string &rawPath, CameraReference &reference);

struct Area {
    unsigned left = 0, top = 0, width = 0, height = 0;
};
// The part of a rendering that the preview shows. Cameras make the preview from a
// slightly smaller part of the picture than their full-size JPEG (the 30D: about
// 3452 of 3504 columns), so the comparison first finds that part, the same way for
// every tool's output.
Area findPreviewArea(const RgbImage &picture, const RgbImage &preview);

// PSNR of the preview area of a picture against the preview, both scaled to the
// comparison width.
double registeredPsnr(const RgbImage &picture, const RgbImage &preview,
                      unsigned comparisonWidth = 800);

// Cuts a tool's output to the camera's area when it has LibRaw's full size, and
// scales both to the comparison width.
double psnrAgainstPreview(const CameraReference &reference, const RgbImage &output,
                          unsigned comparisonWidth = 800);

// The figures of one rendering against the preview. PSNRs and colour at the
// comparison width; detail and chroma noise at the rendering's own full size.
struct Figures {
    double plainPsnr = 0;       // the camera's area as it is
    double registeredPsnr = 0;  // the part that the preview shows
    double deltaE = 0;          // mean CIEDE2000 of 16x16 block means in linear light, registered
    double nearClippedDeltaE = 0;   // the same over the preview's blocks with a channel near clipping
    unsigned nearClippedBlocks = 0;
    double meanLightness = 0;   // mean L*, registered
    double clippedPercent = 0;  // pixels with a channel at 254 or more, registered
    double detail = 0;          // 99th percentile of the luma gradient
    double lumaNoise = 0;       // luma deviation in the flattest blocks
    double chromaNoise = 0;     // chroma deviation in the same blocks
};
Figures figuresOf(const CameraReference &reference, const RgbImage &output,
                  unsigned comparisonWidth = 800);
// The preview scored against itself, for its L*, clipped share, detail and chroma noise.
Figures previewFigures(const CameraReference &reference, unsigned comparisonWidth = 800);
// Registered PSNR and dE of the right half only.
Figures rightHalfFigures(const CameraReference &reference, const RgbImage &output,
                         unsigned comparisonWidth = 800);

// The 16x16 blocks of a rendering's preview area against the preview's, as figuresOf()
// compares them: means taken in linear light, as 8-bit sRGB values.
struct BlockPair {
    unsigned x = 0, y = 0;   // at the comparison width
    double ours[3] = {0, 0, 0}, camera[3] = {0, 0, 0};
    double deltaE = 0;
    bool nearClipped = false;   // the preview's block has a channel near clipping
};
std::vector<BlockPair> comparedBlocks(const CameraReference &reference, const RgbImage &output,
                                      unsigned comparisonWidth = 800);
// CIE L*, C*ab and hue angle (degrees) of an 8-bit sRGB colour.
struct Lch {
    double l = 0, c = 0, h = 0;
};
Lch lchOf(const double rgb[3]);
double deltaE2000(const Lch &a, const Lch &b);

double detailFigure(const RgbImage &image);
// Luma and chroma deviation (8-bit levels) of the tenth of 16x16 mid-tone blocks with
// the least luma deviation.
struct FlatNoise {
    double luma = 0, chroma = 0;
};
FlatNoise flatNoise(const RgbImage &image);
// Of the strong edges of a picture before its detail pass, the share (%) where the pass
// left a pixel more than 10 levels beyond its 5x5 neighbourhood's range before: halos.
double edgeOvershootPercent(const RgbImage &plain, const RgbImage &detailed);
// The chroma of the textured, colourful blocks of a picture after its detail pass, as a
// share (%) of before.
double texturedChromaKeptPercent(const RgbImage &plain, const RgbImage &detailed);

} // namespace rendering
