// SPDX-License-Identifier: GPL-3.0-or-later
// What the colour error of our rendering consists of on the blocks where the camera's
// JPEG has a channel near clipping (as velloran_rendering_figures counts them): for each
// such block the camera's and our L*, C* and hue, and how much of it the sensor or the
// preview clipped, then the means split by what was clipped.
// The other colourful blocks' errors follow, by the camera's hue.
// Usage: velloran_near_clipped_blocks RAW

#include "imagecompare.h"

#include "detail.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace {

// Means of the blocks' errors, and the dE00 each of lightness, chroma and hue would
// leave alone (the others taken as the camera's).
struct Sums {
    // All fields are running totals until print() divides them by count. dl, dc and dh are signed,
    // ours minus the camera's, so opposite errors cancel: hue differences of +10 and -10 degrees
    // give a mean dh of 0, while absDh keeps them as a mean of 10.
    double count = 0, deltaE = 0, dl = 0, dc = 0, dh = 0, absDh = 0, byL = 0, byC = 0, byH = 0;
    // hueDifference must arrive already wrapped to -180..180 degrees, as main() passes it. A plain
    // us.h - camera.h would put hues 359 and 1 at 358 degrees apart.
    void add(double e, const rendering::Lch &camera, const rendering::Lch &us, double hueDifference)
    {
        count += 1;
        deltaE += e;
        dl += us.l - camera.l;
        dc += us.c - camera.c;
        dh += hueDifference;
        absDh += std::abs(hueDifference);
        // Each of these calls takes one component from us and the other two from the camera.
        // CIEDE2000 is not additive, so the three results need not add up to e; they show which
        // component weighs most.
        byL += rendering::deltaE2000({us.l, camera.c, camera.h}, camera);
        byC += rendering::deltaE2000({camera.l, us.c, camera.h}, camera);
        byH += rendering::deltaE2000({camera.l, camera.c, us.h}, camera);
    }
    void print(const char *name) const
    {
        // A group without blocks prints no line, which also keeps the means below from becoming
        // 0/0.
        if (count == 0)
            return;
        std::printf("  %-36s %4.0f blocks: dE00 %5.2f (L* alone %4.2f, C* %4.2f, hue %4.2f); dL* %+5.2f  "
                    "dC* %+5.2f  dh %+5.1f (|dh| %4.1f) deg\n",
                    name, count, deltaE / count, byL / count, byC / count, byH / count, dl / count,
                    dc / count, dh / count, absDh / count);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW\n", argv[0]);
        return 2;
    }
    rendering::CameraReference reference;
    if (!rendering::loadCameraReference(argv[1], reference)) {
        std::fprintf(stderr, "%s: no embedded preview or not developable\n", argv[1]);
        return 1;
    }
    imaging::RawDecoder decoder;
    if (decoder.open(argv[1]) != imaging::Error::Ok || decoder.unpack() != imaging::Error::Ok)
        return 1;
    // One fit feeds all later steps: its curve the tone table, its matrix and balance the
    // development, its hue correction the rendering. They belong together, so a change must not
    // mix parts of two fits.
    const imaging::RenderingFit fit = imaging::chooseRendering(decoder);
    imaging::CameraCells cells;
    decoder.cameraCells(4, cells);
    auto table = std::make_unique<imaging::ToneTable>();
    imaging::buildToneTable(fit.curve, *table);
    if (decoder.develop(fit.matrix, imaging::developmentBalance(fit)) != imaging::Error::Ok)
        return 1;
    const imaging::DevelopedImage developed = decoder.image();
    imaging::RenderedImage picture = imaging::renderImage(developed, *table, fit.hue);
    imaging::enhanceDetail(picture);
    rendering::RgbImage ours;
    ours.width = picture.width;
    ours.height = picture.height;
    ours.rgb.assign(picture.rgb.begin(), picture.rgb.end());

    const std::vector<rendering::BlockPair> blocks = rendering::comparedBlocks(reference, ours);
    const rendering::RgbImage &preview = reference.preview;
    // Block positions are at comparedBlocks()'s default width of 800, so this factor has to follow
    // if another width is passed there. For a preview 1600 pixels wide it is 2, and the block at x
    // = 32 covers preview columns 64 to 95. Rows use the same factor.
    const double toPreview = double(preview.width) / 800;
    std::printf("%s: fit %s, %zu blocks%s\n", argv[1], imaging::fitOutcomeText(fit.outcome),
                blocks.size(), developed.flip ? " (turned picture: sensor shares not mapped)" : "");
    std::printf("  %4s %4s | %-15s %5s %5s %5s | %-15s %5s %5s %5s | %5s %6s %6s %5s | %5s %5s %5s\n", "x",
                "y", "camera RGB", "L*", "C*", "h", "ours RGB", "L*", "C*", "h", "dE00", "dC*", "dh",
                "dL*", "prvw", "sens", "dev");
    Sums all, sensorClipped, previewClipped, neither;
    Sums byHue[12];   // of the camera's colour, 30 degrees each, where its C* is over 15
    for (const rendering::BlockPair &block : blocks) {
        const rendering::Lch camera = rendering::lchOf(block.camera), us = rendering::lchOf(block.ours);
        // Hue is an angle, so the difference goes the short way round: camera 350 and ours 10 give
        // -340, which becomes +20.
        double dh = us.h - camera.h;
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
        // The share of the block's preview pixels with a channel at 250 or more, of its
        // sensor cells clipped, and of its developed pixels with a channel at white.
        const unsigned u0 = unsigned(block.x * toPreview), u1 = unsigned((block.x + 16) * toPreview);
        const unsigned v0 = unsigned(block.y * toPreview), v1 = unsigned((block.y + 16) * toPreview);
        double previewShare = 0, sensorShare = 0, developedShare = 0, n = 0, cellCount = 0, pixelCount = 0;
        for (unsigned v = v0; v < v1 && v < preview.height; ++v)
            for (unsigned u = u0; u < u1 && u < preview.width; ++u) {
                const std::uint8_t *p = &preview.rgb[(std::size_t(v) * preview.width + u) * 3];
                // The comparison adds 0 or 1, so this is a count of pixels until it is divided by
                // n below.
                previewShare += std::max({p[0], p[1], p[2]}) >= 250;
                n += 1;
                // The mapping below does not account for a turn, so a turned picture gets only its
                // preview share. The other two shares stay 0, and none of its blocks can land in
                // sensorClipped.
                if (developed.flip)
                    continue;
                // The fit's offset and scale turn a preview pixel into a square of developed
                // pixels. With previewLeft 16 and previewScale 2.5, u = 10 starts at 41 and visits
                // columns 41, 42 and 43; u = 11 starts at 43.5 and visits 43, 44 and 45. A column
                // may thus count twice, and the shares are of visits, not of distinct pixels.
                const double dx = fit.previewLeft + fit.previewScale * u, dy = fit.previewTop + fit.previewScale * v;
                for (double sy = 0; sy < fit.previewScale; sy += 1)
                    for (double sx = 0; sx < fit.previewScale; sx += 1) {
                        const long x = long(dx + sx), y = long(dy + sy);
                        // Positions off the developed image are not counted in pixelCount either,
                        // so a block at the border gets the share of the pixels that exist.
                        if (x < 0 || y < 0 || x >= long(developed.width) || y >= long(developed.height))
                            continue;
                        const std::uint16_t *d = developed.pixels[std::size_t(y) * developed.width + x];
                        developedShare += std::max({d[0], d[1], d[2]}) >= 65535;
                        pixelCount += 1;
                        const long cx = x / long(cells.cellSize), cy = y / long(cells.cellSize);
                        if (cells.cellSize && cx < long(cells.width) && cy < long(cells.height)) {
                            // A cell adds its entry once for each visit to a developed pixel
                            // inside it, so cells weigh by how much of the block they cover.
                            sensorShare += cells.clipped[std::size_t(cy) * cells.width + cx];
                            cellCount += 1;
                        }
                    }
            }
        // The floor of 1 turns an empty count into a share of 0 instead of 0/0.
        previewShare /= std::max(1.0, n);
        sensorShare /= std::max(1.0, cellCount);
        developedShare /= std::max(1.0, pixelCount);
        // Near-grey blocks are kept out because their hue angle swings widely on tiny colour
        // changes. Each bin spans 30 degrees, so hue 95 goes to bin 3; the modulo brings exactly
        // 360 back to bin 0.
        if (!block.nearClipped && camera.c > 15)
            byHue[int(camera.h / 30) % 12].add(block.deltaE, camera, us, dh);
        if (!block.nearClipped)
            continue;
        std::printf("  %4u %4u | %4.0f %4.0f %4.0f  %5.1f %5.1f %5.1f | %4.0f %4.0f %4.0f  %5.1f %5.1f %5.1f | "
                    "%5.2f %+6.1f %+6.1f %+5.1f | %4.0f%% %4.0f%% %4.0f%%\n",
                    block.x, block.y, block.camera[0], block.camera[1], block.camera[2], camera.l, camera.c,
                    camera.h, block.ours[0], block.ours[1], block.ours[2], us.l, us.c, us.h, block.deltaE,
                    us.c - camera.c, dh, us.l - camera.l, 100 * previewShare, 100 * sensorShare,
                    100 * developedShare);
        all.add(block.deltaE, camera, us, dh);
        // The sensor is tested first, so each listed block joins exactly one of the three groups
        // and their counts add up to all's. A block with 8% of its cells and 30% of its preview
        // pixels clipped counts as sensor clipped only.
        if (sensorShare > 0.05)
            sensorClipped.add(block.deltaE, camera, us, dh);
        else if (previewShare > 0.05)
            previewClipped.add(block.deltaE, camera, us, dh);
        else
            neither.add(block.deltaE, camera, us, dh);
    }
    all.print("all listed");
    sensorClipped.print("sensor clipped (over 5% of cells)");
    previewClipped.print("only the preview clipped (over 5%)");
    neither.print("neither");
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "other blocks of hue %d..%d, C* > 15", 30 * i, 30 * i + 30);
        byHue[i].print(name);
    }
    return 0;
}
