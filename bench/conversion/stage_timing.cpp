// Times the stages of one conversion separately, to show where the time goes.
// Usage: velloran_stage_timing INPUT OUTPUT-FOLDER

#include "bayerdeveloper.h"
#include "iccprofile.h"
#include "jpegwriter.h"
#include "metadata.h"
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
        clock.lap("unpack (LibRaw, CR2 decoder)");
        auto table = std::make_unique<ToneTable>();
        buildToneTable(cameraToneCurve(), *table);
        clock.lap("tone table");
        BayerData bayer;
        if (decoder.bayerData(cameraColourMatrix(), bayer)) {
            picture = developBayer(bayer, *table);
            clock.lap("develop, crop, rotate, tone");
        }
        // LibRaw's own development of the same file, for comparison.
        if (decoder.develop(cameraColourMatrix()) != Error::Ok)
            return 1;
        clock.lap("LibRaw dcraw_process (PPG)");
        RenderedImage viaLibRaw = renderImage(decoder.image(), *table);
        clock.lap("crop, rotate, tone of that");
        if (picture.rgb.empty())
            picture = std::move(viaLibRaw);
        else {
            double squared = 0;
            for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
                const double d = double(picture.rgb[i]) - viaLibRaw.rgb[i];
                squared += d * d;
            }
            const double mse = squared / double(picture.rgb.size());
            double mean[3] = {0, 0, 0};
            long large = 0;
            for (std::size_t i = 0; i < picture.rgb.size(); ++i) {
                mean[i % 3] += double(picture.rgb[i]) - viaLibRaw.rgb[i];
                large += std::abs(int(picture.rgb[i]) - int(viaLibRaw.rgb[i])) > 8;
            }
            if (std::getenv("VELLORAN_DIFF")) {
                std::FILE *f = std::fopen(std::getenv("VELLORAN_DIFF"), "wb");
                std::fprintf(f, "P5 %u %u 255\n", picture.width, picture.height);
                for (std::size_t i = 0; i < picture.rgb.size(); i += 3) {
                    int d = 0;
                    for (int c = 0; c < 3; ++c)
                        d = std::max(d, std::abs(int(picture.rgb[i + c]) - int(viaLibRaw.rgb[i + c])));
                    std::fputc(std::min(255, d * 16), f);
                }
                std::fclose(f);
            }
            std::printf("  mean differences %.2f %.2f %.2f, %ld values off by more than 8\n",
                        mean[0] * 3 / picture.rgb.size(), mean[1] * 3 / picture.rgb.size(),
                        mean[2] * 3 / picture.rgb.size(), large);
            std::printf("  fast path against LibRaw's: PSNR %.1f dB\n",
                        mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99.0);
            clock.lap("comparison");
        }
        lens = decoder.lensName();
    }
    clock.lap("free LibRaw memory");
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
