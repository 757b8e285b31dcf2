// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The detail work on the rendered picture: colour speckle taken out of the chroma while
// the colour of fine detail follows the luma, and the luma sharpened where there are
// edges, not where there is only noise.

#include "rendering.h"

#include <vector>

namespace imaging {

// The sharpening follows the luma noise measured in each picture.
struct DetailSettings {
    int chromaMedianPasses = 2;       // 3x3 medians on half-size R-G and B-G
    double sharpening = 3.0;          // share of the luma's fine detail added back, at most
    double leastSharpening = 0.8;     // however noisy the picture
    double quietNoise = 2.0;          // luma noise (levels of 255) up to which it is sharpened fully
    double coringNoiseMultiple = 3.5; // detail within this many times the noise counts as noise
    double noiseLevel = 1.0;          // and at least within this many levels
    double overshoot = 0.3;           // how far beyond its neighbours' range a pixel may go, as a share of it
    double largestOvershoot = 8.0;    // and in levels at most
    // Rows worked out at once, from their own rows and copies of those beside them that
    // the filters reach (rounded up to an even number): any number gives the same picture.
    unsigned bandRows = 128;
};

// Works in place, on all usable cores; throws std::bad_alloc when its planes do not fit.
void enhanceDetail(RenderedImage &picture, const DetailSettings &settings = {});

// What the 16-bit pass (deepdetail.h) shares with this one.
// The luma noise, in levels of 255, from histograms of the luma's absolute second
// differences along rows, in 16ths of a level, noiseBins of them and one for all larger.
constexpr int noiseBins = 1024;
double noiseOfSecondDifferences(const std::vector<std::vector<unsigned>> &histograms);
// The sharpening of a picture of that noise: a noisy picture is sharpened less, and
// differences within a few times its noise count for nothing.
struct SharpeningStrength {
    double amount;              // share of the fine detail added back
    double coring;              // levels of 255
    double overshoot;           // share of the neighbourhood's range
    double largestOvershoot;    // levels of 255
};
SharpeningStrength sharpeningStrength(const DetailSettings &settings, double noiseLevels);

// Both passes work band by band, so that no full-size plane is needed: the rows a band
// finishes, an even number.
unsigned detailBandRows(const DetailSettings &settings);
// The rows one band reaches. Its rows [first, end) read, for the chroma, the half-size
// rows [guideFirst, guideEnd), which the guide covers and each median pass reads one
// more beyond; those come from the half-size rows [halfFirst, halfEnd), and these from
// the picture's rows [readFirst, readEnd), which take in the row beside the band on
// either side that the sharpening reads.
struct DetailBandReach {
    unsigned first = 0, end = 0;
    unsigned guideFirst = 0, guideEnd = 0;
    unsigned halfFirst = 0, halfEnd = 0;
    unsigned readFirst = 0, readEnd = 0;
};
DetailBandReach detailBandReach(unsigned first, unsigned end, unsigned height,
                                unsigned medianPasses);

} // namespace imaging
