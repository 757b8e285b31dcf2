// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandedjpeg.h"

#include "detail.h"
#include "rendering.h"
#include "thumbnail.h"

#include <algorithm>
#include <utility>

namespace imaging {

namespace {

// A band of sensor rows and the output rows it becomes.
struct Piece {
    unsigned band;
    unsigned outFirst, outEnd;
};

// The bands with rows in the camera's area, in the order of their output rows.
std::vector<Piece> piecesInOutputOrder(const BayerBands &bands, const PixelArea &area, int flip)
{
    std::vector<Piece> pieces;
    const unsigned rows = BayerBands::bandRows(), bottom = area.top + area.height;
    for (unsigned band = 0; band < bands.bands(); ++band) {
        const unsigned first = std::max(band * rows, area.top);
        const unsigned end = std::min((band + 1) * rows, bottom);
        if (first >= end)
            continue;
        if (flip & 2)
            pieces.push_back({band, bottom - end, bottom - first});
        else
            pieces.push_back({band, first - area.top, end - area.top});
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece &a, const Piece &b) { return a.outFirst < b.outFirst; });
    return pieces;
}

// The luma noise of the finished picture's rendering, from its sample rows alone,
// developed before any band: the sharpening of every band follows it.
double sampledNoise(BayerBands &bands, const RowRenderer &renderer)
{
    const unsigned width = renderer.width(), height = renderer.height();
    const std::size_t rowBytes = std::size_t(width) * 3;
    const std::vector<RowSpan> sample = noiseSampleRows(height);
    std::vector<std::size_t> start;
    std::size_t rows = 0;
    for (const RowSpan &span : sample) {
        start.push_back(rows);
        rows += span.end - span.first;
    }
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> sampled(rows * rowBytes);
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const RowSpan &span = sample[i];
        const unsigned a = renderer.sourceRow(span.first), b = renderer.sourceRow(span.end - 1);
        bands.developRows(std::min(a, b), std::max(a, b) + 1, [&](const DevelopedRows &developed) {
            renderer.render(developed, [&](unsigned row) {
                return sampled.data() + (start[i] + row - span.first) * rowBytes;
            });
        });
    }
    // Spans of a small picture may overlap, on the same rows.
    return lumaNoise([&](unsigned y) -> const std::uint8_t * {
        for (std::size_t i = 0; i < sample.size(); ++i)
            if (y >= sample[i].first && y < sample[i].end)
                return sampled.data() + (start[i] + y - sample[i].first) * rowBytes;
        return nullptr;
    }, width, height);
}

} // namespace

bool bandedJpegFits(const PixelArea &cameraArea)
{
    return cameraArea.width >= 4 && cameraArea.height >= 4 && cameraArea.width <= 65535
        && cameraArea.height <= 65535;
}

void developBandedJpeg(BayerBands &bands, const PixelArea &cameraArea, int flip,
                       const ToneTable &table, const HueCorrection &hue, std::uint32_t quality,
                       BandedJpeg &jpeg)
{
    const RowRenderer renderer(cameraArea, flip & 3, table, hue);
    const unsigned width = cameraArea.width, height = cameraArea.height;
    const std::size_t rowBytes = std::size_t(width) * 3;
    jpeg.width = width;
    jpeg.height = height;
    jpeg.layout = jpegStripLayout(width, height, quality);
    const JpegStripLayout &layout = jpeg.layout;
    jpeg.strips.clear();
    jpeg.strips.resize(layout.strips);

    const double noise = sampledNoise(bands, renderer);
    // Detail bands within the strips, so that a strip is finished with its last band.
    const DetailSettings settings;
    DetailBands detail(width, height, noise, settings,
                       std::min(detailBandRows(settings), layout.stripRows));

    // The rendered rows wait in a ring until the last band that reaches them has its
    // detail: a band of sensor rows is developed only once the rows it overwrites are
    // needed no more.
    unsigned reach = 0;
    for (unsigned band = 0; band < detail.bands(); ++band) {
        const DetailBandReach rows = detail.reach(band);
        reach = std::max(reach, rows.readEnd - rows.readFirst);
    }
    const unsigned ringRows = reach + BayerBands::bandRows();
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> ring(ringRows * rowBytes);
    const PictureRows rendered{ring.data(), rowBytes, ringRows};
    auto ringRow = [&ring, rowBytes, ringRows](unsigned row) {
        return ring.data() + std::size_t(row % ringRows) * rowBytes;
    };

    ThumbnailSums thumbnail(width, height);
    auto newStrip = [&] {
        RenderedImage strip;
        strip.width = width;
        strip.height = std::min(height, layout.stripRows);
        strip.rgb.resize(strip.height * rowBytes);
        return strip;
    };
    RenderedImage strip = newStrip();

    const std::vector<Piece> pieces = piecesInOutputOrder(bands, cameraArea, flip);
    std::size_t piece = 0;
    unsigned renderedEnd = 0;
    for (unsigned band = 0; band < detail.bands();) {
        const DetailBandReach rows = detail.reach(band);
        if (renderedEnd < rows.readEnd && piece < pieces.size()) {
            bands.develop(pieces[piece].band, [&](const DevelopedRows &developed) {
                renderer.render(developed, ringRow);
            });
            renderedEnd = pieces[piece++].outEnd;
            continue;
        }
        const unsigned stripIndex = rows.first / layout.stripRows;
        const unsigned stripFirst = stripIndex * layout.stripRows;
        detail.finish(band++, rendered, [&strip, stripFirst, rowBytes](unsigned y) {
            return strip.rgb.data() + std::size_t(y - stripFirst) * rowBytes;
        });
        const unsigned stripEnd = std::min(height, stripFirst + layout.stripRows);
        if (rows.end != stripEnd)
            continue;
        thumbnail.addRows(stripFirst, stripEnd - stripFirst, strip.rgb.data(), rowBytes);
        if (stripIndex == 0) {
            jpeg.firstStrip = std::move(strip);
            strip = newStrip();
        } else {
            jpeg.strips[stripIndex] =
                encodeJpegStrip(strip, 0, stripEnd - stripFirst, layout, nullptr, nullptr);
        }
    }
    jpeg.thumbnail = thumbnail.jpeg();
}

Error writeBandedJpeg(int fd, BandedJpeg &jpeg, const std::vector<std::uint8_t> &iccProfile,
                      const std::vector<JpegSegment> &segments)
{
    if (jpeg.strips.empty() || jpeg.firstStrip.rgb.empty())
        return Error::Internal;
    jpeg.strips.front() = encodeJpegStrip(jpeg.firstStrip, 0, jpeg.firstStrip.height, jpeg.layout,
                                          &iccProfile, &segments);
    jpeg.firstStrip = RenderedImage();
    return writeJpegStrips(fd, jpeg.strips, jpeg.height);
}

} // namespace imaging
