// SPDX-License-Identifier: GPL-3.0-or-later
// Times what the camera-matched rendering adds to a conversion, each step repeated on
// one decoded file: reading the preview, the sensor's cells, the fit, and the detail
// pass. Prints the median and the spread of each, and a checksum of the detail pass's
// output so that two builds can be compared for the same bytes.
// Usage: velloran_rendering_cost RAW [RUNS]   (run under taskset -c 0,1 for two cores)

#include "detail.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "tonecurve.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    const char *name;
    std::vector<double> ms;
};

double timed(const std::function<void()> &work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(Timing &timing)
{
    std::sort(timing.ms.begin(), timing.ms.end());
    std::printf("  %-24s median %7.2f ms   min %7.2f   max %7.2f\n", timing.name,
                timing.ms[timing.ms.size() / 2], timing.ms.front(), timing.ms.back());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW [RUNS]\n", argv[0]);
        return 2;
    }
    using namespace imaging;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    RawDecoder decoder;
    if (decoder.open(argv[1]) != Error::Ok || decoder.unpack() != Error::Ok) {
        std::fprintf(stderr, "%s: cannot be read.\n", argv[1]);
        return 1;
    }
    const CameraColour colour = decoder.cameraColour();
    Timing preview{"preview read, decode", {}}, cells{"sensor cells", {}}, fit{"fit", {}},
        detail{"detail", {}};
    RenderingFit rendering;
    // LibRaw hands out the embedded JPEG once: it is read once, decoded every run.
    std::vector<std::uint8_t> jpeg;
    const double readMs = timed([&] { decoder.embeddedPreview(jpeg); });
    for (int run = 0; run < runs; ++run) {
        PreviewImage image;
        CameraCells cameraCells;
        preview.ms.push_back(timed([&] { decodePreview(jpeg, 320, image); }) + readMs);
        cells.ms.push_back(timed([&] { decoder.cameraCells(4, cameraCells); }));
        fit.ms.push_back(timed([&] { rendering = fitRendering(cameraCells, colour, image); }));
    }
    auto table = std::make_unique<ToneTable>();
    buildToneTable(rendering.curve, *table);
    if (decoder.develop(rendering.matrix, developmentBalance(rendering)) != Error::Ok) {
        std::fprintf(stderr, "%s: cannot be developed.\n", argv[1]);
        return 1;
    }
    const RenderedImage rendered = renderImage(decoder.image(), *table);
    std::uint64_t checksum = 0;
    for (int run = 0; run < runs; ++run) {
        RenderedImage picture = rendered;
        detail.ms.push_back(timed([&] { enhanceDetail(picture); }));
        std::uint64_t hash = 1469598103934665603ull;
        for (const std::uint8_t byte : picture.rgb)
            hash = (hash ^ byte) * 1099511628211ull;
        if (run > 0 && hash != checksum)
            std::printf("  detail output differs between runs\n");
        checksum = hash;
    }
    std::printf("%s (%u x %u), %s, %d runs\n", argv[1], rendered.width, rendered.height,
                fitOutcomeText(rendering.outcome), runs);
    std::printf("  fit: preview at %.3f, %.3f, scale %.5f (r %.6f), gain %.5f, curve mid %.6f\n",
                rendering.previewLeft, rendering.previewTop, rendering.previewScale,
                rendering.registration, rendering.exposureGain,
                rendering.curve[rendering.curve.size() / 2]);
    for (Timing *timing : {&preview, &cells, &fit, &detail})
        print(*timing);
    std::printf("  detail output checksum  %016llx\n", static_cast<unsigned long long>(checksum));
    return 0;
}
