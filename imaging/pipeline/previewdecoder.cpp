// SPDX-License-Identifier: GPL-3.0-or-later
// decodePreview (previewfit.h): the camera's JPEG, decoded within limits of its own.

#include "previewfit.h"

#include "jpegerrors.h"

#include <csetjmp>
#include <cstddef>
#include <ctime>
#include <new>

namespace imaging {

namespace {

// A progressive JPEG may repeat its refinement scans without end, and each costs a full
// pass over the coefficients: a preview of more scans, or one that takes longer, costs
// the fit instead of stalling the file. The time is the thread's own CPU time, so that a
// busy machine does not lose the fit of a good file.
constexpr int previewScanLimit = 100;
constexpr long long previewBudgetNs = 200'000'000;
// A damaged header can claim any size; no camera's preview comes near these, decoded or
// reduced. A progressive JPEG holds all its coefficients while it is read.
constexpr std::size_t largestPreviewPixels = std::size_t(1) << 26;
constexpr std::size_t largestReducedPixels = std::size_t(1) << 24;

long long threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct PreviewWatch {
    jpeg_progress_mgr progress;   // first, so that libjpeg's pointer is the watch's
    long long startNs;
};

// libjpeg calls this between rows of every scan it reads and every row it puts out.
void watchPreview(j_common_ptr info)
{
    const auto *watch = reinterpret_cast<const PreviewWatch *>(info->progress);
    const auto *decoding = reinterpret_cast<j_decompress_ptr>(info);
    if (decoding->input_scan_number > previewScanLimit
        || threadCpuNs() - watch->startNs > previewBudgetNs)
        std::longjmp(reinterpret_cast<JpegErrors *>(info->err)->jump, 1);
}

// The smallest reduction by n/8 that keeps at least minimumWidth columns.
unsigned scaleEighths(unsigned width, unsigned minimumWidth)
{
    unsigned eighths = 8;
    while (eighths > 1 && (std::size_t(width) * (eighths - 1) + 7) / 8 >= minimumWidth)
        --eighths;
    return eighths;
}

// Everything that libjpeg may leave by longjmp, kept free of C++ objects with
// destructors.
bool decodeWithinLimits(const std::vector<std::uint8_t> &jpeg, unsigned minimumWidth,
                        PreviewImage &preview)
{
    jpeg_decompress_struct info;
    JpegErrors errors;
    PreviewWatch watch{};
    info.err = jumpingJpegErrors(errors);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    watch.progress.progress_monitor = watchPreview;
    watch.startNs = threadCpuNs();
    info.progress = &watch.progress;
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&info, TRUE);
    info.scale_num = scaleEighths(info.image_width, minimumWidth);
    info.scale_denom = 8;
    info.out_color_space = JCS_RGB;
    info.dct_method = JDCT_ISLOW;
    jpeg_calc_output_dimensions(&info);
    const std::size_t rowBytes = std::size_t(info.output_width) * 3;
    bool allocated = std::size_t(info.image_width) * info.image_height <= largestPreviewPixels
        && std::size_t(info.output_width) * info.output_height <= largestReducedPixels;
    try {
        if (allocated)
            preview.rgb.resize(rowBytes * info.output_height);
    } catch (const std::bad_alloc &) {
        allocated = false;
    }
    if (!allocated) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // A progressive file's scans are all read here, under the watch.
    jpeg_start_decompress(&info);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = preview.rgb.data() + rowBytes * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    preview.width = info.output_width;
    preview.height = info.output_height;
    // Whatever follows the last row is of no use to the fit.
    jpeg_destroy_decompress(&info);
    return true;
}

} // namespace

Error decodePreview(const std::vector<std::uint8_t> &jpeg, unsigned minimumWidth,
                    PreviewImage &preview)
{
    preview = PreviewImage();
    if (jpeg.empty())
        return Error::NotRawImage;
    if (!decodeWithinLimits(jpeg, minimumWidth, preview)) {
        preview = PreviewImage();
        return Error::NotRawImage;
    }
    return Error::Ok;
}

} // namespace imaging
