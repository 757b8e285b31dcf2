// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Develops the sensor values of a plain 2x2 Bayer sensor, as LibRaw unpacked them,
// the way LibRaw's dcraw_process does with PPG demosaicing, clipped highlights and
// sRGB output: black level, white balance, demosaicing and the colour matrix in one
// pass per band of rows, on every usable core. LibRaw runs its white balance and
// colour conversion on one core over the whole image each.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace imaging {

// Multipliers for the red, green, blue and second green sites, in LibRaw's order
// (cam_mul, user_mul). Only their ratios count.
struct WhiteBalance {
    float multipliers[4] = {0, 0, 0, 0};
    bool isSet() const { return multipliers[0] > 0 && multipliers[2] > 0; }
};

// A view of LibRaw's unpacked sensor values.
struct BayerMosaic {
    const std::uint16_t *raw = nullptr;
    std::size_t rawPitch = 0;               // values per row of raw
    unsigned visibleLeft = 0, visibleTop = 0;
    unsigned width = 0, height = 0;         // the visible area, the developed size
    int site[2][2] = {};                    // 0 red, 1 green, 2 blue, 3 second green
    unsigned black[2][2] = {};              // by row and column parity
    unsigned white = 0;                     // the nominal white level, black not taken off
    unsigned commonBlack = 0;               // the part of the black level all sites share
    float adjustMaximumThreshold = 0.75f;   // LibRaw's adjust_maximum_thr
    unsigned knownWhite = 0;                // where found already: the white level
                                            // after adjust_maximum, above commonBlack
};

// Gives back the pages of a developed image.
struct PixelPagesRelease {
    std::size_t bytes = 0;
    void operator()(std::uint16_t (*pixels)[4]) const;
};

// Four 16-bit values a pixel, rows top to bottom, the first three linear sRGB.
struct DevelopedPixels {
    std::unique_ptr<std::uint16_t[][4], PixelPagesRelease> pixels;
    unsigned width = 0;
    unsigned height = 0;
};

// LibRaw's automatic white balance (use_auto_wb), for files that record none: the mean
// of each colour over the blocks of 8 x 8 sensor values without a clipped one.
// Throws std::system_error.
WhiteBalance autoWhiteBalance(const BayerMosaic &mosaic);

// Developed rows [first, end) of the visible area, row `first` at pixels, rows `pitch`
// pixels apart; four values a pixel as in DevelopedPixels. Valid only while handed over.
struct DevelopedRows {
    const std::uint16_t (*pixels)[4] = nullptr;
    std::size_t pitch = 0;
    unsigned first = 0;
    unsigned end = 0;
};

// What becomes of the sensor values as the bands are developed.
enum class MosaicAfterwards {
    Kept,
    // Their pages go back to the system as soon as no band needs their rows any more,
    // while the picture fills: read after that, the mosaic's visible rows are zero.
    Released,
};

// Develops band after band into a buffer each thread keeps, and hands each band to
// take(), a few rows at a time and those in order, on the thread that developed it,
// the bands in no particular order: no image of the whole
// sensor at 16 bits is ever held. False, with nothing handed over, where the mosaic or
// the balance cannot be developed so. cameraToOutput: camera RGB to the output's linear
// RGB, rows of output. Throws std::bad_alloc, std::system_error or what take() throws.
bool developBayerBands(const BayerMosaic &mosaic, const WhiteBalance &balance,
                       const float (&cameraToOutput)[3][3],
                       const std::function<void(const DevelopedRows &)> &take,
                       MosaicAfterwards afterwards = MosaicAfterwards::Kept);

// The same development a band at a time, in the caller's order, each band on a thread
// of the caller's: for a picture that is made and written a band at a time.
class BayerBands
{
public:
    // ready() is false where developBayerBands() would develop nothing.
    BayerBands(const BayerMosaic &mosaic, const WhiteBalance &balance,
               const float (&cameraToOutput)[3][3],
               MosaicAfterwards afterwards = MosaicAfterwards::Kept);
    ~BayerBands();
    BayerBands(const BayerBands &) = delete;
    BayerBands &operator=(const BayerBands &) = delete;

    bool ready() const { return m_state != nullptr; }
    // Band b holds the visible rows [b * bandRows(), (b + 1) * bandRows()), the last
    // band fewer.
    unsigned bands() const { return m_bands; }
    static unsigned bandRows();

    // The buffers that one thread develops its bands in, for the life of the bands.
    class Worker
    {
    public:
        explicit Worker(BayerBands &bands);
        ~Worker();
        Worker(Worker &&) noexcept;
        // Develops the band as developBayerBands() does, handing its rows to take();
        // where released, the sensor data that no band needs any more goes back
        // afterwards.
        void develop(unsigned band, const std::function<void(const DevelopedRows &)> &take);
        // Develops the visible rows [first, end), whichever they are, and counts no band
        // as developed: for rows wanted before the bands, while the sensor data is whole.
        void developRows(unsigned first, unsigned end,
                         const std::function<void(const DevelopedRows &)> &take);

    private:
        struct Buffers;
        BayerBands *m_bands;
        std::unique_ptr<Buffers> m_buffers;
    };

private:
    struct State;
    std::unique_ptr<State> m_state;
    unsigned m_bands;
};

// The same bands gathered into one image, for comparisons with LibRaw's whole one.
DevelopedPixels developBayer(const BayerMosaic &mosaic, const WhiteBalance &balance,
                             const float (&cameraToOutput)[3][3]);

// What the tests' library changes here (see pipelinetesting.h); the program never does.
namespace developmentseam {
// The loops without the AVX2 instructions, even where the processor has them.
extern std::atomic<bool> plainOnly;
} // namespace developmentseam

} // namespace imaging
