#include "rawdecoder.h"

#include "bayerdeveloper.h"
#include "losslessjpeg.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <cstring>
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
    Processor() : LibRaw(LIBRAW_OPTIONS_NONE) {}
    INT64 dataOffset() const { return libraw_internal_data.unpacker_data.data_offset; }
    unsigned dataSize() const { return libraw_internal_data.unpacker_data.data_size; }
    int fujiWidth() const { return libraw_internal_data.internal_output_params.fuji_width; }

    // Routes the unpacking of CR2 sensor data through our faster decoder. LibRaw's own
    // development then no longer applies: a few of its later steps tell decoders apart
    // by their function, so that data is for developBayer() alone.
    bool preferFastLosslessJpeg()
    {
        if (std::strcmp(unpack_function_name(), "lossless_jpeg_load_raw()") != 0)
            return false;
        m_libRawLoader = load_raw;
        load_raw = static_cast<void (LibRaw::*)()>(&Processor::loadLosslessJpeg);
        return true;
    }

private:
    void loadLosslessJpeg();
    bool decodeLosslessJpeg(const std::vector<std::uint8_t> &data);

    void (LibRaw::*m_libRawLoader)() = nullptr;
};

void RawDecoder::Processor::loadLosslessJpeg()
{
    // LibRaw tells decoders apart by this pointer in what follows the unpacking (the
    // black level from the masked border, for one), so it gets its own back at once.
    load_raw = m_libRawLoader;
    LibRaw_abstract_datastream *input = libraw_internal_data.internal_data.input;
    const INT64 start = input->tell();
    const INT64 size = input->size() - start;
    try {
        std::vector<std::uint8_t> data;
        if (size > 0 && size < (INT64(1) << 31)) {
            data.resize(std::size_t(size));
            if (input->read(data.data(), 1, data.size()) != int(data.size()))
                data.clear();
        }
        if (!data.empty() && decodeLosslessJpeg(data))
            return;
    } catch (const std::bad_alloc &) {
        // LibRaw's decoder needs less memory.
    }
    // Whatever the fast decoder does not take, LibRaw decodes from the start again.
    input->seek(start, SEEK_SET);
    (this->*m_libRawLoader)();
}

// The same placement of the decoded values as LibRaw's lossless_jpeg_load_raw: the
// stream runs through vertical slices of the sensor, each row by row.
bool RawDecoder::Processor::decodeLosslessJpeg(const std::vector<std::uint8_t> &data)
{
    const auto &unpacker = libraw_internal_data.unpacker_data;
    const libraw_image_sizes_t &sizes = imgdata.sizes;
    if ((unpacker.load_flags & 1) || sizes.raw_width == 3984)
        return false;
    LosslessJpegDecoder decoder;
    if (!decoder.start(data.data(), data.size()))
        return false;
    const unsigned rawWidth = sizes.raw_width, rawHeight = sizes.raw_height;
    const std::size_t pitch = sizes.raw_pitch / sizeof(std::uint16_t);
    std::uint16_t *raw = imgdata.rawdata.raw_image;
    const ushort *curve = imgdata.color.curve;
    const ushort *slice = unpacker.cr2_slice;
    const unsigned samples = decoder.samplesPerRow();
    if (slice[0] && (slice[1] == 0 || slice[2] == 0))
        return false;
    if (std::uint64_t(samples) * decoder.rows() > std::uint64_t(rawWidth) * rawHeight + rawWidth)
        return false;

    std::vector<std::uint16_t> row(samples);
    // Position: slice index, its width and left edge, and the place inside it.
    unsigned sliceIndex = 0;
    unsigned sliceWidth = slice[0] ? slice[1] : rawWidth;
    unsigned sliceLeft = 0;
    unsigned y = 0, x = 0;
    for (unsigned jpegRow = 0; jpegRow < decoder.rows(); ++jpegRow) {
        if (!decoder.decodeRow(row.data()))
            return false;
        for (unsigned i = 0; i < samples; ++i) {
            // Slices that do not fit the sensor are LibRaw's to judge.
            if (sliceLeft + x >= rawWidth)
                return false;
            if (y < rawHeight)
                raw[y * pitch + sliceLeft + x] = curve[row[i]];
            if (++x >= sliceWidth) {
                x = 0;
                if (++y >= rawHeight && slice[0]) {
                    y = 0;
                    sliceLeft += sliceWidth;
                    ++sliceIndex;
                    sliceWidth = sliceIndex < slice[0] ? slice[1] : slice[2];
                }
            }
        }
    }
    return true;
}

namespace {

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

    libraw_output_params_t &params = m_raw->imgdata.params;
    params.use_camera_wb = 1;
    params.use_camera_matrix = 1;
    params.output_color = 1;    // sRGB
    params.highlight = 0;       // clip, so that blown highlights stay white
    params.no_auto_bright = 1;
    params.user_qual = 2;       // PPG
    params.output_bps = 16;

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
    m_path = path;
    return Error::Ok;
}

Error RawDecoder::unpack()
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_unpacked)
        return Error::Ok;
    m_unpackedByOwnDecoder = plainBayerCandidate() && m_raw->preferFastLosslessJpeg();
    const int code = m_raw->unpack();
    if (code != LIBRAW_SUCCESS)
        return errorForLibRaw(code);
    m_unpacked = true;
    return Error::Ok;
}

bool RawDecoder::plainBayerCandidate() const
{
    const libraw_data_t &d = m_raw->imgdata;
    if (d.idata.colors != 3 || d.idata.filters < 1000 || d.sizes.pixel_aspect != 1.0
        || m_raw->fujiWidth() != 0 || d.color.cam_mul[0] <= 0 || d.color.cam_mul[1] <= 0
        || d.color.cam_mul[2] <= 0)
        return false;
    auto &processor = const_cast<Processor &>(*m_raw);
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
            if (processor.COLOR(row, column) != processor.COLOR(row & 1, column & 1))
                return false;
    return true;
}

bool RawDecoder::bayerData(const ColourMatrix &rendering, BayerData &data) const
{
    if (!m_unpacked || m_developed)
        return false;
    const libraw_data_t &d = m_raw->imgdata;
    const libraw_colordata_t &colour = d.color;
    const libraw_image_sizes_t &sizes = d.sizes;
    if (!d.rawdata.raw_image || d.idata.colors != 3 || d.idata.filters < 1000
        || sizes.pixel_aspect != 1.0 || sizes.width < 16 || sizes.height < 16
        || m_raw->fujiWidth() != 0 || colour.cam_mul[0] <= 0 || colour.cam_mul[1] <= 0
        || colour.cam_mul[2] <= 0 || colour.cblack[4] > 2 || colour.cblack[5] > 2)
        return false;
    // The pattern must repeat every two rows and columns.
    auto &processor = const_cast<Processor &>(*m_raw);
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
            if (processor.COLOR(row, column) != processor.COLOR(row & 1, column & 1))
                return false;

    data.raw = d.rawdata.raw_image;
    data.rawPitch = sizes.raw_pitch / sizeof(std::uint16_t);
    data.visibleLeft = sizes.left_margin;
    data.visibleTop = sizes.top_margin;
    data.width = sizes.width;
    data.height = sizes.height;

    // As LibRaw: a white level lowered to the brightest value found when that is close
    // to the nominal one, and the white balance scaled up from the weakest channel, so
    // that a clipped pixel is clipped in all channels and comes out white.
    double white = double(colour.maximum) - colour.black;
    unsigned brightest = 0;
    for (unsigned row = 0; row < data.height; ++row) {
        const std::uint16_t *line = data.raw + (row + data.visibleTop) * data.rawPitch + data.visibleLeft;
        for (unsigned column = 0; column < data.width; ++column)
            brightest = std::max<unsigned>(brightest, line[column]);
    }
    const double dataWhite = double(brightest) - colour.black;
    if (dataWhite > 0 && dataWhite < white && dataWhite > white * d.params.adjust_maximum_thr)
        white = dataWhite;
    if (white <= 0)
        return false;
    double multiplier[4];
    for (int c = 0; c < 4; ++c)
        multiplier[c] = colour.cam_mul[c] > 0 ? colour.cam_mul[c] : colour.cam_mul[1];
    const double weakest = *std::min_element(multiplier, multiplier + 4);
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            const int site = processor.COLOR(row, column);
            data.colour[row][column] = site == 3 ? 1 : site;
            double black = double(colour.black) + colour.cblack[site];
            if (colour.cblack[4] && colour.cblack[5])
                black += colour.cblack[6 + (row % colour.cblack[4]) * colour.cblack[5]
                                       + column % colour.cblack[5]];
            data.black[row][column] = float(black);
            data.scale[row][column] = float(multiplier[site] / weakest * 65535.0 / white);
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0;
            for (int k = 0; k < 3; ++k)
                sum += rendering[i][k] * colour.rgb_cam[k][j];
            data.matrix[i][j] = float(sum);
        }
    data.cameraArea = cameraAreaOf(sizes, sizes.width, sizes.height);
    data.flip = sizes.flip;
    return true;
}

Error RawDecoder::develop(const ColourMatrix &rendering)
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_developed)
        return Error::Ok;
    if (m_unpackedByOwnDecoder) {
        // LibRaw develops only what it unpacked itself: read the file again its way.
        const std::string path = m_path;
        if (const Error error = open(path); error != Error::Ok)
            return error;
        const int code = m_raw->unpack();
        if (code != LIBRAW_SUCCESS)
            return errorForLibRaw(code);
        m_unpacked = true;
    }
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
    m_unpackedByOwnDecoder = false;
    m_developed = false;
    m_path.clear();
}

} // namespace imaging
