// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawdecoder.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <vector>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace imaging {

// LibRaw keeps the position and length of the image data to itself; a header-only
// or cut-off file shows there before any unpacking.
class RawDecoder::Processor : public LibRaw
{
public:
    Processor() : LibRaw(LIBRAW_OPTIONS_NONE) { configureLibRaw(*this); }
    INT64 dataOffset() const { return libraw_internal_data.unpacker_data.data_offset; }
    unsigned dataSize() const { return libraw_internal_data.unpacker_data.data_size; }
};

namespace {

void ignoreDataError(void *, const char *, const int) {}

Error errorForLibRaw(int code)
{
    switch (code) {
    case LIBRAW_SUCCESS:
        return Error::Ok;
    case LIBRAW_UNSUFFICIENT_MEMORY:
    case LIBRAW_MEMPOOL_OVERFLOW:
        return Error::OutOfMemory;
    default:
        return Error::NotRawImage;
    }
}

// The camera's own JPEG covers a little less than LibRaw's visible area.
PixelArea cameraAreaOf(const libraw_image_sizes_t &sizes, unsigned width, unsigned height)
{
    const libraw_raw_inset_crop_t &crop = sizes.raw_inset_crop;
    const int left = int(crop.cleft) - int(sizes.left_margin);
    const int top = int(crop.ctop) - int(sizes.top_margin);
    if (crop.cwidth > 0 && crop.cheight > 0 && crop.cleft != 0xffff && crop.ctop != 0xffff
        && left >= 0 && top >= 0 && unsigned(left) + crop.cwidth <= width
        && unsigned(top) + crop.cheight <= height)
        return {unsigned(left), unsigned(top), crop.cwidth, crop.cheight};
    return {0, 0, width, height};
}

} // namespace

void configureLibRaw(LibRaw &raw)
{
    // LibRaw reports damaged sensor data on standard error and goes on decoding; the
    // library never prints, and the rest of the picture is still worth having.
    raw.set_dataerror_handler(ignoreDataError, nullptr);
    libraw_output_params_t &params = raw.imgdata.params;
    params.use_camera_wb = 1;
    params.use_camera_matrix = 1;
    params.output_color = 1;    // sRGB
    params.highlight = 0;       // clip, so that blown highlights stay white
    params.no_auto_bright = 1;
    params.user_qual = 2;       // PPG
    params.output_bps = 16;
}

RawDecoder::RawDecoder() = default;

RawDecoder::~RawDecoder() = default;

Error RawDecoder::open(const std::string &path)
{
    close();
    // A file that cannot be read is told apart here; after this, LibRaw's read errors
    // mean that the data ends too early.
    struct stat status;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool readable = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (fd >= 0)
        ::close(fd);
    if (!readable)
        return Error::InputUnreadable;
    if (status.st_size == 0)
        return Error::NotRawImage;
    try {
        m_raw = std::make_unique<Processor>();
    } catch (const std::bad_alloc &) {
        return Error::OutOfMemory;
    }

    const int opened = m_raw->open_file(path.c_str());
    if (opened != LIBRAW_SUCCESS) {
        const Error error = errorForLibRaw(opened);
        close();
        return error;
    }
    const INT64 size = status.st_size;
    const INT64 offset = m_raw->dataOffset();
    const INT64 end = offset + static_cast<INT64>(m_raw->dataSize());
    if (m_raw->imgdata.idata.raw_count == 0 || m_raw->imgdata.sizes.raw_width == 0
        || offset <= 0 || offset >= size || end > size) {
        close();
        return Error::NotRawImage;
    }
    return Error::Ok;
}

Error RawDecoder::unpack()
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_unpacked)
        return Error::Ok;
    const int code = m_raw->unpack();
    if (code != LIBRAW_SUCCESS)
        return errorForLibRaw(code);
    m_unpacked = true;
    return Error::Ok;
}

Error RawDecoder::develop(const ColourMatrix &rendering)
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_developed)
        return Error::Ok;
    // LibRaw's camera-to-sRGB matrix takes the rendering along at no extra cost. Once
    // unpacked, LibRaw develops from the copy of the colour data it made then.
    float (&cameraToSrgb)[3][4] =
        m_unpacked ? m_raw->imgdata.rawdata.color.rgb_cam : m_raw->imgdata.color.rgb_cam;
    float combined[3][4] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                combined[i][j] += float(rendering[i][k]) * cameraToSrgb[k][j];
    std::copy(&combined[0][0], &combined[0][0] + 12, &cameraToSrgb[0][0]);
    if (const Error error = unpack(); error != Error::Ok)
        return error;
    const int code = m_raw->dcraw_process();
    if (code != LIBRAW_SUCCESS)
        return errorForLibRaw(code);
    if (!m_raw->imgdata.image)
        return Error::NotRawImage;
    m_developed = true;
    return Error::Ok;
}

DevelopedImage RawDecoder::image() const
{
    DevelopedImage result;
    if (!m_developed)
        return result;
    const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
    result.pixels = m_raw->imgdata.image;
    result.width = sizes.iwidth;
    result.height = sizes.iheight;
    result.flip = sizes.flip;
    result.cameraArea = cameraAreaOf(sizes, result.width, result.height);
    return result;
}

std::string RawDecoder::lensName() const
{
    if (!m_raw)
        return {};
    const libraw_lensinfo_t &lens = m_raw->imgdata.lens;
    return lens.Lens[0] ? lens.Lens : lens.makernotes.Lens;
}

Error RawDecoder::embeddedPreview(std::vector<std::uint8_t> &jpeg)
{
    jpeg.clear();
    if (!m_raw)
        return Error::BadArgument;
    const int code = m_raw->unpack_thumb();
    if (code != LIBRAW_SUCCESS)
        return errorForLibRaw(code);
    if (m_raw->imgdata.thumbnail.tformat != LIBRAW_THUMBNAIL_JPEG)
        return Error::NotRawImage;
    const libraw_thumbnail_t &thumb = m_raw->imgdata.thumbnail;
    jpeg.assign(reinterpret_cast<const std::uint8_t *>(thumb.thumb),
                reinterpret_cast<const std::uint8_t *>(thumb.thumb) + thumb.tlength);
    return Error::Ok;
}

void RawDecoder::close()
{
    m_raw.reset();
    m_unpacked = false;
    m_developed = false;
}

} // namespace imaging
