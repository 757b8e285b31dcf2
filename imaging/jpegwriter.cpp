// SPDX-License-Identifier: GPL-3.0-or-later
#include "jpegwriter.h"

#include "outputfile.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jpeglib.h>

#include <fcntl.h>
#include <unistd.h>

namespace imaging {

namespace {

// Encodes an RGB picture, three bytes per pixel, as a JPEG through libjpeg, writing to a stdio
// stream over a duplicate of the caller's descriptor. writeJpeg opens the stream, turns the
// quality step into libjpeg's scale and flushes and closes at the end, while compress drives the
// library in between. A fatal libjpeg error jumps back into compress, which then answers false,
// and errno decides which error the caller gets.
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void jumpOut(j_common_ptr info)
{
    // The cast holds only while base is the first member of ErrorManager, since info->err points
    // at base.
    std::longjmp(reinterpret_cast<ErrorManager *>(info->err)->jump, 1);
}

void stayQuiet(j_common_ptr) {}

struct FileCloser {
    void operator()(std::FILE *file) const { std::fclose(file); }
};

// Everything that libjpeg may leave by longjmp, kept free of C++ objects with
// destructors. Answers false when libjpeg gave up.
bool compress(std::FILE *file, const RenderedImage &picture, int quality, bool fullChroma,
              const std::vector<std::uint8_t> &iccProfile,
              const std::vector<std::uint8_t> &exifSegment)
{
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jumpOut;
    errors.base.output_message = stayQuiet;
    // Has to come before the first libjpeg call that can fail, because jumpOut needs a filled jump
    // buffer.
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, file);
    info.image_width = picture.width;
    info.image_height = picture.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // The defaults sample luma 2x2 against chroma 1x1; lowering luma to 1x1 keeps colour at full
    // resolution.
    if (fullChroma) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    info.write_JFIF_header = TRUE;
    jpeg_start_compress(&info, TRUE);
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
    if (!exifSegment.empty())
        jpeg_write_marker(&info, JPEG_APP0 + 1, exifSegment.data(),
                          static_cast<unsigned>(exifSegment.size()));
    if (!iccProfile.empty())
        jpeg_write_icc_profile(&info, iccProfile.data(),
                               static_cast<unsigned>(iccProfile.size()));

    const std::size_t rowBytes = std::size_t(picture.width) * 3;
    JSAMPROW rows[16];
    while (info.next_scanline < info.image_height) {
        // A height of 100 gives six batches of 16 rows and a last one of 4.
        const unsigned count = std::min(16u, info.image_height - info.next_scanline);
        for (unsigned i = 0; i < count; ++i)
            rows[i] = const_cast<JSAMPROW>(picture.rgb.data()
                                           + (info.next_scanline + i) * rowBytes);
        jpeg_write_scanlines(&info, rows, count);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

int libjpegQuality(std::uint32_t quality)
{
    static const int table[] = {40, 50, 60, 70, 75, 80, 85, 90, 93, 96};
    // Out-of-range steps go to the nearest end: 0 gives 40 and 12 gives 96.
    return table[std::clamp<std::uint32_t>(quality, 1, 10) - 1];
}

Error writeJpeg(int fd, const RenderedImage &picture, std::uint32_t quality,
                const std::vector<std::uint8_t> &iccProfile,
                const std::vector<std::uint8_t> &exifSegment)
{
    errno = 0;
    // Closing the stream closes only this duplicate, so fd stays open for the caller.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0)
        return outputErrorFor(errno);
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(own, "wb"));
    if (!file) {
        ::close(own);
        return outputErrorFor(errno);
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, 1 << 20);

    const bool fullChroma = quality >= 8;
    if (!compress(file.get(), picture, libjpegQuality(quality), fullChroma, iccProfile,
                  exifSegment))
        return errno ? outputErrorFor(errno) : Error::Internal;
    if (std::fflush(file.get()) != 0 || std::ferror(file.get()))
        return outputErrorFor(errno);
    // release() keeps FileCloser from closing the stream a second time.
    if (std::fclose(file.release()) != 0)
        return outputErrorFor(errno);
    return Error::Ok;
}

} // namespace imaging
