// SPDX-License-Identifier: GPL-3.0-or-later
// Times the stages of one conversion separately, to show where the time goes.
// Usage: velloran_stage_timing INPUT OUTPUT-FOLDER

#include "detail.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tiffwriter.h"
#include "tonecurve.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

class StageClock
{
public:
    void lap(const char *stage)
    {
        const auto now = Clock::now();
        std::printf("  %-28s %7.1f ms\n", stage,
                    std::chrono::duration<double, std::milli>(now - m_last).count());
        m_last = now;
    }

private:
    Clock::time_point m_last = Clock::now();
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    using namespace imaging;
    const std::string input = argv[1];
    const std::string folder = argv[2];
    StageClock clock;
    RenderedImage picture;
    std::string lens;
    {
        RawDecoder decoder;
        if (decoder.open(input) != Error::Ok)
            return 1;
        clock.lap("open and identify");
        if (decoder.unpack() != Error::Ok)
            return 1;
        clock.lap("unpack (LibRaw)");
        std::vector<std::uint8_t> jpeg;
        PreviewImage preview;
        CameraCells cells;
        if (decoder.embeddedPreview(jpeg) == Error::Ok)
            decodePreview(jpeg, 320, preview);
        clock.lap("read the camera's preview");
        decoder.cameraCells(4, cells);
        clock.lap("sensor cells");
        const RenderingFit fit = fitRendering(cells, decoder.cameraColour(), preview);
        clock.lap("fit to the preview");
        std::printf("    (%s)\n", fitOutcomeText(fit.outcome));
        auto table = std::make_unique<ToneTable>();
        buildToneTable(fit.curve, *table);
        clock.lap("tone table");
        if (decoder.develop(fit.matrix, fit.whiteBalanceKnown ? &fit.whiteBalance : nullptr)
            != Error::Ok)
            return 1;
        clock.lap("develop (LibRaw, PPG)");
        picture = renderImage(decoder.image(), *table);
        clock.lap("crop, rotate, tone");
        lens = decoder.lensName();
    }
    clock.lap("free LibRaw memory");
    enhanceDetail(picture);
    clock.lap("chroma noise, sharpening");
    CameraMetadata metadata;
    metadata.read(input);
    metadata.describeOutput(picture.width, picture.height, lens);
    const auto icc = srgbIccProfile();
    const auto exif = metadata.jpegExifSegment();
    clock.lap("EXIF and ICC");
    if (writeJpeg(folder + "/stages.jpg", picture, 10, icc, exif) != Error::Ok)
        return 1;
    clock.lap("JPEG quality 10");
    if (writeTiff(folder + "/stages.tif", picture, icc) != Error::Ok)
        return 1;
    clock.lap("TIFF pixels");
    if (metadata.writeIntoTiff(folder + "/stages.tif") != Error::Ok)
        return 1;
    clock.lap("TIFF EXIF (Exiv2 rewrite)");
    return 0;
}
