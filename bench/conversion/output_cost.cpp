// SPDX-License-Identifier: GPL-3.0-or-later
// What the output's metadata, thumbnail and TIFF forms cost, in the pipeline without a
// worker: reading and preparing the metadata, the EXIF thumbnail, the JPEG segments and
// the rewrite of a TIFF by Exiv2, and whole conversions to the window's 8-bit TIFF and
// to 16-bit TIFF with each compression (time and file size). Medians of RUNS runs.
// Usage: velloran_output_cost RAW OUTPUT-FOLDER [RUNS]; run it pinned, e.g. taskset -c 0,1.

#include "metadata.h"
#include "rawdecoder.h"
#include "rawpipeline.h"
#include "thumbnail.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Times each run separately and returns the element at index size/2 of the sorted times: the third
// of five, or the upper of the two middle ones for an even count. The caller must pass at least 1,
// because with no runs there is no element to return; main clamps its argument for this.
double medianMs(int runs, const std::function<void()> &work)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A failed stat gives -1 instead of stopping the benchmark, so that number in the printed table
// means there was no file to measure.
long long fileSize(const std::string &path)
{
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_size) : -1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s RAW OUTPUT-FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    using namespace imaging;
    const std::string input = argv[1];
    const std::string folder = argv[2];
    // Text that is not a number becomes 0 in atoi and is raised to 1 here, which keeps medianMs
    // from indexing an empty list.
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    // The parts, on one developed picture.
    pipeline::DevelopedPicture picture;
    // This decoder opens the input by its path, apart from the descriptor given to developRawFile.
    // It stays open because the metadata timing below takes the file's bytes from it.
    RawDecoder decoder;
    const int in = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0 || pipeline::developRawFile(in, picture) != Error::Ok
        || decoder.open(input) != Error::Ok) {
        std::fprintf(stderr, "%s: cannot develop\n", input.c_str());
        return 1;
    }
    ::close(in);
    const ShotDetails shot = decoder.shotDetails();
    const std::string lens = decoder.lensName();
    std::printf("%s, %u x %u, %d runs, medians\n\n", input.c_str(), picture.pixels.width,
                picture.pixels.height, runs);

    // The metadata object is built inside the timed work, so each run starts from an empty one and
    // its construction and destruction count too.
    const double readMs = medianMs(runs, [&] {
        CameraMetadata metadata;
        metadata.read(decoder.fileBytes());
        metadata.describeOutput(picture.pixels.width, picture.pixels.height, lens);
        metadata.addShotDetails(shot);
    });
    std::vector<std::uint8_t> thumbnail;
    const double thumbnailMs = medianMs(runs, [&] { thumbnail = makeThumbnail(picture.pixels); });
    // The thumbnail left by the last timed run goes into the metadata before the segments are
    // timed, so that their time and size are measured with it set.
    picture.metadata.setThumbnail(thumbnail);
    std::size_t segmentBytes = 0;
    const double segmentsMs = medianMs(runs, [&] {
        // Reset in each run, otherwise the printed size would be the sum over the runs instead of
        // that of one set of segments.
        segmentBytes = 0;
        for (const JpegSegment &segment : picture.metadata.jpegSegments())
            segmentBytes += segment.payload.size();
    });
    std::printf("metadata: read, cross-checked, described  %7.2f ms\n", readMs);
    std::printf("EXIF thumbnail (%zu bytes)              %7.2f ms\n", thumbnail.size(), thumbnailMs);
    std::printf("JPEG segments (%zu bytes)              %7.2f ms\n", segmentBytes, segmentsMs);
    // This is the sum of three medians, not the median of whole passes.
    std::printf("metadata and thumbnail together          %7.2f ms (goal: under 10 ms)\n\n",
                readMs + thumbnailMs + segmentsMs);

    // Whole conversions, developed afresh each time.
    struct Form {
        const char *name;
        SaveSettings settings;
    };
    // The order matters: the first row is the base of the printed ratios, and the stage listing
    // further down picks rows 0 and 3 by index. The 8-bit rows carry 0 as their second value, the
    // 16-bit ones 16.
    const Form forms[] = {
        {"8-bit TIFF, uncompressed (the window's)", {10, 0, 0}},
        {"16-bit TIFF, uncompressed", {10, 16, std::uint32_t(TiffCompression::None)}},
        {"16-bit TIFF, LZW", {10, 16, std::uint32_t(TiffCompression::Lzw)}},
        {"16-bit TIFF, deflate", {10, 16, std::uint32_t(TiffCompression::Deflate)}},
        {"16-bit TIFF, zstd", {10, 16, std::uint32_t(TiffCompression::Zstd)}},
        {"8-bit TIFF, deflate", {10, 0, std::uint32_t(TiffCompression::Deflate)}},
    };
    double plainMs = 0;
    for (const Form &form : forms) {
        const std::string output = folder + "/output_cost.tif";
        // The lambda overwrites this in each run, so the check after the timing sees the outcome
        // of the last run.
        Error result = Error::Ok;
        const double ms = medianMs(runs, [&] {
            result = pipeline::developAndSave(input, output, TargetType::Tiff, form.settings);
        });
        if (result != Error::Ok) {
            std::printf("%-40s failed: %s\n", form.name, errorText(result));
            continue;
        }
        // Zero means that no base has been set yet, so the first form that succeeds becomes 1.00x.
        // If that took 2000 ms, a later form at 3000 ms prints 1.50x.
        if (plainMs == 0)
            plainMs = ms;
        // The size has to be read before the next form runs, because the forms share one output
        // path.
        std::printf("%-40s %8.0f ms  %5.2fx  %10lld bytes\n", form.name, ms, ms / plainMs,
                    fileSize(output));
    }
    std::printf("(goal: 16-bit deflate at most 1.5x the 8-bit TIFF)\n");

    // Where the time of the two goal's conversions goes, once each.
    for (const Form &form : {forms[0], forms[3]}) {
        std::printf("\n%s, by stage:\n", form.name);
        // The observer charges the time since the previous call to the stage it is called with,
        // then restarts. As the clock starts before the two opens, the first stage includes them.
        auto last = Clock::now();
        const pipeline::StageObserver observer = [&last](const char *stage) {
            const auto now = Clock::now();
            std::printf("  %-28s %7.1f ms\n", stage,
                        std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        };
        const int raw = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((folder + "/output_cost.tif").c_str(),
                               O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pipeline::DevelopedPicture staged;
        // The picture is developed for the same target and settings it is then saved with. A
        // failure is not reported here; the stage list just ends early.
        if (raw >= 0 && out >= 0
            && pipeline::developRawFile(raw, staged, observer,
                                        pipeline::deepPicture(TargetType::Tiff, form.settings))
                == Error::Ok)
            pipeline::savePicture(staged, out, TargetType::Tiff, form.settings, observer);
        ::close(raw);
        ::close(out);
    }
    return 0;
}
