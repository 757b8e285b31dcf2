// SPDX-License-Identifier: GPL-3.0-or-later
#include "rendering.h"

#include "parallelfor.h"

#include <algorithm>

namespace imaging {

namespace {

template <typename Table, typename Pixels>
void renderInto(const DevelopedImage &image, const Table &table, const HueCorrection &hue,
                RenderedImage &result, Pixels &pixels)
{
    const bool corrected = !hue.isIdentity();
    const HueWeights weights = hueWeights(hue);
    const PixelArea &area = image.cameraArea;
    const bool swapAxes = image.flip & 4;
    result.width = swapAxes ? area.height : area.width;
    result.height = swapAxes ? area.width : area.height;
    pixels.resize(std::size_t(result.width) * result.height * 3);

    // Output pixel (row, column) comes from the camera area's (sourceRow, sourceColumn),
    // the way LibRaw orients its own output.
    auto renderRows = [&](unsigned firstRow, unsigned endRow) {
        const std::ptrdiff_t stride = image.width;
        for (unsigned row = firstRow; row < endRow; ++row) {
            long sourceRow = swapAxes ? 0 : row;
            long sourceColumn = swapAxes ? row : 0;
            std::ptrdiff_t rowStep = swapAxes ? stride : 1;   // per output column
            if (image.flip & 2) {
                if (swapAxes) {
                    sourceRow = area.height - 1;
                    rowStep = -stride;
                } else {
                    sourceRow = area.height - 1 - row;
                }
            }
            if (image.flip & 1) {
                if (swapAxes)
                    sourceColumn = area.width - 1 - row;
                else {
                    sourceColumn = area.width - 1;
                    rowStep = -1;
                }
            }
            const std::uint16_t(*source)[4] = image.pixels
                + (area.top + sourceRow) * stride + area.left + sourceColumn;
            auto *out = pixels.data() + std::size_t(row) * result.width * 3;
            if (!corrected) {
                for (unsigned column = 0; column < result.width; ++column, source += rowStep) {
                    out[0] = table[(*source)[0]];
                    out[1] = table[(*source)[1]];
                    out[2] = table[(*source)[2]];
                    out += 3;
                }
                continue;
            }
            // Corrected a run at a time, gathered first where the row runs across the source.
            constexpr unsigned run = correctionRun;
            std::uint16_t gathered[run][4], linear[3][run];
            for (unsigned column = 0; column < result.width; column += run) {
                const unsigned n = std::min(run, result.width - column);
                if (rowStep == 1) {
                    correctPixels(weights, source, n, linear[0], linear[1], linear[2]);
                    source += n;
                } else {
                    for (unsigned i = 0; i < n; ++i, source += rowStep)
                        std::copy(*source, *source + 4, gathered[i]);
                    correctPixels(weights, gathered, n, linear[0], linear[1], linear[2]);
                }
                for (unsigned i = 0; i < n; ++i) {
                    out[0] = table[linear[0][i]];
                    out[1] = table[linear[1][i]];
                    out[2] = table[linear[2][i]];
                    out += 3;
                }
            }
        }
    };

    onRows(result.height, renderRows);
}

} // namespace

RenderedImage renderImage(const DevelopedImage &image, const ToneTable &table, const HueCorrection &hue)
{
    RenderedImage result;
    renderInto(image, table, hue, result, result.rgb);
    return result;
}

RenderedImage renderImage(const DevelopedImage &image, const DeepToneTable &table,
                          const HueCorrection &hue)
{
    RenderedImage result;
    renderInto(image, table, hue, result, result.rgb16);
    return result;
}

} // namespace imaging
