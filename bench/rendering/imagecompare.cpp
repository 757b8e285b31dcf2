// SPDX-License-Identifier: GPL-3.0-or-later
#include "imagecompare.h"

#include "cielab.h"

#include "jpegerrors.h"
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

// Empty body: libtiff's warnings are dropped, while its errors still go to whatever error handler
// is in place.
void quietTiff(const char *, const char *, va_list) {}

} // namespace

// Builds the identity curve, an even ramp from exactly 0 to exactly 1. With 33 points entry 16 is
// 16 / 32 = 0.5, so a value goes through unchanged.
imaging::ToneCurve plainSrgbCurve()
{
    imaging::ToneCurve curve(33);
    for (std::size_t i = 0; i < curve.size(); ++i)
        curve[i] = double(i) / double(curve.size() - 1);
    return curve;
}

// Decodes a JPEG held in memory to interleaved 8-bit RGB. On failure it returns false and the
// image may already hold the new size and part of the rows, so callers must not use it then.
bool decodeJpeg(const std::vector<std::uint8_t> &bytes, RgbImage &image)
{
    jpeg_decompress_struct info;
    imaging::JpegErrors errors;
    info.err = imaging::jumpingJpegErrors(errors);
    // A libjpeg error jumps back to this point, so the jump target has to be set before the first
    // library call that can fail. The pixel buffer belongs to the caller and is not lost by the
    // jump.
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    // libjpeg reads straight from this memory and makes no copy, so the bytes must stay alive and
    // unchanged until decoding ends.
    jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    // Has to come after the header is read, which sets the default, and before decompression
    // starts. The three bytes per pixel used below depend on it.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    // The output size is filled in by jpeg_start_decompress, so it is read only from here on.
    image.width = info.output_width;
    image.height = info.output_height;
    image.rgb.assign(std::size_t(image.width) * image.height * 3, 0);
    while (info.output_scanline < info.output_height) {
        // jpeg_read_scanlines advances output_scanline, so the row pointer is worked out afresh on
        // each pass. The widening to size_t keeps the offset from wrapping in 32 bits.
        JSAMPROW row = image.rgb.data() + std::size_t(info.output_scanline) * image.width * 3;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

// Picks the decoder by content and not by file name: the bytes FF D8 mean JPEG, anything else is
// handed to libtiff. A file that cannot be read gives no bytes, falls through to TIFFOpen and ends
// in false there.
bool loadImage(const std::string &path, RgbImage &image)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                    std::istreambuf_iterator<char>());
    if (bytes.size() > 2 && bytes[0] == 0xFF && bytes[1] == 0xD8)
        return decodeJpeg(bytes, image);

    // The handler is global to the process, so it stays in force for later libtiff calls too.
    TIFFSetWarningHandler(quietTiff);
    TIFF *tiff = TIFFOpen(path.c_str(), "r");
    if (!tiff)
        return false;
    std::uint32_t width = 0, height = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    std::vector<std::uint32_t> rgba(std::size_t(width) * height);
    // Asks for the top-left origin because libtiff's plain RGBA reader puts the bottom row first,
    // which would turn the picture upside down against a decoded JPEG.
    const bool read = TIFFReadRGBAImageOriented(tiff, width, height, rgba.data(),
                                                ORIENTATION_TOPLEFT, 0);
    // Closed before the result is looked at, so that the failing path releases the handle as well.
    TIFFClose(tiff);
    if (!read)
        return false;
    image.width = width;
    image.height = height;
    image.rgb.resize(rgba.size() * 3);
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        // Each 32-bit word packs four channels; the macros pull out the colours and alpha is
        // dropped.
        image.rgb[i * 3] = TIFFGetR(rgba[i]);
        image.rgb[i * 3 + 1] = TIFFGetG(rgba[i]);
        image.rgb[i * 3 + 2] = TIFFGetB(rgba[i]);
    }
    return true;
}

// Copies a rectangle row by row. It does not check bounds: the caller must make sure that left +
// width and top + height stay within the image, as the score functions in findPreviewArea do.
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

// Scales by area averaging: each output pixel is the mean of the source rectangle it covers, with
// partly covered pixels weighted by their share. Going from 5 to 2 columns, the first output
// column spans 0 to 2.5 and takes weights 1, 1 and 0.5. The two axes scale independently, so the
// proportions may change. The source must not be empty, or there is no weight to divide by.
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
            // The test against the image height matters as well as y1, since rounding can push y1
            // slightly past the last row.
            for (unsigned py = unsigned(y0); py < image.height && py < y1; ++py) {
                const double wy = std::min(y1, py + 1.0) - std::max(y0, double(py));
                for (unsigned px = unsigned(x0); px < image.width && px < x1; ++px) {
                    // The weight is the overlap of the source pixel with the covered rectangle,
                    // height times width.
                    const double w = wy * (std::min(x1, px + 1.0) - std::max(x0, double(px)));
                    const std::uint8_t *p = image.rgb.data() + (std::size_t(py) * image.width + px) * 3;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += w * p[c];
                    weight += w;
                }
            }
            // Dividing by the gathered weight keeps the mean within 0 to 255, so the cast back to
            // a byte cannot overflow.
            for (int c = 0; c < 3; ++c)
                result.rgb[(std::size_t(y) * width + x) * 3 + c] =
                    std::uint8_t(std::lround(sum[c] / weight));
        }
    }
    return result;
}

// Peak signal-to-noise ratio in dB over all channel values. Every value off by 10 gives a mean
// square of 100 and about 28.1 dB. Pictures of different size or without pixels give 0, and
// identical ones give 99 in place of infinity.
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

// Finds the part of the picture that the preview shows, in three stages: centred frames of
// shrinking width, then shifts around the best one, both on the reduced copy, and last
// single-pixel steps on the full picture. The height always follows from the width and the
// preview's proportions, so only left, top and width are searched.
Area findPreviewArea(const RgbImage &picture, const RgbImage &preview)
{
    // Search on a copy reduced threefold, compared at 400 pixels wide.
    const unsigned factor = 3;
    const RgbImage small = resize(picture, picture.width / factor, picture.height / factor);
    const double aspect = double(preview.height) / preview.width;
    const unsigned cw = 400, ch = unsigned(std::lround(cw * aspect));
    const RgbImage target = resize(preview, cw, ch);
    // Rates one candidate frame. Frames that are tiny or reach outside give -1, which loses to any
    // real PSNR since that is never below 0. The sign tests come first, so the unsigned casts
    // after them see no negative left or top.
    auto score = [&](int left, int top, int width) {
        const int height = int(std::lround(width * aspect));
        if (left < 0 || top < 0 || width < 16 || unsigned(left + width) > small.width
            || unsigned(top + height) > small.height)
            return -1.0;
        return psnr(resize(crop(small, left, top, width, height), cw, ch), target);
    };
    // The widest frame with the preview's proportions that fits both ways. For a 1000 x 600 copy
    // and an aspect of 0.75 that is min(1000, 800) = 800.
    const int fullWidth = int(std::min<double>(small.width, small.height / aspect));
    int bestLeft = 0, bestTop = 0, bestWidth = fullWidth;
    double best = -1;
    // Centred frames only, from the full width down to 90 % of it: for 800 the widths 800 to 720.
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
    // The first round keeps the width and tries shifts of up to 8 pixels each way, 289 frames; the
    // second tries shifts and width changes of up to 2, 125 frames.
    for (int round = 0; round < 2; ++round) {
        const int reach = round == 0 ? 8 : 2;
        // Copies, because the best values change during the scan and the window being scanned must
        // not move with them.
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
    // The reduced search can only land on every third pixel, and one pixel off costs the
    // registered figure up to 2.5 dB on the 30D: finish on the full picture, a pixel at a time.
    const unsigned fineWidth = 800, fineHeight = unsigned(std::lround(fineWidth * aspect));
    const RgbImage fineTarget = resize(preview, fineWidth, fineHeight);
    // The same rating as before, but on the unreduced picture and at 800 pixels wide, so that a
    // one-pixel shift shows in the figure.
    auto fineScore = [&](int left, int top, int width) {
        const int height = int(std::lround(width * aspect));
        if (left < 0 || top < 0 || width < 16 || unsigned(left + width) > picture.width
            || unsigned(top + height) > picture.height)
            return -1.0;
        return psnr(resize(crop(picture, left, top, width, height), fineWidth, fineHeight), fineTarget);
    };
    // Brings the reduced coordinates back to full-picture pixels. If rounding puts this frame just
    // outside, it rates -1 and any neighbour that fits replaces it.
    int left = bestLeft * int(factor), top = bestTop * int(factor), width = bestWidth * int(factor);
    double fineBest = fineScore(left, top, width);
    // Hill climb: each gain is taken at once and the next step is tried from the new position. It
    // ends after a pass in which none of the six steps helps. Only strict gains count, so it
    // cannot swing between two equal frames for ever.
    for (bool moved = true; moved;) {
        moved = false;
        const int steps[6][3] = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
        for (const auto &step : steps) {
            const double s = fineScore(left + step[0], top + step[1], width + step[2]);
            if (s > fineBest) {
                fineBest = s;
                left += step[0];
                top += step[1];
                width += step[2];
                moved = true;
            }
        }
    }
    Area area;
    area.left = unsigned(left);
    area.top = unsigned(top);
    area.width = unsigned(width);
    // Limits the height to the rows left below the top, so the area can be passed to crop as it
    // is.
    area.height = std::min(picture.height - area.top, unsigned(std::lround(area.width * aspect)));
    return area;
}

// PSNR after the picture has been aligned with the preview, so a small difference in framing does
// not count as an error. The comparison height follows the preview's proportions.
double registeredPsnr(const RgbImage &picture, const RgbImage &preview, unsigned comparisonWidth)
{
    const Area area = findPreviewArea(picture, preview);
    const unsigned comparisonHeight =
        unsigned(std::lround(double(comparisonWidth) * preview.height / preview.width));
    return psnr(resize(crop(picture, area.left, area.top, area.width, area.height),
                       comparisonWidth, comparisonHeight),
                resize(preview, comparisonWidth, comparisonHeight));
}

// Fills the reference from one RAW file: the decoded embedded preview, the developed size and the
// camera's area within it. A false return can leave the preview filled and the area not.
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
    // The full size is kept so that an output with the same dimensions can later be recognised as
    // uncropped.
    reference.fullWidth = image.width;
    reference.fullHeight = image.height;
    reference.areaLeft = image.cameraArea.left;
    reference.areaTop = image.cameraArea.top;
    reference.areaWidth = image.cameraArea.width;
    reference.areaHeight = image.cameraArea.height;
    return true;
}

// Compares without any search. The camera's recorded area is cut out only if the output has the
// full developed size; an output of another size is taken as already framed like the preview.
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

namespace rendering {

namespace {

using colour::Lab;
using colour::labOf;

// The CIEDE2000 colour difference with its three weighting factors at 1. Chroma and hue are worked
// out from an adjusted a axis, and then the lightness, chroma and hue differences are scaled and
// combined.
double deltaE2000(const Lab &p, const Lab &q)
{
    const double pi = 3.14159265358979323846;
    const double c1 = std::hypot(p.a, p.b), c2 = std::hypot(q.a, q.b);
    const double cm = (c1 + c2) / 2;
    // Stretches a for colours near grey: a mean chroma of 0 gives g = 0.5, 25 gives about 0.15,
    // and strong colours come close to 0.
    const double g = 0.5 * (1 - std::sqrt(std::pow(cm, 7) / (std::pow(cm, 7) + std::pow(25.0, 7))));
    const double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
    const double c1p = std::hypot(a1, p.b), c2p = std::hypot(a2, q.b);
    // Hue in degrees from 0 up to 360. A pure grey has no hue and gets 0, which the chroma tests
    // below rely on.
    auto hue = [&](double b, double a) {
        if (a == 0 && b == 0)
            return 0.0;
        double h = std::atan2(b, a) * 180 / pi;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
    const double dl = q.l - p.l, dc = c2p - c1p;
    // Takes the short way round the hue circle: from 350 to 10 the raw difference is -340, which
    // becomes 20. If either colour is grey there is no hue difference.
    double dh = 0;
    if (c1p * c2p != 0) {
        dh = h2 - h1;
        if (dh > 180)
            dh -= 360;
        else if (dh < -180)
            dh += 360;
    }
    const double dH = 2 * std::sqrt(c1p * c2p) * std::sin(dh / 2 * pi / 180);
    const double lm = (p.l + q.l) / 2, cmp = (c1p + c2p) / 2;
    // The mean hue must wrap too: 350 and 20 lie more than 180 apart and sum to 370, so 360 comes
    // off and half of 10 gives 5. With a grey the sum is left unhalved, as it is already the other
    // colour's hue.
    double hm = h1 + h2;
    if (c1p * c2p != 0) {
        if (std::abs(h1 - h2) > 180)
            hm = h1 + h2 < 360 ? hm + 360 : hm - 360;
        hm /= 2;
    }
    const double t = 1 - 0.17 * std::cos((hm - 30) * pi / 180) + 0.24 * std::cos(2 * hm * pi / 180)
        + 0.32 * std::cos((3 * hm + 6) * pi / 180) - 0.20 * std::cos((4 * hm - 63) * pi / 180);
    const double dTheta = 30 * std::exp(-std::pow((hm - 275) / 25, 2));
    const double rc = 2 * std::sqrt(std::pow(cmp, 7) / (std::pow(cmp, 7) + std::pow(25.0, 7)));
    // Lightness differences count fully at a mean lightness of 50 and less towards both ends: at
    // 100 the divisor is about 1.75.
    const double sl = 1 + 0.015 * std::pow(lm - 50, 2) / std::sqrt(20 + std::pow(lm - 50, 2));
    const double sc = 1 + 0.045 * cmp, sh = 1 + 0.015 * cmp * t;
    // Ties the chroma and hue terms together for blues; dTheta peaks at hue 275 and fades quickly
    // away from it.
    const double rt = -std::sin(2 * dTheta * pi / 180) * rc;
    return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dH / sh, 2)
                     + rt * (dc / sc) * (dH / sh));
}

// Mean CIEDE2000 of 16x16 block means taken in linear light, over all blocks and over
// those where the reference (b) has a channel near clipping but is not white.
struct BlockColour {
    double all = 0, nearClipped = 0;
    // Tells a nearClipped of 0 that means no such blocks from one that means a perfect match.
    unsigned nearClippedBlocks = 0;
};

// Pairs the blocks at the same place in both pictures. The loops follow the size of a, so b must
// be at least as large. Incomplete blocks at the right and bottom are left out: 100 columns give 6
// blocks and 4 unused columns.
std::vector<BlockPair> blockPairs(const RgbImage &a, const RgbImage &b, unsigned firstColumn = 0)
{
    const unsigned size = 16;
    auto meanOf = [size](const RgbImage &image, unsigned bx, unsigned by, double (&mean)[3]) {
        // Light adds up linearly, so the values are decoded before averaging. A block half black
        // and half white comes out near 188, where a mean of the stored bytes would give 127.5.
        double linear[3] = {0, 0, 0};
        for (unsigned y = by; y < by + size; ++y)
            for (unsigned x = bx; x < bx + size; ++x)
                for (int c = 0; c < 3; ++c)
                    linear[c] += imaging::srgbDecode(image.rgb[(std::size_t(y) * image.width + x) * 3 + c] / 255.0);
        for (int c = 0; c < 3; ++c)
            mean[c] = 255.0 * imaging::srgbEncode(linear[c] / (size * size));
    };
    std::vector<BlockPair> pairs;
    for (unsigned by = 0; by + size <= a.height; by += size)
        for (unsigned bx = firstColumn; bx + size <= a.width; bx += size) {
            BlockPair pair;
            pair.x = bx;
            pair.y = by;
            meanOf(a, bx, by, pair.ours);
            meanOf(b, bx, by, pair.camera);
            pair.deltaE = deltaE2000(labOf(pair.ours), labOf(pair.camera));
            const double *mb = pair.camera;
            // Judged on the camera's mean alone: 250, 200, 180 counts as near clipping, while 250,
            // 245, 235 is too close to white.
            pair.nearClipped = std::max({mb[0], mb[1], mb[2]}) >= 240 && std::min({mb[0], mb[1], mb[2]}) < 230;
            pairs.push_back(pair);
        }
    return pairs;
}

BlockColour blockDeltaE(const RgbImage &a, const RgbImage &b, unsigned firstColumn = 0)
{
    double sum = 0, clippedSum = 0;
    unsigned count = 0, clippedCount = 0;
    for (const BlockPair &pair : blockPairs(a, b, firstColumn)) {
        sum += pair.deltaE;
        ++count;
        if (pair.nearClipped) {
            clippedSum += pair.deltaE;
            ++clippedCount;
        }
    }
    BlockColour result;
    result.all = count ? sum / count : 0;
    result.nearClipped = clippedCount ? clippedSum / clippedCount : 0;
    result.nearClippedBlocks = clippedCount;
    return result;
}

// Sets only the mean lightness and the clipped share, leaving the other figures as they are. A
// pixel counts as clipped once any one channel reaches 254. The image must have pixels, as both
// results divide by their number.
void lightnessAndClipping(const RgbImage &image, Figures &figures)
{
    double lightness = 0;
    std::size_t clipped = 0;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t *p = image.rgb.data() + i * 3;
        const double rgb[3] = {double(p[0]), double(p[1]), double(p[2])};
        lightness += labOf(rgb).l;
        if (p[0] >= 254 || p[1] >= 254 || p[2] >= 254)
            ++clipped;
    }
    figures.meanLightness = lightness / double(pixels);
    figures.clippedPercent = 100.0 * double(clipped) / double(pixels);
}

RgbImage cameraArea(const CameraReference &reference, const RgbImage &output)
{
    if (output.width == reference.fullWidth && output.height == reference.fullHeight)
        return crop(output, reference.areaLeft, reference.areaTop, reference.areaWidth,
                    reference.areaHeight);
    return output;
}

// Searches on the given picture and resamples the found area once from it, so the result lines up
// with a preview resized to the same width and height.
RgbImage registeredCopy(const RgbImage &picture, const RgbImage &preview, unsigned width, unsigned height)
{
    const Area area = findPreviewArea(picture, preview);
    return resize(crop(picture, area.left, area.top, area.width, area.height), width, height);
}

} // namespace

// The 99th percentile of the luma steps to the right and lower neighbours, so the figure follows
// the sharpest edges and not the large smooth areas. The last row and column have no such
// neighbour and are skipped.
double detailFigure(const RgbImage &image)
{
    std::vector<float> gradients;
    gradients.reserve(std::size_t(image.width) * image.height);
    auto lumaAt = [&](unsigned x, unsigned y) {
        const std::uint8_t *p = image.rgb.data() + (std::size_t(y) * image.width + x) * 3;
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    for (unsigned y = 0; y + 1 < image.height; ++y)
        for (unsigned x = 0; x + 1 < image.width; ++x) {
            const double l = lumaAt(x, y);
            gradients.push_back(float(std::hypot(lumaAt(x + 1, y) - l, lumaAt(x, y + 1) - l)));
        }
    if (gradients.empty())
        return 0;
    auto nth = gradients.begin() + std::ptrdiff_t(gradients.size() * 0.99);
    // Puts just the wanted rank in place, which is enough here and cheaper than a full sort. For
    // 200 gradients that is index 198.
    std::nth_element(gradients.begin(), nth, gradients.end());
    return *nth;
}

FlatNoise flatNoise(const RgbImage &image)
{
    // The tenth of 16x16 blocks with the least luma variation, neither black nor clipped:
    // whatever colour varies there is noise.
    struct BlockNoise {
        double lumaDeviation, chromaDeviation;
    };
    std::vector<BlockNoise> blocks;
    for (unsigned by = 0; by + 16 <= image.height; by += 16)
        for (unsigned bx = 0; bx + 16 <= image.width; bx += 16) {
            double s[3] = {0, 0, 0}, q[3] = {0, 0, 0};
            for (unsigned y = by; y < by + 16; ++y)
                for (unsigned x = bx; x < bx + 16; ++x) {
                    const std::uint8_t *p = image.rgb.data() + (std::size_t(y) * image.width + x) * 3;
                    // Luma, then red minus green and blue minus green: the two differences stay
                    // constant over a grey area whatever its brightness.
                    const double v[3] = {0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2],
                                         double(p[0]) - p[1], double(p[2]) - p[1]};
                    for (int c = 0; c < 3; ++c) {
                        s[c] += v[c];
                        q[c] += v[c] * v[c];
                    }
                }
            const double n = 256;
            const double mean = s[0] / n;
            if (mean < 12 || mean > 240)
                continue;
            // Mean of squares less square of the mean. Rounding can make this slightly negative on
            // a flat block, and the square root would then give NaN.
            auto variance = [&](int c) { return std::max(0.0, q[c] / n - (s[c] / n) * (s[c] / n)); };
            blocks.push_back({std::sqrt(variance(0)), std::sqrt(variance(1) + variance(2))});
        }
    if (blocks.empty())
        return {};
    std::sort(blocks.begin(), blocks.end(),
              [](const BlockNoise &a, const BlockNoise &b) { return a.lumaDeviation < b.lumaDeviation; });
    // At least one block is used: 37 blocks give 3, and 9 still give 1.
    const std::size_t count = std::max<std::size_t>(1, blocks.size() / 10);
    FlatNoise noise;
    for (std::size_t i = 0; i < count; ++i) {
        noise.luma += blocks[i].lumaDeviation / double(count);
        noise.chroma += blocks[i].chromaDeviation / double(count);
    }
    return noise;
}

namespace {

double lumaOf(const RgbImage &image, unsigned x, unsigned y)
{
    const std::uint8_t *p = image.rgb.data() + (std::size_t(y) * image.width + x) * 3;
    return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
}

} // namespace

// Share of strong edge pixels, in percent, where the detailed picture leaves the range of luma
// that the plain one has nearby. Both must have the same size, or the result is 0.
double edgeOvershootPercent(const RgbImage &plain, const RgbImage &detailed)
{
    if (plain.width != detailed.width || plain.height != detailed.height || plain.width < 8)
        return 0;
    // Strong edges of the plain picture: the 2 % of pixels with the steepest luma.
    std::vector<float> gradient(std::size_t(plain.width) * plain.height, 0.f);
    // Differences across two pixels. The outermost rows and columns keep a gradient of 0 and so
    // cannot pass as edges.
    for (unsigned y = 1; y + 1 < plain.height; ++y)
        for (unsigned x = 1; x + 1 < plain.width; ++x)
            gradient[std::size_t(y) * plain.width + x] = float(std::hypot(
                lumaOf(plain, x + 1, y) - lumaOf(plain, x - 1, y),
                lumaOf(plain, x, y + 1) - lumaOf(plain, x, y - 1)));
    // nth_element reorders its input, and the gradients are still needed by position below, so it
    // works on a copy.
    std::vector<float> sorted = gradient;
    auto nth = sorted.begin() + std::ptrdiff_t(sorted.size() * 0.98);
    std::nth_element(sorted.begin(), nth, sorted.end());
    // The floor of 8 keeps a picture with hardly any edges from having its faint variation counted
    // as strong ones.
    const float strong = std::max(*nth, 8.f);
    std::size_t edges = 0, overshooting = 0;
    for (unsigned y = 2; y + 2 < plain.height; ++y)
        for (unsigned x = 2; x + 2 < plain.width; ++x) {
            if (gradient[std::size_t(y) * plain.width + x] < strong)
                continue;
            // Lowest and highest plain luma in the 5x5 neighbourhood; the loops above stay two
            // pixels off the border for it.
            double low = 255, high = 0;
            for (unsigned v = y - 2; v <= y + 2; ++v)
                for (unsigned u = x - 2; u <= x + 2; ++u) {
                    const double l = lumaOf(plain, u, v);
                    low = std::min(low, l);
                    high = std::max(high, l);
                }
            const double l = lumaOf(detailed, x, y);
            ++edges;
            // Ten levels of tolerance on each side: with a plain range of 40 to 200, a luma of 211
            // counts and 210 does not.
            overshooting += l > high + 10 || l < low - 10;
        }
    return edges ? 100.0 * double(overshooting) / double(edges) : 0;
}

// Colour left in the detailed picture as a percentage of the plain one's, in blocks that are both
// textured and colourful. 100 means the total is unchanged. The blocks are chosen on the plain
// picture alone, so the processing cannot influence the choice.
double texturedChromaKeptPercent(const RgbImage &plain, const RgbImage &detailed)
{
    if (plain.width != detailed.width || plain.height != detailed.height)
        return 0;
    // Blocks of 16x16 with texture (luma deviation) and colour (mean chroma) both in the
    // upper quarter of the plain picture's.
    struct TexturedBlock {
        unsigned x, y;
        double texture, chroma;
    };
    std::vector<TexturedBlock> blocks;
    auto chromaOf = [](const RgbImage &image, unsigned x, unsigned y) {
        const std::uint8_t *p = image.rgb.data() + (std::size_t(y) * image.width + x) * 3;
        return std::hypot(double(p[0]) - p[1], double(p[2]) - p[1]);
    };
    for (unsigned by = 0; by + 16 <= plain.height; by += 16)
        for (unsigned bx = 0; bx + 16 <= plain.width; bx += 16) {
            double s = 0, q = 0, chroma = 0;
            for (unsigned y = by; y < by + 16; ++y)
                for (unsigned x = bx; x < bx + 16; ++x) {
                    const double l = lumaOf(plain, x, y);
                    s += l;
                    q += l * l;
                    chroma += chromaOf(plain, x, y);
                }
            blocks.push_back({bx, by, std::sqrt(std::max(0.0, q / 256 - (s / 256) * (s / 256))), chroma / 256});
        }
    // Too few blocks for a meaningful upper quarter.
    if (blocks.size() < 16)
        return 0;
    // Takes a member pointer so that one function serves both fields. Of 16 values it returns
    // index 12 in order, which leaves four at or above the limit.
    auto quartile = [&](double TexturedBlock::*field) {
        std::vector<double> values;
        for (const TexturedBlock &block : blocks)
            values.push_back(block.*field);
        auto nth = values.begin() + std::ptrdiff_t(values.size() * 3 / 4);
        std::nth_element(values.begin(), nth, values.end());
        return *nth;
    };
    const double texture = quartile(&TexturedBlock::texture), colourful = quartile(&TexturedBlock::chroma);
    double before = 0, after = 0;
    for (const TexturedBlock &block : blocks) {
        if (block.texture < texture || block.chroma < colourful)
            continue;
        for (unsigned y = block.y; y < block.y + 16; ++y)
            for (unsigned x = block.x; x < block.x + 16; ++x) {
                before += chromaOf(plain, x, y);
                after += chromaOf(detailed, x, y);
            }
    }
    // Also covers the case that no block passes both limits, where the sum stays 0.
    return before > 0 ? 100.0 * after / before : 0;
}

// Measures each figure on the copy it needs: the plain PSNR without alignment, the colour,
// lightness and clipping figures on the aligned copy at comparison size, and detail and noise on
// the picture at its own resolution, since resizing would average both away.
Figures figuresOf(const CameraReference &reference, const RgbImage &output, unsigned comparisonWidth)
{
    Figures figures;
    const RgbImage picture = cameraArea(reference, output);
    const unsigned comparisonHeight = unsigned(std::lround(
        double(comparisonWidth) * reference.preview.height / reference.preview.width));
    const RgbImage target = resize(reference.preview, comparisonWidth, comparisonHeight);
    figures.plainPsnr = psnr(resize(picture, comparisonWidth, comparisonHeight), target);
    const RgbImage registered = registeredCopy(picture, reference.preview, comparisonWidth, comparisonHeight);
    figures.registeredPsnr = psnr(registered, target);
    const BlockColour colour = blockDeltaE(registered, target);
    figures.deltaE = colour.all;
    figures.nearClippedDeltaE = colour.nearClipped;
    figures.nearClippedBlocks = colour.nearClippedBlocks;
    lightnessAndClipping(registered, figures);
    figures.detail = detailFigure(picture);
    const FlatNoise noise = flatNoise(picture);
    figures.lumaNoise = noise.luma;
    figures.chromaNoise = noise.chroma;
    return figures;
}

// The same block comparison as in figuresOf, but returned block by block. Positions are in pixels
// of the comparison size; ours is the output and camera the preview.
std::vector<BlockPair> comparedBlocks(const CameraReference &reference, const RgbImage &output,
                                      unsigned comparisonWidth)
{
    const RgbImage picture = cameraArea(reference, output);
    const unsigned comparisonHeight = unsigned(std::lround(
        double(comparisonWidth) * reference.preview.height / reference.preview.width));
    const RgbImage target = resize(reference.preview, comparisonWidth, comparisonHeight);
    return blockPairs(registeredCopy(picture, reference.preview, comparisonWidth, comparisonHeight), target);
}

// Lab in polar form, with the hue in degrees and negative angles moved up by 360.
Lch lchOf(const double rgb[3])
{
    const Lab lab = labOf(rgb);
    Lch result;
    result.l = lab.l;
    result.c = std::hypot(lab.a, lab.b);
    result.h = std::atan2(lab.b, lab.a) * 180 / 3.14159265358979323846;
    if (result.h < 0)
        result.h += 360;
    return result;
}

// Turns both colours back into Lab and passes them to the overload above, so there is one formula
// for both forms.
double deltaE2000(const Lch &a, const Lch &b)
{
    const double toRadians = 3.14159265358979323846 / 180;
    return deltaE2000(Lab{a.l, a.c * std::cos(a.h * toRadians), a.c * std::sin(a.h * toRadians)},
                      Lab{b.l, b.c * std::cos(b.h * toRadians), b.c * std::sin(b.h * toRadians)});
}

// The preview's own figures, as a yardstick for those of an output. Both PSNR values are set to
// the 99 that psnr gives for identical pictures, and the colour differences keep their defaults.
Figures previewFigures(const CameraReference &reference, unsigned comparisonWidth)
{
    Figures figures;
    const unsigned comparisonHeight = unsigned(std::lround(
        double(comparisonWidth) * reference.preview.height / reference.preview.width));
    const RgbImage target = resize(reference.preview, comparisonWidth, comparisonHeight);
    figures.plainPsnr = figures.registeredPsnr = 99;
    lightnessAndClipping(target, figures);
    figures.detail = detailFigure(reference.preview);
    const FlatNoise noise = flatNoise(reference.preview);
    figures.lumaNoise = noise.luma;
    figures.chromaNoise = noise.chroma;
    return figures;
}

// Aligns on the whole picture and only then looks at the right half, so the left half still helps
// to find the frame. Only the registered PSNR and the colour difference are filled in.
Figures rightHalfFigures(const CameraReference &reference, const RgbImage &output,
                         unsigned comparisonWidth)
{
    Figures figures;
    const RgbImage picture = cameraArea(reference, output);
    const unsigned comparisonHeight = unsigned(std::lround(
        double(comparisonWidth) * reference.preview.height / reference.preview.width));
    const RgbImage target = resize(reference.preview, comparisonWidth, comparisonHeight);
    const RgbImage registered = registeredCopy(picture, reference.preview, comparisonWidth, comparisonHeight);
    // With an odd width the right part gets the extra column: 1001 gives a start at 500 and 501
    // columns.
    const unsigned half = comparisonWidth / 2;
    figures.registeredPsnr = psnr(crop(registered, half, 0, comparisonWidth - half, comparisonHeight),
                                  crop(target, half, 0, comparisonWidth - half, comparisonHeight));
    // Blocks start exactly at the middle, so none of them mixes in pixels from the left half.
    figures.deltaE = blockDeltaE(registered, target, half).all;
    return figures;
}

} // namespace rendering
