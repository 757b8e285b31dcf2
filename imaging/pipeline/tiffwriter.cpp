// SPDX-License-Identifier: GPL-3.0-or-later
#include "tiffwriter.h"

#include "failurecause.h"
#include "systemerrors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <memory>

#include <tiffio.h>

#include <fcntl.h>
#include <unistd.h>

namespace imaging {

namespace {

struct TiffFailure {
    bool failed = false;
    int errorNumber = 0;
    std::string message;
};

// libtiff's errors are collected in our record instead of being printed.
int noteError(TIFF *, void *userData, const char *, const char *format, va_list arguments)
{
    auto *failure = static_cast<TiffFailure *>(userData);
    if (!failure->failed) {
        failure->errorNumber = errno;
        char text[256];
        if (std::vsnprintf(text, sizeof text, format, arguments) > 0)
            failure->message = text;
    }
    failure->failed = true;
    return 1;
}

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

} // namespace

Error writeTiff(int fd, const RenderedImage &picture,
                const std::vector<std::uint8_t> &iccProfile)
{
    TiffFailure failure;
    std::unique_ptr<TIFFOpenOptions, OptionsDeleter> options(TIFFOpenOptionsAlloc());
    if (!options)
        return Error::OutOfMemory;
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), noteError, &failure);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreWarning, nullptr);

    errno = 0;
    // TIFFClose closes the descriptor it was given.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return pipeline::outputFailure(errno);
    std::unique_ptr<TIFF, TiffCloser> tiff(TIFFFdOpenExt(own, "output", "w", options.get()));
    if (!tiff) {
        ::close(own);
        return pipeline::outputFailure(errno ? errno : EIO);
    }

    const std::uint32_t rowBytes = picture.width * 3;
    // A picture of no columns is for libtiff to refuse, not a division by zero.
    const std::uint32_t rowsPerStrip =
        std::max<std::uint32_t>(1, (256 * 1024) / std::max<std::uint32_t>(1, rowBytes));
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, picture.width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, picture.height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(tiff.get(), TIFFTAG_XRESOLUTION, 72.0f);
    TIFFSetField(tiff.get(), TIFFTAG_YRESOLUTION, 72.0f);
    TIFFSetField(tiff.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    if (!iccProfile.empty())
        TIFFSetField(tiff.get(), TIFFTAG_ICCPROFILE, std::uint32_t(iccProfile.size()),
                     iccProfile.data());

    for (std::uint32_t row = 0; row < picture.height && !failure.failed; row += rowsPerStrip) {
        const std::uint32_t rows = std::min(rowsPerStrip, picture.height - row);
        auto *data = const_cast<std::uint8_t *>(picture.rgb.data() + std::size_t(row) * rowBytes);
        if (TIFFWriteEncodedStrip(tiff.get(), row / rowsPerStrip, data,
                                  tmsize_t(rows) * rowBytes) < 0)
            failure.failed = true;
    }
    if (!failure.failed && !TIFFWriteDirectory(tiff.get()))
        failure.failed = true;
    if (!failure.failed && !TIFFFlush(tiff.get()))
        failure.failed = true;
    // TIFFClose reports nothing; the flush above has written everything already.
    tiff.reset();
    if (failure.failed && failure.errorNumber == 0)
        pipeline::noteCause("libtiff", failure.message);
    if (failure.failed)
        return pipeline::outputFailure(failure.errorNumber ? failure.errorNumber : EIO);
    return Error::Ok;
}

} // namespace imaging
