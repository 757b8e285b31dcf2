// SPDX-License-Identifier: GPL-3.0-or-later
#include "tiffwriter.h"

#include "failurecause.h"
#include "parallelfor.h"
#include "systemerrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

namespace imaging {

namespace {

// Writes a rendered picture as an RGB TIFF in strips through libtiff. Uncompressed strips go
// straight from the picture to the file. Otherwise each strip is first encoded in a small TIFF of
// its own in memory, and the encoded bytes are then placed in the real file in order. Both kinds
// of file get their tags from setLayout, because the encoded bytes can be decoded only under
// matching tags. libtiff's errors gather in a record for each open file, which decides the result.
struct TiffFailure {
    bool failed = false;
    // The errno seen at the first error; 0 leaves the message as the only explanation.
    int errorNumber = 0;
    std::string message;
};

// libtiff's errors are collected in our record instead of being printed.
int noteError(TIFF *, void *userData, const char *, const char *format, va_list arguments)
{
    auto *failure = static_cast<TiffFailure *>(userData);
    // The first error is kept, as later ones are often its consequences. errno is read before
    // another call can change it.
    if (!failure->failed) {
        failure->errorNumber = errno;
        char text[256];
        if (std::vsnprintf(text, sizeof text, format, arguments) > 0)
            failure->message = text;
    }
    failure->failed = true;
    // Nonzero tells libtiff that the error is dealt with, so its global handler is not called as
    // well.
    return 1;
}

// Returning 1 keeps warnings from the global handler too.
int ignoreWarning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

struct TiffCloser {
    void operator()(TIFF *tiff) const { TIFFClose(tiff); }
};

struct OptionsDeleter {
    void operator()(TIFFOpenOptions *options) const { TIFFOpenOptionsFree(options); }
};

std::uint16_t libtiffCompression(TiffCompression compression)
{
    switch (compression) {
    case TiffCompression::Lzw: return COMPRESSION_LZW;
    case TiffCompression::Deflate: return COMPRESSION_ADOBE_DEFLATE;
    case TiffCompression::Zstd: return COMPRESSION_ZSTD;
    case TiffCompression::None: break;
    }
    return COMPRESSION_NONE;
}

// The layout that every strip of the file shares.
struct StripLayout {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint16_t bitsPerSample = 8;
    std::uint16_t compression = COMPRESSION_NONE;
    // The last strip of a file may hold fewer.
    std::uint32_t rowsPerStrip = 1;
};

// The height is separate from the layout because a strip's memory file is only as high as that
// strip.
void setLayout(TIFF *tiff, const StripLayout &layout, std::uint32_t height)
{
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, layout.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bitsPerSample);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Must precede the predictor and level tags: libtiff knows those only once the codec they
    // belong to is chosen.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
    // Horizontal differences make smooth pictures compress far better.
    if (layout.compression != COMPRESSION_NONE)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The low bytes of 16-bit samples are noise that no higher level finds more in: the
    // fastest levels make files a thousandth larger, deflate in a third of the time and
    // zstd in a fifth.
    if (layout.bitsPerSample == 16 && layout.compression == COMPRESSION_ADOBE_DEFLATE)
        TIFFSetField(tiff, TIFFTAG_ZIPQUALITY, 1);
    if (layout.bitsPerSample == 16 && layout.compression == COMPRESSION_ZSTD)
        TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, 1);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rowsPerStrip);
}

// A TIFF file in memory, for encoding one strip with libtiff's own codec away from the
// file being written.
struct MemoryFile {
    std::vector<std::uint8_t> bytes;
    // May lie past the end of bytes until the next write fills the gap.
    toff_t position = 0;
};

// The memory file is only written, so a read finds nothing.
tmsize_t memoryRead(thandle_t, void *, tmsize_t)
{
    return 0;
}

tmsize_t memoryWrite(thandle_t handle, void *data, tmsize_t size)
{
    auto *file = static_cast<MemoryFile *>(handle);
    // Grows only when the write passes the end, since libtiff may go back and overwrite earlier
    // bytes. With 8 bytes held, 2 bytes at position 4 leave the size at 8; 10 more from position 6
    // make it 16.
    if (file->bytes.size() < file->position + toff_t(size))
        file->bytes.resize(file->position + toff_t(size));
    std::memcpy(file->bytes.data() + file->position, data, std::size_t(size));
    file->position += toff_t(size);
    return size;
}

toff_t memorySeek(thandle_t handle, toff_t offset, int whence)
{
    // Moving past the end does not grow the buffer. An offset from the start is taken as it is.
    auto *file = static_cast<MemoryFile *>(handle);
    if (whence == SEEK_CUR)
        offset += file->position;
    else if (whence == SEEK_END)
        offset += file->bytes.size();
    file->position = offset;
    return offset;
}

// Nothing to release: the MemoryFile belongs to encodeStrip.
int memoryClose(thandle_t)
{
    return 0;
}

toff_t memorySize(thandle_t handle)
{
    return static_cast<MemoryFile *>(handle)->bytes.size();
}

// One strip as the codec compresses it, or empty when libtiff failed.
std::vector<std::uint8_t> encodeStrip(const StripLayout &layout, std::uint32_t rows,
                                      const void *pixels, tmsize_t size)
{
    TiffFailure failure;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return {};
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteError, &failure);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);
    // This and the failure record are declared before the handle and so outlive it, because
    // closing the handle can still write and report errors.
    MemoryFile file;
    std::unique_ptr<TIFF, TiffCloser> tiff(
            TIFFClientOpenExt("strip", "w", &file, memoryRead, memoryWrite, memorySeek,
                              memoryClose, memorySize, nullptr, nullptr, options.get()));
    if (!tiff)
        return {};
    // The memory file holds exactly one strip, so its strip height equals its image height.
    StripLayout strip = layout;
    strip.rowsPerStrip = rows;
    setLayout(tiff.get(), strip, rows);
    // The codec works on its own copy: the predictor changes the data it is given.
    std::vector<std::uint8_t> copy(static_cast<const std::uint8_t *>(pixels),
                                   static_cast<const std::uint8_t *>(pixels) + size);
    if (TIFFWriteEncodedStrip(tiff.get(), 0, copy.data(), size) < 0 || failure.failed)
        return {};
    // These arrays belong to the handle. They tell where the strip landed behind the header, and
    // the range is checked against the buffer before it is copied.
    std::uint64_t *offsets = nullptr, *counts = nullptr;
    if (!TIFFGetField(tiff.get(), TIFFTAG_STRIPOFFSETS, &offsets)
        || !TIFFGetField(tiff.get(), TIFFTAG_STRIPBYTECOUNTS, &counts) || !offsets || !counts
        || offsets[0] + counts[0] > file.bytes.size())
        return {};
    return std::vector<std::uint8_t>(file.bytes.begin() + long(offsets[0]),
                                     file.bytes.begin() + long(offsets[0] + counts[0]));
}

} // namespace

// The caller keeps fd open, as libtiff works on a duplicate. An empty iccProfile leaves the tag
// out.
Error writeTiff(int fd, const RenderedImage &picture,
                const std::vector<std::uint8_t> &iccProfile, TiffCompression compression)
{
    const bool deep = !picture.rgb16.empty();
    StripLayout layout;
    layout.width = picture.width;
    layout.height = picture.height;
    layout.bitsPerSample = deep ? 16 : 8;
    layout.compression = libtiffCompression(compression);
    // A libtiff build may lack a codec; this is found before any strip is encoded or the output
    // touched.
    if (layout.compression != COMPRESSION_NONE && !TIFFIsCODECConfigured(layout.compression))
        return Error::Internal;
    // At 6000 pixels a row takes 18000 bytes, so 262144 / 18000 gives strips of 14 rows; at 16
    // bits a channel it takes 36000 and a strip has 7.
    const std::uint32_t rowBytes = picture.width * 3 * (deep ? 2 : 1);
    // A picture of no columns is for libtiff to refuse, not a division by zero.
    layout.rowsPerStrip = std::max<std::uint32_t>(1, (256 * 1024) / std::max(1u, rowBytes));
    const std::uint8_t *pixels = deep ? reinterpret_cast<const std::uint8_t *>(picture.rgb16.data())
                                      : picture.rgb.data();
    // Rounded up: 4000 rows in strips of 14 make 286 strips, the last with 10 rows.
    const std::uint32_t strips =
            picture.height ? (picture.height + layout.rowsPerStrip - 1) / layout.rowsPerStrip : 0;
    auto stripRows = [&](std::uint32_t strip) {
        return std::min(layout.rowsPerStrip, picture.height - strip * layout.rowsPerStrip);
    };

    // Compression is the slow part: each strip is compressed on its own, on every core,
    // and the finished strips are written in order.
    std::vector<std::vector<std::uint8_t>> encoded;
    // Without compression the vector stays empty, which the writing loop takes as its sign to use
    // the pixels directly.
    if (layout.compression != COMPRESSION_NONE) {
        // Sized beforehand, so that each task fills its own slot and the vector never moves under
        // the threads.
        encoded.resize(strips);
        parallelFor(strips, [&](unsigned strip) {
            encoded[strip] = encodeStrip(layout, stripRows(strip),
                                         pixels + std::size_t(strip) * layout.rowsPerStrip * rowBytes,
                                         tmsize_t(stripRows(strip)) * rowBytes);
        });
        // An empty slot means that the strip failed to encode; nothing has been written to the
        // output yet.
        for (const std::vector<std::uint8_t> &strip : encoded)
            if (strip.empty())
                return Error::Internal;
    }

    TiffFailure failure;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return Error::OutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteError, &failure);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);

    // noteError copies errno, so a value left from earlier work would be blamed for a libtiff
    // error.
    errno = 0;
    // TIFFClose closes the descriptor it was given.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return pipeline::outputFailure(errno);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpenExt(own, "output", "w", options.get()));
    // Without a handle nothing else will close the duplicate.
    if (!tiff) {
        ::close(own);
        return pipeline::outputFailure(errno ? errno : EIO);
    }

    setLayout(tiff.get(), layout, picture.height);
    TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, 72.0f);
    TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, 72.0f);
    TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (!iccProfile.empty())
        TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, std::uint32_t(iccProfile.size()),
                     iccProfile.data());

    // Stops at the first failure, including one that only the error handler saw.
    for (std::uint32_t strip = 0; strip < strips && !failure.failed; ++strip) {
        const bool written = encoded.empty()
            ? TIFFWriteEncodedStrip(tiff.get(), strip,
                                    const_cast<std::uint8_t *>(pixels) + std::size_t(strip) * layout.rowsPerStrip * rowBytes,
                                    tmsize_t(stripRows(strip)) * rowBytes) >= 0
            : TIFFWriteRawStrip(tiff.get(), strip, encoded[strip].data(),
                                tmsize_t(encoded[strip].size())) >= 0;
        if (!written)
            failure.failed = true;
        // Swapping with an empty vector gives the memory back at once, where clear would keep its
        // capacity.
        if (!encoded.empty())
            std::vector<std::uint8_t>().swap(encoded[strip]);
    }
    // Comes after the strips, when their offsets and sizes are known.
    if (!failure.failed && !TIFFWriteDirectory(tiff.get()))
        failure.failed = true;
    if (!failure.failed && !TIFFFlush(tiff.get()))
        failure.failed = true;
    // TIFFClose reports nothing; the flush above has written everything already.
    tiff.reset();
    // With no errno to explain the failure, libtiff's message is passed on as the cause.
    if (failure.failed && failure.errorNumber == 0)
        pipeline::noteCause("libtiff", failure.message);
    if (failure.failed)
        return pipeline::outputFailure(failure.errorNumber ? failure.errorNumber : EIO);
    return Error::Ok;
}

} // namespace imaging
