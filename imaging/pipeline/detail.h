// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The detail work on the rendered picture: colour speckle taken out of the chroma while
// the colour of fine detail follows the luma, and the luma sharpened where there are
// edges, not where there is only noise.

#include "rendering.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace imaging {

struct DetailBandReach;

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

// Where the detail work reads a picture's rows: row y at rows + y * rowBytes, or, for
// the rows of a ring of ringRows rows, at rows + (y % ringRows) * rowBytes.
struct PictureRows {
    const std::uint8_t *rows = nullptr;
    std::size_t rowBytes = 0;
    unsigned ringRows = 0;      // 0: the whole picture
    const std::uint8_t *row(unsigned y) const
    {
        return rows + std::size_t(ringRows ? y % ringRows : y) * rowBytes;
    }
};

// The rows [first, end) of a picture.
struct RowSpan {
    unsigned first = 0, end = 0;
};
// The rows of a picture of this height that its luma noise is measured on, which the
// sharpening follows: a few bands spread over the picture, so that a picture made a band
// at a time can have them before any other.
std::vector<RowSpan> noiseSampleRows(unsigned height);
// The luma noise in levels of 255, from those rows alone: row y at row(y).
double lumaNoise(const std::function<const std::uint8_t *(unsigned y)> &row, unsigned width,
                 unsigned height);

// The same work on a picture that comes and goes a band at a time, on one thread: band
// b of bands() reads the rows of its reach(b) through the rows given, which nothing
// changes meanwhile, and hands each finished row y of it, in order, to out(y), which
// answers where the row goes. Any band size gives the same picture. Throws
// std::bad_alloc when its planes do not fit.
class DetailBands
{
public:
    using RowOutput = std::function<std::uint8_t *(unsigned y)>;
    // bandRows: 0 for the settings' (rounded up to an even number).
    DetailBands(unsigned width, unsigned height, double noiseLevels,
                const DetailSettings &settings = {}, unsigned bandRows = 0);
    ~DetailBands();
    DetailBands(DetailBands &&) = default;

    unsigned bands() const;
    unsigned bandRows() const { return m_bandRows; }
    DetailBandReach reach(unsigned band) const;
    void finish(unsigned band, const PictureRows &rows, const RowOutput &out);
    // The same where the band's own rows are in rows, and those of its reach beyond them
    // at margins, one after the other: the copy kept for a picture detailed in place.
    void finishWith(unsigned band, const PictureRows &rows, const std::uint8_t *margins,
                    const RowOutput &out);

private:
    struct Planes;
    unsigned m_width, m_height;
    double m_noise;
    unsigned m_passes, m_bandRows;
    DetailSettings m_settings;
    std::unique_ptr<Planes> m_planes;
};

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
