// SPDX-License-Identifier: GPL-3.0-or-later
#include "jpegwriter.h"

#include "failurecause.h"
#include "jpegerrors.h"
#include "parallelfor.h"
#include "systemerrors.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

namespace imaging {

namespace {

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

static_assert(sizeof(JpegStrip::message) >= JMSG_LENGTH_MAX, "room for libjpeg's message");

// What one call of the encoder is to make: rows [firstRow, endRow) of the picture,
// with the header markers or without.
struct EncoderJob {
    const RenderedImage *picture = nullptr;
    unsigned firstRow = 0;
    unsigned endRow = 0;
    int quality = 0;
    bool fullChroma = false;
    unsigned restartInterval = 0;   // in MCUs, 0 for none
    const std::vector<std::uint8_t> *iccProfile = nullptr;
    const std::vector<JpegSegment> *segments = nullptr;
};

// Everything that libjpeg may leave by longjmp, kept free of C++ objects with
// destructors. Answers false when libjpeg gave up. Either way the caller frees *bytes.
// libjpeg's text of its error goes to message (JMSG_LENGTH_MAX bytes).
bool compress(const EncoderJob &job, std::FILE *file, unsigned char **bytes,
              unsigned long *size, char *message)
{
    jpeg_compress_struct info;
    JpegErrors errors;
    info.err = jumpingJpegErrors(errors);
    if (setjmp(errors.jump)) {
        std::memcpy(message, errors.message, sizeof errors.message);
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    if (file)
        jpeg_stdio_dest(&info, file);
    else
        jpeg_mem_dest(&info, bytes, size);
    const RenderedImage &picture = *job.picture;
    info.image_width = picture.width;
    info.image_height = job.endRow - job.firstRow;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, job.quality, TRUE);
    if (job.fullChroma) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    info.restart_interval = job.restartInterval;
    info.write_JFIF_header = job.segments != nullptr;
    // The same 72 dots per inch as the EXIF record, not JFIF's bare aspect ratio.
    info.density_unit = 1;
    info.X_density = 72;
    info.Y_density = 72;
    jpeg_start_compress(&info, TRUE);
    if (job.segments)
        for (const JpegSegment &segment : *job.segments)
            jpeg_write_marker(&info, int(segment.marker), segment.payload.data(),
                              static_cast<unsigned>(segment.payload.size()));
    if (job.iccProfile && !job.iccProfile->empty())
        jpeg_write_icc_profile(&info, job.iccProfile->data(),
                               static_cast<unsigned>(job.iccProfile->size()));

    const std::size_t rowBytes = std::size_t(picture.width) * 3;
    JSAMPROW rows[16];
    while (info.next_scanline < info.image_height) {
        const unsigned count = std::min(16u, info.image_height - info.next_scanline);
        for (unsigned i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(
                picture.rgb.data() + (job.firstRow + info.next_scanline + i) * rowBytes);
        jpeg_write_scanlines(&info, rows, count);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// Finds the frame header and the start of the scan in what libjpeg wrote: a marker
// walk over our own encoder's output, which has one frame and one scan.
bool locateScan(JpegStrip &strip)
{
    const unsigned char *b = strip.bytes.get();
    const std::size_t size = strip.size;
    std::size_t at = 2;
    while (at + 4 <= size && b[0] == 0xFF && b[1] == 0xD8) {
        if (b[at] != 0xFF)
            return false;
        const unsigned marker = b[at + 1];
        const std::size_t length = (std::size_t(b[at + 2]) << 8) | b[at + 3];
        if (length < 2 || at + 2 + length > size)
            return false;
        if (marker == 0xC0 || marker == 0xC1)
            strip.frameHeight = at + 5;
        if (marker == 0xDA) {
            strip.scanStart = at + 2 + length;
            // The scan runs to the end-of-image marker that closes the file.
            return strip.scanStart + 2 <= size && b[size - 2] == 0xFF && b[size - 1] == 0xD9;
        }
        at += 2 + length;
    }
    return false;
}

// The first strip's header and scan, then each further strip's scan after the next
// restart marker, then the end of the image.
Error joinStrips(std::FILE *file, std::vector<JpegStrip> &encoded, unsigned height)
{
    for (const JpegStrip &strip : encoded)
        if (!strip.ok) {
            pipeline::noteCause("libjpeg", strip.message);
            return Error::Internal;
        }
    if (encoded.empty())
        return Error::Internal;
    JpegStrip &first = encoded.front();
    if (first.frameHeight == 0 || height > 65535)
        return Error::Internal;
    first.bytes.get()[first.frameHeight] = std::uint8_t(height >> 8);
    first.bytes.get()[first.frameHeight + 1] = std::uint8_t(height & 0xFF);

    if (std::fwrite(first.bytes.get(), 1, first.size - 2, file) != first.size - 2)
        return pipeline::outputFailure(errno);
    for (std::size_t s = 1; s < encoded.size(); ++s) {
        const JpegStrip &strip = encoded[s];
        const unsigned char restart[2] = {0xFF, std::uint8_t(0xD0 + (s - 1) % 8)};
        const std::size_t scanBytes = strip.size - 2 - strip.scanStart;
        if (std::fwrite(restart, 1, 2, file) != 2
            || std::fwrite(strip.bytes.get() + strip.scanStart, 1, scanBytes, file) != scanBytes)
            return pipeline::outputFailure(errno);
    }
    const unsigned char end[2] = {0xFF, 0xD9};
    if (std::fwrite(end, 1, 2, file) != 2)
        return pipeline::outputFailure(errno);
    return Error::Ok;
}

Error writeStrips(std::FILE *file, const RenderedImage &picture, const JpegStripLayout &layout,
                  const std::vector<std::uint8_t> &iccProfile,
                  const std::vector<JpegSegment> &segments)
{
    std::vector<JpegStrip> encoded(layout.strips);
    parallelFor(layout.strips, [&](unsigned s) {
        const unsigned first = s * layout.stripRows;
        const unsigned end = std::min(picture.height, first + layout.stripRows);
        encoded[s] = encodeJpegStrip(picture, first, end, layout, s == 0 ? &iccProfile : nullptr,
                                     s == 0 ? &segments : nullptr);
    });
    return joinStrips(file, encoded, picture.height);
}

// Runs write(file) on a stream of its own over fd, which stays open, and flushes it.
template <typename Write>
Error intoFile(int fd, const Write &write)
{
    errno = 0;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return pipeline::outputFailure(errno);
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(own, "wb"));
    if (!file) {
        ::close(own);
        return pipeline::outputFailure(errno);
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);
    if (const Error error = write(file.get()); error != Error::Ok)
        return error;
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return pipeline::outputFailure(errno);
    if (std::fclose(file.release()) != 0)
        return pipeline::outputFailure(errno);
    return Error::Ok;
}

} // namespace

int libjpegQuality(std::uint32_t quality)
{
    static const int table[] = {40, 50, 60, 70, 75, 80, 85, 90, 93, 96};
    return table[std::clamp<std::uint32_t>(quality, 1, 10) - 1];
}

JpegStripLayout jpegStripLayout(unsigned width, unsigned height, std::uint32_t quality)
{
    // Each strip is one restart interval, so that the strips encode on their own and
    // join with nothing but a restart marker between them. The layout depends on the
    // picture alone: the file is the same on any number of cores.
    JpegStripLayout layout;
    layout.quality = libjpegQuality(quality);
    layout.fullChroma = quality >= 8;
    const unsigned mcuSize = layout.fullChroma ? 8 : 16;
    const unsigned mcusPerRow = (width + mcuSize - 1) / mcuSize;
    const unsigned mcuRowsPerStrip = std::clamp(65535u / std::max(1u, mcusPerRow), 1u, 16u);
    layout.stripRows = mcuRowsPerStrip * mcuSize;
    layout.strips = std::max(1u, (height + layout.stripRows - 1) / layout.stripRows);
    layout.restartInterval = layout.strips > 1 ? mcusPerRow * mcuRowsPerStrip : 0;
    return layout;
}

JpegStrip encodeJpegStrip(const RenderedImage &source, unsigned firstRow, unsigned endRow,
                          const JpegStripLayout &layout,
                          const std::vector<std::uint8_t> *iccProfile,
                          const std::vector<JpegSegment> *segments)
{
    EncoderJob job;
    job.picture = &source;
    job.firstRow = firstRow;
    job.endRow = endRow;
    job.quality = layout.quality;
    job.fullChroma = layout.fullChroma;
    job.restartInterval = layout.restartInterval;
    job.iccProfile = iccProfile;
    job.segments = segments;
    // Room for a strip a quarter of its pixels' size, which few strips outgrow: libjpeg
    // would otherwise start at 4 KB and double, copying, some eight times a strip.
    // What it leaves untouched costs no memory, but where the heap's huge pages take it in.
    const unsigned long room =
        std::max(65536ul, (unsigned long)(std::size_t(source.width) * 3 * (endRow - firstRow) / 4));
    unsigned char *const given = static_cast<unsigned char *>(std::malloc(room));
    unsigned char *bytes = given;
    unsigned long size = given ? room : 0;
    JpegStrip strip;
    const bool ok = compress(job, nullptr, &bytes, &size, strip.message);
    // A strip that outgrew the room is in a buffer of libjpeg's.
    if (bytes != given)
        std::free(given);
    strip.bytes.reset(bytes);
    strip.size = size;
    strip.ok = ok && bytes && locateScan(strip);
    return strip;
}

Error writeJpegStrips(int fd, std::vector<JpegStrip> &strips, unsigned height)
{
    return intoFile(fd, [&](std::FILE *file) { return joinStrips(file, strips, height); });
}

Error writeJpeg(int fd, const RenderedImage &picture, std::uint32_t quality,
                const std::vector<std::uint8_t> &iccProfile,
                const std::vector<JpegSegment> &segments, JpegEncoding encoding)
{
    return intoFile(fd, [&](std::FILE *file) {
        if (encoding == JpegEncoding::Strips)
            return writeStrips(file, picture,
                               jpegStripLayout(picture.width, picture.height, quality),
                               iccProfile, segments);
        EncoderJob job;
        job.picture = &picture;
        job.endRow = picture.height;
        job.quality = libjpegQuality(quality);
        job.fullChroma = quality >= 8;
        job.iccProfile = &iccProfile;
        job.segments = &segments;
        char message[JMSG_LENGTH_MAX] = {};
        if (!compress(job, file, nullptr, nullptr, message)) {
            if (errno)
                return pipeline::outputFailure(errno);
            pipeline::noteCause("libjpeg", message);
            return Error::Internal;
        }
        return Error::Ok;
    });
}

} // namespace imaging
