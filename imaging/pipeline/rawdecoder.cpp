// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawdecoder.h"

#include "failurecause.h"
#include "rendering.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

namespace imaging {

// LibRaw keeps the position and length of the image data to itself; a header-only
// or cut-off file shows there before any unpacking.
class RawDecoder::Processor : public LibRaw
{
public:
    // LibRaw goes on decoding damaged sensor data, into a picture that is black or
    // noise; the data error is kept to fail the file with.
    Processor() : LibRaw(LIBRAW_OPTIONS_NONE)
    {
        configureLibRaw(*this);
        set_dataerror_handler(noteDataError, this);
    }
    INT64 dataOffset() const { return libraw_internal_data.unpacker_data.data_offset; }
    unsigned dataSize() const { return libraw_internal_data.unpacker_data.data_size; }
    bool needsLibRawDevelopment() const
    {
        const auto &output = libraw_internal_data.internal_output_params;
        return output.fuji_width != 0 || output.zero_is_bad || output.raw_color;
    }
    Error dataError() const { return m_dataError; }
    // In LibRaw's words, as its own handler would print it.
    const std::string &dataErrorText() const { return m_dataErrorText; }

private:
    // LibRaw passes a negative offset when the data ran out.
    static void noteDataError(void *self, const char *, const int offset)
    {
        auto *processor = static_cast<Processor *>(self);
        if (processor->m_dataError != Error::Ok)
            return;
        processor->m_dataError = offset < 0 ? Error::InputTruncated : Error::ImageDataDamaged;
        processor->m_dataErrorText = offset < 0
            ? std::string("unexpected end of file")
            : "data corrupted at " + std::to_string(offset);
    }

    Error m_dataError = Error::Ok;
    std::string m_dataErrorText;
};

// The file's bytes as LibRaw reads them, noting whether it ever looked past their end:
// a file LibRaw cannot make sense of for that reason has been cut off.
class RawDecoder::Bytes : public LibRaw_buffer_datastream
{
public:
    // LibRaw only reads through the pointer it takes.
    explicit Bytes(ByteView bytes)
        : LibRaw_buffer_datastream(const_cast<std::uint8_t *>(bytes.data), bytes.size),
          m_size(INT64(bytes.size))
    {
    }
    int read(void *data, size_t size, size_t count) override
    {
        if (m_forgotten) {
            m_wantedMore = true;
            return 0;
        }
        const int got = LibRaw_buffer_datastream::read(data, size, count);
        if (size > 0 && count > 0 && got < int(count))
            m_wantedMore = true;
        return got;
    }
    int seek(INT64 offset, int whence) override
    {
        const INT64 target = whence == SEEK_SET ? offset
            : whence == SEEK_CUR                ? tell() + offset
                                                : m_size + offset;
        if (target > m_size)
            m_wantedMore = true;
        return LibRaw_buffer_datastream::seek(offset, whence);
    }
    bool wantedMore() const { return m_wantedMore; }
    // The bytes are about to go: every read after this finds the end of the file.
    void forget()
    {
        m_forgotten = true;
        m_size = 0;
    }
    int get_char() override
    {
        return m_forgotten ? -1 : LibRaw_buffer_datastream::get_char();
    }
    char *gets(char *s, int size) override
    {
        return m_forgotten ? nullptr : LibRaw_buffer_datastream::gets(s, size);
    }
    int scanf_one(const char *format, void *value) override
    {
        return m_forgotten ? EOF : LibRaw_buffer_datastream::scanf_one(format, value);
    }
    int eof() override { return m_forgotten ? 1 : LibRaw_buffer_datastream::eof(); }
    INT64 size() override { return m_forgotten ? 0 : LibRaw_buffer_datastream::size(); }
    int jpeg_src(void *jpegData) override
    {
        return m_forgotten ? -1 : LibRaw_buffer_datastream::jpeg_src(jpegData);
    }
    void *make_jas_stream() override
    {
        return m_forgotten ? nullptr : LibRaw_buffer_datastream::make_jas_stream();
    }

private:
    INT64 m_size;
    bool m_wantedMore = false;
    bool m_forgotten = false;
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
    case LIBRAW_IO_ERROR:
        return Error::InputTruncated;
    case LIBRAW_DATA_ERROR:
    case LIBRAW_BAD_CROP:
    case LIBRAW_TOO_BIG:
        return Error::ImageDataDamaged;
    default:
        return Error::NotRawImage;
    }
}

// A LibRaw call that failed: the code's error, and LibRaw's text as its cause.
Error failedLibRawCall(int code)
{
    pipeline::noteCause("LibRaw", libraw_strerror(code));
    return errorForLibRaw(code);
}

// Sensor data that is one value throughout is no picture: LibRaw leaves it so when it
// gives up on the compressed data without a word.
bool sensorDataIsConstant(const libraw_rawdata_t &raw, const libraw_image_sizes_t &sizes)
{
    const unsigned width = sizes.raw_width, height = sizes.raw_height;
    if (raw.raw_image) {
        const std::size_t pitch = sizes.raw_pitch / sizeof(std::uint16_t);
        const std::uint16_t first = raw.raw_image[0];
        for (unsigned y = 0; y < height; ++y) {
            const std::uint16_t *row = raw.raw_image + y * pitch;
            for (unsigned x = 0; x < width; ++x)
                if (row[x] != first)
                    return false;
        }
        return true;
    }
    const std::uint16_t *values = raw.color4_image ? &raw.color4_image[0][0]
        : raw.color3_image                          ? &raw.color3_image[0][0]
                                                    : nullptr;
    if (!values)
        return false;
    const std::size_t count = std::size_t(width) * height * (raw.color4_image ? 4 : 3);
    return std::all_of(values, values + count, [&](std::uint16_t v) { return v == values[0]; });
}

// A file that ends before the image data it announces is cut off, not something else.
bool cameraKnown(const libraw_iparams_t &identity)
{
    return identity.make[0] != '\0' || identity.model[0] != '\0';
}

// A camera LibRaw knows, in a file it cannot decode: the file is at fault.
bool cameraListed(const libraw_iparams_t &identity)
{
    const std::string name = std::string(identity.make) + " " + identity.model;
    for (const char *const *camera = LibRaw::cameraList(); camera && *camera; ++camera)
        if (name == *camera)
            return true;
    return false;
}

// LibRaw forgets what it found of a file it gave up on; the TIFF header a CR2 starts
// with still tells a cut-off RAW from other bytes that ran out.
bool startsLikeTiff(ByteView bytes)
{
    return bytes.size >= 4
        && (std::equal(bytes.begin(), bytes.begin() + 4, "II*\0")
            || std::equal(bytes.begin(), bytes.begin() + 4, "MM\0*"));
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

float adjustMaximumThreshold(const libraw_output_params_t &params)
{
    return params.adjust_maximum_thr > 0.99999f ? LIBRAW_DEFAULT_ADJUST_MAXIMUM_THRESHOLD
                                                : params.adjust_maximum_thr;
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
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return Error::InputUnreadable;
    const Error error = open(fd);
    ::close(fd);
    return error;
}

Error RawDecoder::open(int fd)
{
    close();
    // A file that cannot be read is told apart here; after this, LibRaw's read errors
    // mean that the data ends too early.
    if (const Error loaded = m_bytes.load(fd); loaded != Error::Ok)
        return loaded;
    const ByteView bytes = m_bytes.bytes();
    if (bytes.empty())
        return Error::NotRawImage;
    try {
        m_stream = std::make_unique<Bytes>(bytes);
        m_raw = std::make_unique<Processor>();
    } catch (const std::bad_alloc &) {
        close();
        return Error::OutOfMemory;
    }

    const int opened = m_raw->open_datastream(m_stream.get());
    if (opened != LIBRAW_SUCCESS) {
        Error error = errorForLibRaw(opened);
        // LibRaw looked for more than there is, or the image data lies beyond the end:
        // cut off. Bytes that are no RAW file run out the same way; only a CR2's header
        // or a named camera makes a RAW file. LibRaw names the camera of a file it knows
        // but cannot decode.
        const bool known = cameraKnown(m_raw->imgdata.idata);
        const INT64 offset = m_raw->dataOffset();
        const INT64 end = offset + static_cast<INT64>(m_raw->dataSize());
        const INT64 size = static_cast<INT64>(bytes.size);
        const bool rawFile = known || startsLikeTiff(bytes);
        const bool ranOut = m_stream->wantedMore() || error == Error::InputTruncated
            || (offset > 0 && (offset >= size || end > size));
        if (error != Error::OutOfMemory && ranOut)
            error = rawFile ? Error::InputTruncated : Error::NotRawImage;
        else if (error == Error::NotRawImage && known)
            error = cameraListed(m_raw->imgdata.idata) ? Error::ImageDataDamaged
                                                      : Error::CameraNotSupported;
        pipeline::noteCause("LibRaw", error == Error::InputTruncated ? "unexpected end of file"
                                                                     : libraw_strerror(opened));
        close();
        return error;
    }
    const INT64 size = static_cast<INT64>(bytes.size);
    const INT64 offset = m_raw->dataOffset();
    const INT64 end = offset + static_cast<INT64>(m_raw->dataSize());
    Error error = Error::Ok;
    if (m_raw->imgdata.idata.raw_count == 0 || m_raw->imgdata.sizes.raw_width == 0)
        error = cameraKnown(m_raw->imgdata.idata) ? Error::CameraNotSupported : Error::NotRawImage;
    else if (offset <= 0 || offset >= size || end > size)
        error = Error::InputTruncated;
    if (error != Error::Ok)
        close();
    return error;
}

Error RawDecoder::unpack()
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_unpacked)
        return Error::Ok;
    const int code = m_raw->unpack();
    if (code != LIBRAW_SUCCESS)
        return failedLibRawCall(code);
    if (m_raw->dataError() != Error::Ok) {
        pipeline::noteCause("LibRaw", m_raw->dataErrorText());
        return m_raw->dataError();
    }
    if (sensorDataIsConstant(m_raw->imgdata.rawdata, m_raw->imgdata.sizes))
        return Error::ImageDataDamaged;
    // The cells and the development both need the white level that LibRaw's
    // adjust_maximum finds; one pass over the sensor data finds it for both.
    SensorView view;
    m_brightest = 0;
    if (sensorView(view))
        m_brightest = brightestValue(view);
    m_unpacked = true;
    return Error::Ok;
}

bool RawDecoder::sensorView(SensorView &view) const
{
    const libraw_data_t &d = m_raw->imgdata;
    const libraw_rawdata_t &raw = d.rawdata;
    const libraw_image_sizes_t &sizes = raw.sizes;
    const libraw_colordata_t &colour = raw.color;
    if (!raw.raw_image || d.idata.filters < 1000 || sizes.raw_pitch < 2u * sizes.raw_width
        || std::size_t(sizes.left_margin) + sizes.width > sizes.raw_width
        || std::size_t(sizes.top_margin) + sizes.height > sizes.raw_height)
        return false;
    view.raw = raw.raw_image;
    view.pitch = sizes.raw_pitch / sizeof(std::uint16_t);
    view.left = sizes.left_margin;
    view.top = sizes.top_margin;
    view.width = sizes.width;
    view.height = sizes.height;
    view.colours = d.idata.colors == 4 ? 4 : 3;
    // LibRaw's adjust_bl: a repeating black pattern goes to the sites it covers.
    for (int row = 0; row < 16; ++row)
        for (int column = 0; column < 2; ++column) {
            const int filter = m_raw->FC(row, column) & 3;
            view.colour[row][column] = std::uint8_t(filter);
            unsigned black = colour.black + colour.cblack[filter];
            if (colour.cblack[4] && colour.cblack[5])
                black += colour.cblack[6 + (row % colour.cblack[4]) * colour.cblack[5]
                                       + column % colour.cblack[5]];
            view.black[row][column] = black;
        }
    const unsigned common = commonBlack(view);
    view.nominalWhite = colour.maximum > common ? colour.maximum - common : 0;
    view.adjustMaximumThreshold = adjustMaximumThreshold(d.params);
    view.brightest = m_brightest;
    return view.nominalWhite > 0;
}

bool RawDecoder::plainBayerMosaic(BayerMosaic &mosaic) const
{
    const libraw_data_t &d = m_raw->imgdata;
    const libraw_colordata_t &colour = d.rawdata.color;
    const libraw_image_sizes_t &sizes = d.sizes;
    const libraw_output_params_t &params = d.params;
    if (!d.rawdata.raw_image || d.idata.colors != 3 || d.idata.filters < 1000
        || sizes.pixel_aspect != 1.0 || sizes.width < 16 || sizes.height < 16
        || sizes.iwidth != sizes.width || sizes.iheight != sizes.height
        || m_raw->needsLibRawDevelopment() || colour.cblack[4] > 2 || colour.cblack[5] > 2
        || params.half_size || params.user_black >= 0 || params.user_sat > 0
        || params.user_flip >= 0 || params.green_matching || params.med_passes > 0
        || params.threshold > 0 || params.aber[0] != 1.0 || params.aber[2] != 1.0
        || params.bad_pixels || params.dark_frame)
        return false;
    for (int c = 0; c < 4; ++c)
        if (params.user_cblack[c] > -1000000)
            return false;
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
            if (colour.white[row][column])
                return false;
    auto &processor = const_cast<Processor &>(*m_raw);
    // The pattern must repeat every two rows and columns.
    for (int row = 0; row < 8; ++row)
        for (int column = 0; column < 8; ++column)
            if (processor.COLOR(row, column) != processor.COLOR(row & 1, column & 1))
                return false;

    mosaic.raw = d.rawdata.raw_image;
    mosaic.rawPitch = sizes.raw_pitch / sizeof(std::uint16_t);
    mosaic.visibleLeft = sizes.left_margin;
    mosaic.visibleTop = sizes.top_margin;
    mosaic.width = sizes.width;
    mosaic.height = sizes.height;
    SensorView view;
    if (!sensorView(view))
        return false;
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            const int site = processor.COLOR(row, column);
            if (site < 0 || site > 3)
                return false;
            mosaic.site[row][column] = site;
            mosaic.black[row][column] = view.black[row][column];
        }
    mosaic.commonBlack = commonBlack(view);
    mosaic.white = colour.maximum;
    mosaic.adjustMaximumThreshold = adjustMaximumThreshold(params);
    mosaic.knownWhite = whiteLevel(view);
    return true;
}

bool RawDecoder::releaseFileBytes()
{
    // LibRaw's own development reads some formats' correction data from the file; ours
    // needs only the sensor data.
    BayerMosaic mosaic;
    if (!m_raw || !m_unpacked || !plainBayerMosaic(mosaic))
        return false;
    m_stream->forget();
    m_bytes.release();
    return true;
}

Error RawDecoder::developRendered(const ColourMatrix &rendering, const WhiteBalance &balance,
                                  const ToneTable &table, RenderedImage &picture,
                                  const HueCorrection &hue)
{
    return developAndRender(rendering, balance, table, picture, hue);
}

Error RawDecoder::developRendered(const ColourMatrix &rendering, const WhiteBalance &balance,
                                  const DeepToneTable &table, RenderedImage &picture,
                                  const HueCorrection &hue)
{
    return developAndRender(rendering, balance, table, picture, hue);
}

template <typename Table>
Error RawDecoder::developAndRender(const ColourMatrix &rendering, const WhiteBalance &balance,
                                   const Table &table, RenderedImage &picture,
                                   const HueCorrection &hue)
{
    picture = RenderedImage();
    if (!m_raw || m_sensorDataReleased)
        return Error::BadArgument;
    if (!m_developed) {
        if (const Error error = unpack(); error != Error::Ok)
            return error;
        OwnDevelopment own;
        if (ownDevelopment(rendering, balance, own)) {
            const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
            const BandRenderer renderer(cameraAreaOf(sizes, sizes.width, sizes.height),
                                        sizes.flip, table, picture, hue);
            // The picture has taken what it could of the memory the fit freed at the
            // heap's top; the rest of what is free (the preview's, on the thread that
            // decoded it) goes back before the development's peak. The allocator keeps
            // freed memory otherwise (see the worker's environment).
            malloc_trim(0);
            m_sensorDataReleased = true;
            if (developBayerBands(own.mosaic, own.balance, own.matrix,
                                  [&renderer](const DevelopedRows &rows) { renderer.render(rows); },
                                  MosaicAfterwards::Released))
                return Error::Ok;
            m_sensorDataReleased = false;
            picture = RenderedImage();
        }
        // LibRaw's own development takes its room afresh.
        malloc_trim(0);
        if (const Error error = developWithLibRaw(rendering, balance); error != Error::Ok)
            return error;
    }
    picture = renderImage(image(), table, hue);
    return Error::Ok;
}

PixelArea RawDecoder::cameraArea() const
{
    if (!m_raw)
        return PixelArea();
    const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
    return cameraAreaOf(sizes, sizes.width, sizes.height);
}

int RawDecoder::flip() const
{
    return m_raw ? m_raw->imgdata.sizes.flip : 0;
}

std::unique_ptr<BayerBands> RawDecoder::bandByBand(const ColourMatrix &rendering,
                                                   const WhiteBalance &balance)
{
    if (!m_raw || m_sensorDataReleased || m_developed || unpack() != Error::Ok)
        return nullptr;
    const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
    OwnDevelopment own;
    if ((sizes.flip & 4) || !ownDevelopment(rendering, balance, own))
        return nullptr;
    auto bands = std::make_unique<BayerBands>(own.mosaic, own.balance, own.matrix,
                                              MosaicAfterwards::Released);
    if (!bands->ready())
        return nullptr;
    // The heap is not trimmed: the band buffers take over what the fit has just freed.
    m_sensorDataReleased = true;
    return bands;
}

void RawDecoder::combinedMatrix(const ColourMatrix &rendering, float (&combined)[3][4]) const
{
    // LibRaw's camera-to-sRGB matrix takes the rendering along at no extra cost. Once
    // unpacked, LibRaw develops from the copy of the colour data it made then.
    const libraw_colordata_t &colour = m_raw->imgdata.rawdata.color;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) {
            combined[i][j] = 0;
            for (int k = 0; k < 3; ++k)
                combined[i][j] += float(rendering[i][k]) * colour.rgb_cam[k][j];
        }
}

bool RawDecoder::ownDevelopment(const ColourMatrix &rendering, const WhiteBalance &balance,
                                OwnDevelopment &own) const
{
    if (!plainBayerMosaic(own.mosaic))
        return false;
    // The white balance LibRaw's scale_colors would choose with use_camera_wb.
    const libraw_colordata_t &colour = m_raw->imgdata.rawdata.color;
    own.balance = balance;
    if (!own.balance.isSet()) {
        if (colour.cam_mul[0] == -1)
            own.balance = autoWhiteBalance(own.mosaic);
        else if (colour.cam_mul[0] && colour.cam_mul[2])
            std::copy(colour.cam_mul, colour.cam_mul + 4, own.balance.multipliers);
        else
            std::copy(colour.pre_mul, colour.pre_mul + 4, own.balance.multipliers);
    }
    float combined[3][4];
    combinedMatrix(rendering, combined);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            own.matrix[i][j] = combined[i][j];
    return true;
}

Error RawDecoder::develop(const ColourMatrix &rendering, const WhiteBalance &balance,
                          Developer developer)
{
    if (!m_raw || m_sensorDataReleased)
        return Error::BadArgument;
    if (m_developed)
        return Error::Ok;
    if (const Error error = unpack(); error != Error::Ok)
        return error;
    OwnDevelopment own;
    if (developer == Developer::Fastest && ownDevelopment(rendering, balance, own)) {
        m_ownDevelopment = developBayer(own.mosaic, own.balance, own.matrix);
        if (m_ownDevelopment.pixels) {
            m_developed = true;
            return Error::Ok;
        }
    }
    return developWithLibRaw(rendering, balance);
}

Error RawDecoder::developWithLibRaw(const ColourMatrix &rendering, const WhiteBalance &balance)
{
    float combined[3][4];
    combinedMatrix(rendering, combined);
    std::copy(&combined[0][0], &combined[0][0] + 12, &m_raw->imgdata.rawdata.color.rgb_cam[0][0]);
    if (balance.isSet()) {
        // LibRaw's own choices would override the given multipliers.
        m_raw->imgdata.params.use_camera_wb = 0;
        m_raw->imgdata.params.use_auto_wb = 0;
        std::copy(balance.multipliers, balance.multipliers + 4, m_raw->imgdata.params.user_mul);
    }
    const int code = m_raw->dcraw_process();
    if (code != LIBRAW_SUCCESS)
        return failedLibRawCall(code);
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
    result.pixels =
        m_ownDevelopment.pixels ? m_ownDevelopment.pixels.get() : m_raw->imgdata.image;
    result.width = sizes.iwidth;
    result.height = sizes.iheight;
    result.flip = sizes.flip;
    result.cameraArea = cameraAreaOf(sizes, result.width, result.height);
    return result;
}

Error RawDecoder::cameraCells(unsigned cellSize, CameraCells &cells) const
{
    cells = CameraCells();
    if (!m_raw || !m_unpacked || m_sensorDataReleased || cellSize < 2 || cellSize % 2)
        return Error::BadArgument;
    SensorView view;
    if (!sensorView(view))
        return Error::NotRawImage;
    cells = cellMeans(view, cellSize);
    return cells.camera.empty() ? Error::NotRawImage : Error::Ok;
}

WhiteBalance whiteBalanceOf(const CameraMultipliers &multipliers)
{
    WhiteBalance balance;
    for (int c = 0; c < 4; ++c)
        balance.multipliers[c] = float(multipliers[c]);
    return balance;
}

CameraColour RawDecoder::cameraColour() const
{
    CameraColour result;
    if (!m_raw)
        return result;
    const libraw_colordata_t &colour =
        m_unpacked ? m_raw->imgdata.rawdata.color : m_raw->imgdata.color;
    result.colours = m_raw->imgdata.idata.colors == 4 ? 4 : 3;
    for (int i = 0; i < 3; ++i)
        for (unsigned j = 0; j < result.colours; ++j)
            result.cameraToSrgb[i][j] = colour.rgb_cam[i][j];
    // A fourth colour keeps its own multiplier; LibRaw gives one it lacks 1, as it
    // gives a three-colour sensor's second green green's.
    const bool fourColours = result.colours == 4;
    auto normalised = [fourColours](const float (&multipliers)[4], CameraMultipliers &balance) {
        if (!(multipliers[0] > 0 && multipliers[1] > 0 && multipliers[2] > 0))
            return false;
        for (int c = 0; c < 3; ++c)
            balance[c] = double(multipliers[c]) / double(multipliers[1]);
        balance[3] = !fourColours          ? 1.0
            : multipliers[3] > 0           ? double(multipliers[3]) / double(multipliers[1])
                                           : 1.0 / double(multipliers[1]);
        return true;
    };
    result.asShotRecorded = normalised(colour.cam_mul, result.asShot);
    normalised(colour.pre_mul, result.daylight);
    if (!result.asShotRecorded)
        result.asShot = result.daylight;
    return result;
}

ShotDetails RawDecoder::shotDetails() const
{
    ShotDetails details;
    if (!m_raw)
        return details;
    const libraw_imgother_t &other = m_raw->imgdata.other;
    details.isoSpeed = other.iso_speed;
    details.exposureTime = other.shutter;
    details.focalLength = other.focal_len;
    details.aperture = other.aperture;
    details.lens = lensName();
    return details;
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
    m_ownDevelopment = DevelopedPixels();
    m_raw.reset();
    m_stream.reset();
    m_bytes.release();
    m_unpacked = false;
    m_sensorDataReleased = false;
    m_developed = false;
}

} // namespace imaging
