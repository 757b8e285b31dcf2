// SPDX-License-Identifier: GPL-3.0-or-later
// Times what the camera-matched rendering adds to a conversion, each step repeated on
// one decoded file: reading the preview, the sensor's cells, the fit, the render
// (crop, rotate, tone) without a hue correction and with one (the fitted one, or where
// the fit chose none a made-up one, so that its cost shows on every file), and the detail
// pass. Prints the median and the spread of each, and a checksum of the detail pass's
// output so that two builds can be compared for the same bytes.
// Usage: velloran_rendering_cost RAW [RUNS]   (run under taskset -c 0,1 for two cores)

#include "detail.h"
#include "previewfit.h"
#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Timing {
    const char *name;
    std::vector<double> ms;
    std::vector<double> cpuMs;   // all threads together, less moved by a busy machine
};

double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double timed(Timing &timing, const std::function<void()> &work)
{
    const auto start = Clock::now();
    const double cpuStart = cpuMs();
    work();
    timing.cpuMs.push_back(cpuMs() - cpuStart);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    timing.ms.push_back(ms);
    return ms;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void print(Timing &timing)
{
    std::sort(timing.ms.begin(), timing.ms.end());
    std::printf("  %-24s median %7.2f ms   min %7.2f   max %7.2f   cpu median %7.2f ms\n",
                timing.name, timing.ms[timing.ms.size() / 2], timing.ms.front(), timing.ms.back(),
                median(timing.cpuMs));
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
    Timing preview{"preview read, decode", {}, {}}, cells{"sensor cells", {}, {}},
        fit{"fit", {}, {}}, plainRender{"render", {}, {}}, hueRender{"render, hue corrected", {}, {}},
        detail{"detail", {}, {}};
    RenderingFit rendering;
    // LibRaw hands out the embedded JPEG once: it is read once, decoded every run.
    std::vector<std::uint8_t> jpeg;
    Timing read{"", {}, {}};
    const double readMs = timed(read, [&] { decoder.embeddedPreview(jpeg); });
    const double readCpuMs = read.cpuMs.front();
    for (int run = 0; run < runs; ++run) {
        PreviewImage image;
        CameraCells cameraCells;
        timed(preview, [&] { decodePreview(jpeg, 320, image); });
        preview.ms.back() += readMs;
        preview.cpuMs.back() += readCpuMs;
        timed(cells, [&] { decoder.cameraCells(4, cameraCells); });
        timed(fit, [&] { rendering = fitRendering(cameraCells, colour, image); });
    }
    auto table = std::make_unique<ToneTable>();
    buildToneTable(rendering.curve, *table);
    if (decoder.develop(rendering.matrix, developmentBalance(rendering)) != Error::Ok) {
        std::fprintf(stderr, "%s: cannot be developed.\n", argv[1]);
        return 1;
    }
    const RenderedImage rendered = renderImage(decoder.image(), *table);
    HueCorrection hue = rendering.hue;
    if (hue.isIdentity()) {
        hue.weights[0] = {0.02, -0.01, -0.01, 0.02, -0.03, 0.01, 0.02};
        hue.weights[2] = {-0.01, 0.02, -0.01, -0.01, 0.03, 0.02, -0.02};
    }
    for (int run = 0; run < runs; ++run) {
        timed(plainRender, [&] { renderImage(decoder.image(), *table); });
        timed(hueRender, [&] { renderImage(decoder.image(), *table, hue); });
    }
    std::uint64_t checksum = 0;
    for (int run = 0; run < runs; ++run) {
        RenderedImage picture = rendered;
        timed(detail, [&] { enhanceDetail(picture); });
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
    double total = 0, totalCpu = 0;
    for (Timing *timing : {&preview, &cells, &fit, &detail}) {
        print(*timing);
        total += median(timing->ms);
        totalCpu += median(timing->cpuMs);
    }
    std::printf("  %-24s median %7.2f ms   cpu median %7.2f ms\n", "sum of the medians", total,
                totalCpu);
    print(plainRender);
    print(hueRender);
    std::printf("  detail output checksum  %016llx\n", static_cast<unsigned long long>(checksum));
    return 0;
}
