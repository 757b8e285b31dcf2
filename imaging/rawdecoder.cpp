// SPDX-License-Identifier: GPL-3.0-or-later
#include "rawdecoder.h"

#include "threadcount.h"

#include <libraw/libraw.h>

#include <algorithm>
#include <vector>
#include <new>
#include <thread>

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
    // Any of these makes plainBayerMosaic() refuse the picture, so that develop() leaves it to
    // dcraw_process().
    bool needsLibRawDevelopment() const
    {
        const auto &output = libraw_internal_data.internal_output_params;
        return output.fuji_width != 0 || output.zero_is_bad || output.raw_color;
    }
};

namespace {

void ignoreDataError(void *, const char *, const int) {}

// Read errors fall into the default as well: open() has already shown that the file can be read,
// so they count against its contents.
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
    // The crop is given in coordinates of the whole sensor, so the margins come off first: a cleft
    // of 20 with a left margin of 12 starts at column 8 of the developed picture. A crop that is
    // absent, starts inside the margin or reaches past the picture gives way to the whole picture.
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
    // Drops whatever an earlier file left behind, so one decoder can open several files in turn.
    // Every failure below leaves m_raw empty, and the other methods take that as no file open.
    close();
    // A file that cannot be read is told apart here; after this, LibRaw's read errors
    // mean that the data ends too early.
    struct stat status;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The tests run in this order because status is filled in only when fstat succeeds.
    // Directories, pipes and devices count as unreadable.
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
    // Signed 64-bit sums, so that an offset and a length near the 32-bit limit do not wrap. In a
    // file of 1000 bytes, data at 800 with a length of 300 would end at 1100, so the file is
    // refused as cut off. A length of 0 passes as long as the offset lies inside the file.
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

// Needs an open file. A repeated call after success costs nothing, which lets develop() call this
// itself whether or not the caller did. The flag is set on success only.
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

// Tells whether the picture is simple enough for developBayer() and, if so, describes it in
// mosaic. Call it with the data unpacked, since it reads the raw samples. After false, mosaic may
// be partly filled and must not be used; develop() then goes on to LibRaw.
bool RawDecoder::plainBayerMosaic(BayerMosaic &mosaic) const
{
    const libraw_data_t &d = m_raw->imgdata;
    const libraw_colordata_t &colour = d.rawdata.color;
    const libraw_image_sizes_t &sizes = d.sizes;
    const libraw_output_params_t &params = d.params;
    // A filters value below 1000 does not describe a Bayer pattern in LibRaw. The other tests turn
    // away geometry, black patterns larger than 2x2 and LibRaw settings that the fast developer is
    // not told about, since mosaic has no field for them.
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
    // A white level that differs between sites cannot be expressed either, as mosaic carries a
    // single one.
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
    // LibRaw gives the pitch in bytes; the mosaic counts 16-bit samples.
    mosaic.rawPitch = sizes.raw_pitch / sizeof(std::uint16_t);
    mosaic.visibleLeft = sizes.left_margin;
    mosaic.visibleTop = sizes.top_margin;
    mosaic.width = sizes.width;
    mosaic.height = sizes.height;
    // The visible area must lie wholly within the raw data, and a row must not be longer than the
    // pitch, or reading by these numbers would run into the next row or past the buffer.
    if (std::size_t(sizes.left_margin) + sizes.width > sizes.raw_width
        || std::size_t(sizes.top_margin) + sizes.height > sizes.raw_height
        || mosaic.rawPitch < sizes.raw_width)
        return false;
    // LibRaw's adjust_bl: a repeating 2x2 black pattern goes to the sites, and the part
    // that all sites share is the common black, which the white level loses too.
    unsigned siteBlack[4];
    for (int c = 0; c < 4; ++c)
        siteBlack[c] = colour.cblack[c];
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column) {
            const int site = processor.COLOR(row, column);
            if (site < 0 || site > 3)
                return false;
            mosaic.site[row][column] = site;
            // The pattern's height and width sit in cblack[4] and cblack[5], its values from
            // cblack[6] on, row by row. With a 2x2 pattern, row 1 and column 0 take cblack[8]. A
            // height or width of 0 means no pattern, and the test also keeps the remainders from
            // dividing by zero.
            if (colour.cblack[4] && colour.cblack[5])
                siteBlack[site] += colour.cblack[6 + (row % colour.cblack[4]) * colour.cblack[5]
                                                 + column % colour.cblack[5]];
        }
    // With a black of 100 and site values of 3, 1, 1 and 2, the shared part is 1: the common black
    // becomes 101 and the four sites get 103, 101, 101 and 102.
    const unsigned shared = std::min({siteBlack[0], siteBlack[1], siteBlack[2], siteBlack[3]});
    mosaic.commonBlack = colour.black + shared;
    for (int row = 0; row < 2; ++row)
        for (int column = 0; column < 2; ++column)
            mosaic.black[row][column] = mosaic.commonBlack
                + siteBlack[mosaic.site[row][column]] - shared;
    mosaic.white = colour.maximum;
    mosaic.adjustMaximumThreshold = params.adjust_maximum_thr > 0.99999f
        ? LIBRAW_DEFAULT_ADJUST_MAXIMUM_THRESHOLD
        : params.adjust_maximum_thr;
    return true;
}

// Needs an open file and unpacks it if that has not been done. Once a picture is developed,
// further calls return Ok and ignore their arguments; another rendering or balance needs the file
// opened again.
Error RawDecoder::develop(const ColourMatrix &rendering, const WhiteBalance &balance,
                          Developer developer)
{
    if (!m_raw)
        return Error::BadArgument;
    if (m_developed)
        return Error::Ok;
    if (const Error error = unpack(); error != Error::Ok)
        return error;
    // LibRaw's camera-to-sRGB matrix takes the rendering along at no extra cost. Once
    // unpacked, LibRaw develops from the copy of the colour data it made then.
    libraw_colordata_t &colour = m_raw->imgdata.rawdata.color;
    // The product rendering × rgb_cam, so that camera colours go to sRGB first and then through
    // the rendering. The fourth column serves LibRaw's fourth colour.
    float combined[3][4] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 3; ++k)
                combined[i][j] += float(rendering[i][k]) * colour.rgb_cam[k][j];

    BayerMosaic mosaic;
    if (developer == Developer::Fastest && plainBayerMosaic(mosaic)) {
        // The white balance LibRaw's scale_colors would choose with use_camera_wb.
        WhiteBalance chosen = balance;
        if (!chosen.isSet()) {
            // A first multiplier of -1 asks for a balance measured from the picture itself.
            // Otherwise the camera's recorded multipliers are used when red and blue are both
            // present, and the pre_mul defaults when one is 0.
            if (colour.cam_mul[0] == -1)
                chosen = autoWhiteBalance(mosaic);
            else if (colour.cam_mul[0] && colour.cam_mul[2])
                std::copy(colour.cam_mul, colour.cam_mul + 4, chosen.multipliers);
            else
                std::copy(colour.pre_mul, colour.pre_mul + 4, chosen.multipliers);
        }
        // Three columns are enough here, because plainBayerMosaic() accepts only pictures of three
        // colours.
        float matrix[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                matrix[i][j] = combined[i][j];
        m_ownDevelopment = developBayer(mosaic, chosen, matrix);
        // Without pixels the LibRaw path below takes over. The colour data has not been altered up
        // to this point, so the rendering is not applied twice.
        if (m_ownDevelopment.pixels) {
            m_developed = true;
            return Error::Ok;
        }
    }

    // All 3x4 values are replaced in the unpacked copy, from which dcraw_process() starts.
    std::copy(&combined[0][0], &combined[0][0] + 12, &colour.rgb_cam[0][0]);
    if (balance.isSet()) {
        // LibRaw's own choices would override the given multipliers.
        m_raw->imgdata.params.use_camera_wb = 0;
        m_raw->imgdata.params.use_auto_wb = 0;
        std::copy(balance.multipliers, balance.multipliers + 4, m_raw->imgdata.params.user_mul);
    }
    const int code = m_raw->dcraw_process();
    if (code != LIBRAW_SUCCESS)
        return errorForLibRaw(code);
    if (!m_raw->imgdata.image)
        return Error::NotRawImage;
    m_developed = true;
    return Error::Ok;
}

// The pixels still belong to the decoder: the pointer is good only until close(), another open()
// or the decoder's end. Before a successful develop() the result is empty.
DevelopedImage RawDecoder::image() const
{
    DevelopedImage result;
    if (!m_developed)
        return result;
    const libraw_image_sizes_t &sizes = m_raw->imgdata.sizes;
    result.pixels =
        m_ownDevelopment.pixels ? m_ownDevelopment.pixels.get() : m_raw->imgdata.image;
    // These sizes hold for both developers, since plainBayerMosaic() insists that iwidth and
    // iheight equal the visible width and height.
    result.width = sizes.iwidth;
    result.height = sizes.iheight;
    result.flip = sizes.flip;
    result.cameraArea = cameraAreaOf(sizes, result.width, result.height);
    return result;
}

namespace {

// One Bayer row of cells of 4 pixels: the sums of its two colours, 3 apart in the
// sums, and whether any of its pixels reaches the clip level.
void sumPairs(const std::uint16_t *__restrict line, unsigned cells, unsigned clipLevel,
              std::uint32_t *__restrict evenSums, std::uint32_t *__restrict oddSums,
              std::uint8_t *__restrict clipped)
{
    // Sums and flags are added to, not set, so that the two rows of a cell can be passed one after
    // the other. A row of 10, 20, 12, 22 adds 22 to the even colour and 42 to the odd one.
    for (unsigned cell = 0; cell < cells; ++cell) {
        const std::uint16_t *p = line + std::size_t(cell) * 4;
        evenSums[std::size_t(cell) * 3] += std::uint32_t(p[0]) + p[2];
        oddSums[std::size_t(cell) * 3] += std::uint32_t(p[1]) + p[3];
        const unsigned top = std::max(std::max(p[0], p[1]), std::max(p[2], p[3]));
        clipped[cell] |= std::uint8_t(top >= clipLevel);
    }
}

} // namespace

// Reduces the undeveloped sensor data to one mean camera colour per square cell, black removed and
// white at 1, with a flag for cells that touch the clip level. It needs a successful unpack() and
// an even cell size of at least 2, so that a cell holds whole Bayer pairs. The cells are emptied
// before the checks, so an earlier result does not survive a refusal.
Error RawDecoder::cameraCells(unsigned cellSize, CameraCells &cells) const
{
    cells = CameraCells();
    if (!m_raw || !m_unpacked || cellSize < 2 || cellSize % 2)
        return Error::BadArgument;
    const libraw_rawdata_t &raw = m_raw->imgdata.rawdata;
    if (!raw.raw_image || m_raw->imgdata.idata.filters < 1000)
        return Error::NotRawImage;
    const libraw_image_sizes_t &sizes = raw.sizes;
    const libraw_colordata_t &colour = raw.color;
    // Columns and rows that do not fill a cell are left out: a width of 6003 with cells of 4 gives
    // 1500 cells and drops the last 3 columns.
    cells.width = sizes.width / cellSize;
    cells.height = sizes.height / cellSize;
    cells.cellSize = cellSize;
    if (cells.width == 0 || cells.height == 0)
        return Error::NotRawImage;
    cells.rgb.assign(std::size_t(cells.width) * cells.height, {0.f, 0.f, 0.f});
    cells.clipped.assign(cells.rgb.size(), 0);

    // The Bayer pattern repeats within 16 rows and 2 columns; the second green counts as green.
    int channelAt[16][2];
    double blackAt[16][2];
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 2; ++c) {
            // The second green shares the green channel but keeps its own black level, so the
            // black is looked up by the filter number, not by the channel.
            const int filter = m_raw->FC(r, c);
            channelAt[r][c] = filter == 3 ? 1 : filter;
            double black = double(colour.black) + colour.cblack[filter];
            if (colour.cblack[4] && colour.cblack[5])
                black += colour.cblack[6 + (r % colour.cblack[4]) * colour.cblack[5]
                                       + c % colour.cblack[5]];
            blackAt[r][c] = black;
        }
    const double white = double(colour.maximum) - double(colour.black);
    if (white <= 0)
        return Error::NotRawImage;
    // Compared with raw samples that still contain their black, so it is taken from the full
    // maximum: 16383 gives 16055.
    const unsigned clipLevel = unsigned(colour.maximum * 0.98);
    const std::size_t pitch = sizes.raw_pitch / 2;
    // Rows of cells on all usable cores; integer sums, the black taken off at the end.
    auto sumRows = [&](unsigned firstRow, unsigned endRow) {
        std::vector<std::uint32_t> sums(std::size_t(cells.width) * 3);
        for (unsigned cellRow = firstRow; cellRow < endRow; ++cellRow) {
            std::fill(sums.begin(), sums.end(), 0u);
            std::uint8_t *clipped = cells.clipped.data() + std::size_t(cellRow) * cells.width;
            double blackSum[3] = {0, 0, 0};
            unsigned count[3] = {0, 0, 0};
            // One pair of Bayer rows of each cell is enough for its mean.
            for (unsigned dy = 0; dy < 2; ++dy) {
                const unsigned row = cellRow * cellSize + dy;
                const std::uint16_t *line =
                    raw.raw_image + (row + sizes.top_margin) * pitch + sizes.left_margin;
                // The row counts from the top of the visible area, as it did when the tables were
                // filled; the margins enter only into the address of the samples.
                const int even = channelAt[row & 15][0], odd = channelAt[row & 15][1];
                // Black and counts grow in step with the samples. In an RGGB cell of 4, two rows
                // give 2 red, 4 green and 2 blue samples, each with its own site's black.
                blackSum[even] += blackAt[row & 15][0] * (cellSize / 2);
                blackSum[odd] += blackAt[row & 15][1] * (cellSize / 2);
                count[even] += cellSize / 2;
                count[odd] += cellSize / 2;
                // The two colours must differ because sumPairs() takes its sums as restrict
                // pointers, which may not lead to the same elements.
                if (cellSize == 4 && even != odd) {
                    // The usual cell, without the inner loop or its scatter.
                    sumPairs(line, cells.width, clipLevel, &sums[even], &sums[odd], clipped);
                    continue;
                }
                for (unsigned cell = 0; cell < cells.width; ++cell) {
                    const std::uint16_t *p = line + std::size_t(cell) * cellSize;
                    std::uint32_t evenSum = 0, oddSum = 0;
                    unsigned top = 0;
                    for (unsigned k = 0; k < cellSize; k += 2) {
                        evenSum += p[k];
                        oddSum += p[k + 1];
                        top = std::max(top, unsigned(std::max(p[k], p[k + 1])));
                    }
                    sums[cell * 3 + even] += evenSum;
                    sums[cell * 3 + odd] += oddSum;
                    if (top >= clipLevel)
                        clipped[cell] = 1;
                }
            }
            std::array<float, 3> *out = cells.rgb.data() + std::size_t(cellRow) * cells.width;
            // Mean above black as a share of the white range: a green sum of 4400 from 4 samples
            // with a black of 100 each and a range of 2000 gives 0.5. Noise below black becomes 0,
            // and so does a colour without samples, which would otherwise divide by zero.
            for (unsigned cell = 0; cell < cells.width; ++cell)
                for (int c = 0; c < 3; ++c)
                    out[cell][c] = count[c]
                        ? float(std::max(0.0, (double(sums[cell * 3 + c]) - blackSum[c]) / count[c] / white))
                        : 0.f;
        }
    };
    const unsigned workers = std::min(usableThreads(), 4u);
    // Rounded up, so that no row is left over. Ten rows on 4 workers go as 3, 3, 3 and 1; five
    // rows go as 2, 2 and 1, and the fourth worker's empty range starts no thread.
    const unsigned rowsEach = (cells.height + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (unsigned worker = 1; worker < workers; ++worker) {
        const unsigned first = worker * rowsEach, end = std::min(cells.height, first + rowsEach);
        if (first < end)
            threads.emplace_back(sumRows, first, end);
    }
    // The calling thread takes the first share. The others hold references to locals of this
    // method, so they must be joined before it returns.
    sumRows(0, std::min(cells.height, rowsEach));
    for (std::thread &thread : threads)
        thread.join();
    return Error::Ok;
}

WhiteBalance whiteBalanceOf(const RgbMultipliers &multipliers)
{
    WhiteBalance balance;
    for (int c = 0; c < 3; ++c)
        balance.multipliers[c] = float(multipliers[c]);
    // The fourth multiplier is for the second green, which gets the same gain as the first.
    balance.multipliers[3] = float(multipliers[1]);
    return balance;
}

CameraColour RawDecoder::cameraColour() const
{
    CameraColour result;
    if (!m_raw)
        return result;
    // The unpacked copy exists only after unpack(); before that the colour data read by open() is
    // used. Development through dcraw_process() leaves the rendering multiplied into that copy, so
    // a matrix read afterwards includes it.
    const libraw_colordata_t &colour =
        m_unpacked ? m_raw->imgdata.rawdata.color : m_raw->imgdata.color;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            result.cameraToSrgb[i][j] = colour.rgb_cam[i][j];
    // Scales the multipliers so that green is 1: 2048, 1024, 1536 become 2, 1, 1.5. Unless red,
    // green and blue are all above 0, it returns false and leaves the balance alone; the negated
    // test also catches NaN.
    auto normalised = [](const float (&multipliers)[4], RgbMultipliers &balance) {
        if (!(multipliers[0] > 0 && multipliers[1] > 0 && multipliers[2] > 0))
            return false;
        for (int c = 0; c < 3; ++c)
            balance[c] = double(multipliers[c]) / double(multipliers[1]);
        return true;
    };
    result.asShotRecorded = normalised(colour.cam_mul, result.asShot);
    normalised(colour.pre_mul, result.daylight);
    // Callers get a balance in asShot even when the camera recorded none; asShotRecorded tells the
    // two apart.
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
    // The name from the maker's notes is used only when the standard field is empty.
    return lens.Lens[0] ? lens.Lens : lens.makernotes.Lens;
}

// Needs an open file but no unpack(), as the preview is loaded separately from the sensor data.
// The bytes are copied, so they outlast close(). A preview in another format is refused, with jpeg
// left empty.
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

// Back to the state before open(); pointers handed out by image() are dead after this. Calling it
// with nothing open does no harm.
void RawDecoder::close()
{
    m_ownDevelopment = DevelopedPixels();
    m_raw.reset();
    m_unpacked = false;
    m_developed = false;
}

} // namespace imaging
