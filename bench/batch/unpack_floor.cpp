// SPDX-License-Identifier: GPL-3.0-or-later
// Usage: velloran-unpack-floor [--jpeg QUALITY] RAW...
//
// The least CPU time that any conversion of these files needs: LibRaw's open and unpack
// of each file from memory, which every converter built on LibRaw pays, and with --jpeg
// also one libjpeg-turbo encode (4:4:4, accurate DCT, as our writer's) of a picture of the file's size, as every
// conversion to JPEG pays. The picture is made from the sensor data itself, each pixel
// taking its 2x2 cell's colours, so that the encoder sees a photograph's detail; making
// it is not counted. Prints one line per file and a last line
//     floor: FILES files, open+unpack SECONDS CPU s, JPEG SECONDS CPU s
// Run it with OMP_NUM_THREADS=1: LibRaw's OpenMP threads would otherwise be counted
// while they wait.

#include <libraw/libraw.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool readWholeFile(const char *path, std::vector<char> &bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return !file.bad();
}

// An 8-bit RGB picture of the visible area, each pixel the colours of its 2x2 Bayer cell
// scaled to the sensor's range; files without a Bayer pattern give none.
std::vector<unsigned char> cellColours(LibRaw &raw, int &width, int &height)
{
    const libraw_rawdata_t &data = raw.imgdata.rawdata;
    const libraw_image_sizes_t &sizes = raw.imgdata.sizes;
    width = sizes.width & ~1;
    height = sizes.height & ~1;
    std::vector<unsigned char> rgb;
    if (!data.raw_image || width < 2 || height < 2)
        return rgb;
    const unsigned maximum = std::max(1u, raw.imgdata.color.maximum);
    const unsigned black = std::min(raw.imgdata.color.black, maximum - 1);
    const unsigned range = maximum - black;
    const unsigned pitch = sizes.raw_pitch / 2;
    rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            unsigned sums[3] = {0, 0, 0};
            unsigned counts[3] = {0, 0, 0};
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const unsigned row = sizes.top_margin + unsigned(y + dy);
                    const unsigned column = sizes.left_margin + unsigned(x + dx);
                    const int colour = raw.COLOR(y + dy, x + dx);
                    const int channel = colour == 3 ? 1 : std::clamp(colour, 0, 2);
                    const unsigned value = data.raw_image[row * pitch + column];
                    sums[channel] += value > black ? value - black : 0;
                    ++counts[channel];
                }
            unsigned char cell[3];
            for (int c = 0; c < 3; ++c) {
                const unsigned mean = counts[c] ? sums[c] / counts[c] : 0;
                cell[c] = static_cast<unsigned char>(std::min(255u, mean * 255u / range));
            }
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx)
                    std::memcpy(&rgb[(static_cast<std::size_t>(y + dy) * unsigned(width)
                                      + unsigned(x + dx)) * 3],
                                cell, 3);
        }
    return rgb;
}

struct TurboJpegHandle {
    void operator()(void *handle) const { tjDestroy(handle); }
};

} // namespace

int main(int argc, char **argv)
{
    int quality = 0;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--jpeg") == 0) {
        quality = std::atoi(argv[2]);
        first = 3;
    }
    if (first >= argc || (first == 3 && (quality < 1 || quality > 100))) {
        std::fprintf(stderr, "usage: velloran-unpack-floor [--jpeg QUALITY] RAW...\n");
        return 2;
    }
    std::unique_ptr<void, TurboJpegHandle> encoder(tjInitCompress());
    if (!encoder) {
        std::fprintf(stderr, "velloran-unpack-floor: no JPEG encoder: %s\n", tjGetErrorStr());
        return 1;
    }

    double unpackTotal = 0;
    double jpegTotal = 0;
    int failed = 0;
    for (int i = first; i < argc; ++i) {
        std::vector<char> bytes;
        if (!readWholeFile(argv[i], bytes)) {
            std::fprintf(stderr, "%s: cannot read\n", argv[i]);
            ++failed;
            continue;
        }
        auto raw = std::make_unique<LibRaw>();
        const double start = processCpuSeconds();
        int code = raw->open_buffer(bytes.data(), bytes.size());
        if (code == LIBRAW_SUCCESS)
            code = raw->unpack();
        const double unpacked = processCpuSeconds();
        if (code != LIBRAW_SUCCESS) {
            std::fprintf(stderr, "%s: %s\n", argv[i], libraw_strerror(code));
            ++failed;
            continue;
        }
        unpackTotal += unpacked - start;
        double encodeSeconds = 0;
        if (quality > 0) {
            int width = 0, height = 0;
            const std::vector<unsigned char> rgb = cellColours(*raw, width, height);
            raw.reset();   // the encoder works while LibRaw's memory is already given back
            if (!rgb.empty()) {
                unsigned char *jpeg = nullptr;
                unsigned long jpegSize = 0;
                const double encodeStart = processCpuSeconds();
                const int encoded = tjCompress2(encoder.get(), rgb.data(), width, 0, height,
                                                TJPF_RGB, &jpeg, &jpegSize, TJSAMP_444, quality, 0);
                encodeSeconds = processCpuSeconds() - encodeStart;
                tjFree(jpeg);
                if (encoded != 0) {
                    std::fprintf(stderr, "%s: JPEG: %s\n", argv[i], tjGetErrorStr());
                    ++failed;
                    continue;
                }
            }
            jpegTotal += encodeSeconds;
        }
        std::printf("%s: open+unpack %.3f CPU s, JPEG %.3f CPU s\n", argv[i], unpacked - start,
                    encodeSeconds);
    }
    std::printf("floor: %d files, open+unpack %.3f CPU s, JPEG %.3f CPU s\n", argc - first - failed,
                unpackTotal, jpegTotal);
    return failed ? 1 : 0;
}
