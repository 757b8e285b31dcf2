// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagecompare.h"

#include "rawdecoder.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <tiffio.h>

namespace rendering {

namespace {

struct JumpingErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

void jumpOut(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<JumpingErrors *>(info->err)->jump, 1);
}

void quiet(j_common_ptr) {}

void quietTiff(const char *, const char *, va_list) {}

} // namespace

imaging::ToneCurve plainSrgbCurve()
{
    imaging::ToneCurve curve(33);
    for (std::size_t i = 0; i < curve.size(); ++i)
        curve[i] = double(i) / double(curve.size() - 1);
    return curve;
}

bool decodeJpeg(const std::vector<std::uint8_t> &bytes, RgbImage &image)
{
    jpeg_decompress_struct info;
    JumpingErrors errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jumpOut;
    errors.base.output_message = quiet;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    image.width = info.output_width;
    image.height = info.output_height;
    image.rgb.assign(std::size_t(image.width) * image.height * 3, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = image.rgb.data() + std::size_t(info.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

bool loadImage(const std::string &path, RgbImage &image)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8)
        return decodeJpeg(bytes, image);

    TIFFSetWarningHandler(quietTiff);
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return false;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> rgba(std::size_t(width) * height);
    const bool read = TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(),
                                                ORIENTATION_TOPLEFT, 0);
    TIFFClose(tiff);
    if (!read)
        return false;
    image.width = width;
    image.height = height;
    image.rgb.resize(rgba.size() * 3);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        image.rgb[i * 3] = TIFFGetR(rgba[i]);
        image.rgb[i * 3 + 1] = TIFFGetG(rgba[i]);
        image.rgb[i * 3 + 2] = TIFFGetB(rgba[i]);
    }
    return true;
}

RgbImage crop(const RgbImage &image, unsigned left, unsigned top, unsigned width,
              unsigned height)
{
    RgbImage result;
    result.width = width;
    result.height = height;
    result.rgb.resize(std::size_t(width) * height * 3);
    for (unsigned row = 0; row < height; ++row)
        std::copy_n(image.rgb.data() + (std::size_t(top + row) * image.width + left) * 3,
                    std::size_t(width) * 3, result.rgb.data() + std::size_t(row) * width * 3);
    return result;
}

RgbImage resize(const RgbImage &image, unsigned width, unsigned height)
{
    RgbImage result;
    result.width = width;
    result.height = height;
    result.rgb.resize(std::size_t(width) * height * 3);
    const double sx = double(image.width) / width;
    const double sy = double(image.height) / height;
    for (unsigned y = 0; y < height; ++y) {
        const double y0 = y * sy, y1 = (y + 1) * sy;
        for (unsigned x = 0; x < width; ++x) {
            const double x0 = x * sx, x1 = (x + 1) * sx;
            double sum[3] = {0, 0, 0}, weight = 0;
            for (unsigned py = unsigned(y0); py < image.height && py < y1; ++py) {
                const double wy = std::min(y1, py + 1.0) - std::max(y0, double(py));
                for (unsigned px = unsigned(x0); px < image.width && px < x1; ++px) {
                    const double w = wy * (std::min(x1, px + 1.0) - std::max(x0, double(px)));
                    const std::uint8_t *p = image.rgb.data() + (std::size_t(py) * image.width + px) * 3;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * p[c];
                    weight += w;
                }
            }
            for (int c = 0; c < 3; ++c)
                result.rgb[(std::size_t(y) * width + x) * 3 + c] =
                    std::uint8_t(std::lround(sum[c] / weight));
        }
    }
    return result;
}

double psnr(const RgbImage &a, const RgbImage &b)
{
    if (a.width != b.width || a.height != b.height || a.rgb.empty())
        return 0;
    double squared = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) {
        const double d = double(a.rgb[i]) - double(b.rgb[i]);
        squared += d * d;
    }
    const double mse = squared / double(a.rgb.size());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

Area findPreviewArea(const RgbImage &picture, const RgbImage &preview)
{
    // Search on a copy reduced threefold, compared at 400 pixels wide.
    const unsigned factor = 3;
    const RgbImage small = resize(picture, picture.width / factor, picture.height / factor);
    const double aspect = double(preview.height) / preview.width;
    const unsigned cw = 400, ch = unsigned(std::lround(cw * aspect));
    const RgbImage target = resize(preview, cw, ch);
    auto score = [&](int left, int top, int width) {
        const int height = int(std::lround(width * aspect));
        if (left < 0 || top < 0 || width < 16 || unsigned(left + width) > small.width
            || unsigned(top + height) > small.height)
            return -1.0;
        return psnr(resize(crop(small, left, top, width, height), cw, ch), target);
    };
    const int fullWidth = int(std::min<double>(small.width, small.height / aspect));
    int bestLeft = 0, bestTop = 0, bestWidth = fullWidth;
    double best = -1;
    for (int width = fullWidth; width >= fullWidth * 90 / 100; --width) {
        const int left = (int(small.width) - width) / 2;
        const int top = (int(small.height) - int(std::lround(width * aspect))) / 2;
        const double s = score(left, top, width);
        if (s > best) {
            best = s;
            bestLeft = left;
            bestTop = top;
            bestWidth = width;
        }
    }
    for (int round = 0; round < 2; ++round) {
        const int reach = round == 0 ? 8 : 2;
        const int centreLeft = bestLeft, centreTop = bestTop, centreWidth = bestWidth;
        for (int width = centreWidth - (round ? 2 : 0); width <= centreWidth + (round ? 2 : 0); ++width)
            for (int dy = -reach; dy <= reach; ++dy)
                for (int dx = -reach; dx <= reach; ++dx) {
                    const double s = score(centreLeft + dx, centreTop + dy, width);
                    if (s > best) {
                        best = s;
                        bestLeft = centreLeft + dx;
                        bestTop = centreTop + dy;
                        bestWidth = width;
                    }
                }
    }
    Area area;
    area.left = unsigned(bestLeft) * factor;
    area.top = unsigned(bestTop) * factor;
    area.width = unsigned(bestWidth) * factor;
    area.height = std::min(picture.height - area.top, unsigned(std::lround(area.width * aspect)));
    return area;
}

double registeredPsnr(const RgbImage &picture, const RgbImage &preview, unsigned comparisonWidth)
{
    const Area area = findPreviewArea(picture, preview);
    const unsigned comparisonHeight =
        unsigned(std::lround(double(comparisonWidth) * preview.height / preview.width));
    return psnr(resize(crop(picture, area.left, area.top, area.width, area.height),
                       comparisonWidth, comparisonHeight),
                resize(preview, comparisonWidth, comparisonHeight));
}

bool loadCameraReference(const std::string &rawPath, CameraReference &reference)
{
    imaging::RawDecoder decoder;
    std::vector<std::uint8_t> jpeg;
    if (decoder.open(rawPath) != imaging::Error::Ok
        || decoder.embeddedPreview(jpeg) != imaging::Error::Ok
        || !decodeJpeg(jpeg, reference.preview))
        return false;
    if (decoder.develop() != imaging::Error::Ok)
        return false;
    const imaging::DevelopedImage image = decoder.image();
    reference.fullWidth = image.width;
    reference.fullHeight = image.height;
    reference.areaLeft = image.cameraArea.left;
    reference.areaTop = image.cameraArea.top;
    reference.areaWidth = image.cameraArea.width;
    reference.areaHeight = image.cameraArea.height;
    return true;
}

double psnrAgainstPreview(const CameraReference &reference, const RgbImage &output,
                          unsigned comparisonWidth)
{
    RgbImage picture = output;
    if (output.width == reference.fullWidth && output.height == reference.fullHeight)
        picture = crop(output, reference.areaLeft, reference.areaTop, reference.areaWidth,
                       reference.areaHeight);
    const unsigned comparisonHeight = unsigned(std::lround(
        double(comparisonWidth) * reference.preview.height / reference.preview.width));
    return psnr(resize(picture, comparisonWidth, comparisonHeight),
                resize(reference.preview, comparisonWidth, comparisonHeight));
}

} // namespace rendering
