// SPDX-License-Identifier: GPL-3.0-or-later
// Times the stages of one conversion separately, to show where the time goes.
// Usage: velloran_stage_timing INPUT OUTPUT-FOLDER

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

#include <fcntl.h>
#include <unistd.h>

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
    CameraMetadata metadata;
    {
        RawDecoder decoder;
        if (decoder.open(input) != Error::Ok)
            return 1;
        clock.lap("open and identify");
        if (decoder.unpack() != Error::Ok)
            return 1;
        clock.lap("unpack (LibRaw)");
        auto table = std::make_unique<ToneTable>();
        buildToneTable(cameraToneCurve(), *table);
        clock.lap("tone table");
        if (decoder.develop(cameraColourMatrix()) != Error::Ok)
            return 1;
        clock.lap("develop (LibRaw, PPG)");
        picture = renderImage(decoder.image(), *table);
        clock.lap("crop, rotate, tone");
        lens = decoder.lensName();
        metadata.read(decoder.fileBytes());
        clock.lap("EXIF read");
    }
    clock.lap("free LibRaw memory");
    metadata.describeOutput(picture.width, picture.height, lens);
    const auto icc = srgbIccProfile();
    const auto exif = metadata.jpegExifSegment();
    clock.lap("EXIF and ICC");
    const int jpeg = open((folder + "/stages.jpg").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int tiff = open((folder + "/stages.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (jpeg < 0 || tiff < 0 || writeJpeg(jpeg, picture, 10, icc, exif) != Error::Ok)
        return 1;
    clock.lap("JPEG quality 10");
    if (writeTiff(tiff, picture, icc) != Error::Ok)
        return 1;
    clock.lap("TIFF pixels");
    if (metadata.writeIntoTiff(tiff) != Error::Ok)
        return 1;
    close(jpeg);
    close(tiff);
    clock.lap("TIFF EXIF (Exiv2 rewrite)");
    return 0;
}
