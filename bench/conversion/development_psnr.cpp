// SPDX-License-Identifier: GPL-3.0-or-later
// Develops each RAW file with LibRaw's dcraw_process and with the library's own
// banded development, with the same settings, and prints how far apart they are:
// PSNR of the 16-bit linear developments and of the 8-bit renderings made from them,
// and the time of each development (unpacking not counted).
// Usage: velloran_development_psnr RAW...

#include "rawdecoder.h"
#include "rendering.h"
#include "tonecurve.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

// squaredError is the sum over all values, not their mean; count turns it into one. With peak 255,
// a sum of 100 over 100 values is a mean of 1 and gives about 48.1 dB.
double psnr(double squaredError, double count, double peak)
{
    // Identical pictures would otherwise divide by zero.
    if (squaredError == 0)
        return std::numeric_limits<double>::infinity();
    return 10 * std::log10(peak * peak * count / squaredError);
}

// One development's results, kept after its decoder is gone. linear holds width * height * 3
// values, three per pixel in row.
struct Developed {
    imaging::RenderedImage picture;
    std::unique_ptr<std::uint16_t[]> linear;
    unsigned width = 0, height = 0;
    double milliseconds = 0;
    double cpuMilliseconds = 0;   // of all threads
};

// Counts the CPU time of the whole process, so with several threads at work it can exceed the
// elapsed time.
double processCpuMilliseconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Each call opens and unpacks the file anew, so neither developer starts from the other's data. On
// false, result may not be filled and must not be compared.
bool develop(const char *path, imaging::RawDecoder::Developer developer,
             const imaging::ToneTable &table, Developed &result)
{
    imaging::RawDecoder decoder;
    if (decoder.open(path) != imaging::Error::Ok || decoder.unpack() != imaging::Error::Ok)
        return false;
    // Both clocks start after unpacking and are read before the copy and the rendering, so they
    // cover the development alone.
    const auto start = Clock::now();
    const double cpuStart = processCpuMilliseconds();
    if (decoder.develop(imaging::identityColourMatrix(), imaging::WhiteBalance(), developer)
        != imaging::Error::Ok)
        return false;
    result.milliseconds =
        std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    result.cpuMilliseconds = processCpuMilliseconds() - cpuStart;
    const imaging::DevelopedImage image = decoder.image();
    result.width = image.width;
    result.height = image.height;
    // The cast comes first so that the product is computed in size_t rather than in a narrower
    // type.
    const std::size_t count = std::size_t(image.width) * image.height * 3;
    result.linear.reset(new std::uint16_t[count]);
    // Flattens pixels into single values: i = 7 reads pixel 2, channel 1.
    for (std::size_t i = 0; i < count; ++i)
        result.linear[i] = image.pixels[i / 3][i % 3];
    result.picture = imaging::renderImage(image, table);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s RAW...\n", argv[0]);
        return 2;
    }
    auto table = std::make_unique<imaging::ToneTable>();
    // One table serves both renderings, so the 8-bit difference comes from the developments alone.
    imaging::buildToneTable(imaging::standardToneCurve(), *table);
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        Developed libraw, ours;
        // Differing dimensions count as a failure too, since the loops below pair the values by
        // position.
        if (!develop(argv[i], imaging::RawDecoder::Developer::LibRaw, *table, libraw)
            || !develop(argv[i], imaging::RawDecoder::Developer::Fastest, *table, ours)
            || libraw.width != ours.width || libraw.height != ours.height) {
            std::printf("%s: could not develop it both ways\n", argv[i]);
            // A failed file does not stop the rest, but the exit status stays 1.
            status = 1;
            continue;
        }
        const std::size_t values = std::size_t(ours.width) * ours.height * 3;
        double linearError = 0, renderedError = 0;
        for (std::size_t v = 0; v < values; ++v) {
            // Worked out in double because a squared 16-bit difference can reach 4294836225, too
            // large for a 32-bit int.
            const double d = double(ours.linear[v]) - libraw.linear[v];
            linearError += d * d;
        }
        for (std::size_t v = 0; v < ours.picture.rgb.size(); ++v) {
            const double d = double(ours.picture.rgb[v]) - libraw.picture.rgb[v];
            renderedError += d * d;
        }
        std::printf("%s: %u x %u\n  PSNR ours / LibRaw: %.1f dB linear 16-bit, %.1f dB rendered"
                    " 8-bit\n  development: LibRaw %.0f ms (CPU %.0f ms),"
                    " ours %.0f ms (CPU %.0f ms)\n",
                    argv[i], ours.width, ours.height, psnr(linearError, double(values), 65535),
                    psnr(renderedError, double(ours.picture.rgb.size()), 255),
                    libraw.milliseconds, libraw.cpuMilliseconds, ours.milliseconds,
                    ours.cpuMilliseconds);
    }
    return status;
}
