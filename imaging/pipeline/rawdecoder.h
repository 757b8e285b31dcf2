// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Reads a RAW file with LibRaw and develops it to linear sRGB: the camera's white
// balance and colour matrix, highlights clipped, full resolution.

#include "velloran/imaging.h"
#include "bayerdevelopment.h"
#include "filebytes.h"
#include "huecorrection.h"
#include "sensorcells.h"
#include "tonecurve.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class LibRaw;

namespace imaging {

struct RenderedImage;

// A rectangle of the developed image, in its own pixel coordinates.
struct PixelArea {
    unsigned left = 0;
    unsigned top = 0;
    unsigned width = 0;
    unsigned height = 0;
};

// A view of the developed pixels, owned by the decoder: four 16-bit values per pixel,
// the first three linear sRGB with white at 65535.
struct DevelopedImage {
    const std::uint16_t (*pixels)[4] = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    PixelArea cameraArea;   // the part the camera keeps for its own JPEG
    int flip = 0;           // LibRaw's orientation code: 4 swap axes, 2 mirror rows, 1 mirror columns
};

// Sets up a LibRaw instance the way this library develops with it: the camera's white
// balance and colour matrix, sRGB, clipped highlights, no automatic brightening, PPG,
// 16 bits, and no report of damaged sensor data on standard error.
void configureLibRaw(LibRaw &raw);

// As the development takes them.
WhiteBalance whiteBalanceOf(const CameraMultipliers &multipliers);

// Balanced camera colour to linear sRGB, columns by LibRaw's colour index; a
// three-colour sensor's fourth column is 0.
using CameraMatrix = std::array<std::array<double, 4>, 3>;

// What the file says about its colour.
struct CameraColour {
    unsigned colours = 3;
    CameraMatrix cameraToSrgb{};
    CameraMultipliers asShot{{1, 1, 1, 1}};
    bool asShotRecorded = false;     // false: the camera left no as-shot balance
    CameraMultipliers daylight{{1, 1, 1, 1}};
};

// The shooting data LibRaw reads, also where Exiv2 finds none (CRW files).
struct ShotDetails {
    double isoSpeed = 0;
    double exposureTime = 0;  // seconds
    double focalLength = 0;   // mm
    double aperture = 0;      // f-number as LibRaw computes it
    std::string lens;
};

class RawDecoder
{
public:
    RawDecoder();
    ~RawDecoder();
    RawDecoder(const RawDecoder &) = delete;
    RawDecoder &operator=(const RawDecoder &) = delete;

    // Maps the whole of an open RAW file (or reads it, where it cannot be mapped) and
    // identifies it; decodes no image data yet. Everything after this works on those
    // bytes alone. See FileBytes for a file shortened meanwhile.
    Error open(int fd);
    // The same for a file named by path, for tools and tests.
    Error open(const std::string &path);
    // The file's bytes, as open() found them; empty after releaseFileBytes() or close().
    ByteView fileBytes() const { return m_bytes.bytes(); }
    // Reads the sensor data of the opened file.
    Error unpack();
    enum class Developer {
        Fastest,    // our banded development where the sensor allows, else LibRaw's
        LibRaw,     // always LibRaw's dcraw_process, for comparison
    };
    // Unpacks (if not done yet) and develops; the rendering matrix is applied on top
    // of the camera's colour matrix. Without a white balance, the file's own is used,
    // or LibRaw's automatic one where the file records none.
    Error develop(const ColourMatrix &rendering = identityColourMatrix(),
                  const WhiteBalance &balance = WhiteBalance(),
                  Developer developer = Developer::Fastest);
    // What develop() and then renderImage() of image() give, where our development
    // serves without a developed image of the whole sensor: each band of rows is
    // rendered as soon as it is developed, and the sensor data's pages are given back
    // as the bands no longer need them. image() stays empty then, and nothing more can
    // be developed or measured from the sensor data.
    // The hue correction comes between the development and the tone table.
    Error developRendered(const ColourMatrix &rendering, const WhiteBalance &balance,
                          const ToneTable &table, RenderedImage &picture,
                          const HueCorrection &hue = HueCorrection());
    Error developRendered(const ColourMatrix &rendering, const WhiteBalance &balance,
                          const DeepToneTable &table, RenderedImage &picture,
                          const HueCorrection &hue = HueCorrection());
    // What developRendered() develops, for a picture made a band at a time in the
    // caller's order (BayerBands, whose sensor data goes back as its bands are
    // developed): where our development serves, the picture's axes stay as the sensor's
    // and the image is not developed yet. Null otherwise, and nothing changes. Else
    // nothing more can be developed or measured from the sensor data, and the bands live
    // no longer than the decoder.
    std::unique_ptr<BayerBands> bandByBand(const ColourMatrix &rendering,
                                           const WhiteBalance &balance);
    // After open(): the part of the developed image that the picture shows, and LibRaw's
    // flip code that turns it upright (as in DevelopedImage).
    PixelArea cameraArea() const;
    int flip() const;
    // After unpack() and once nothing else reads the file's bytes (fileBytes()), gives
    // them back where our own development will develop the sensor data; LibRaw finds
    // the file empty after this. False where they are kept.
    bool releaseFileBytes();
    // After unpack(): cell means of the sensor data, cells of cellSize (even) pixels,
    // with the black and white levels the development uses.
    Error cameraCells(unsigned cellSize, CameraCells &cells) const;
    // After open().
    CameraColour cameraColour() const;
    ShotDetails shotDetails() const;
    // Valid after develop() until close().
    DevelopedImage image() const;
    // The lens name LibRaw found in the maker's notes, or empty.
    std::string lensName() const;
    // The camera's own JPEG preview embedded in the file, as JPEG bytes.
    Error embeddedPreview(std::vector<std::uint8_t> &jpeg);
    // Gives back all image memory at once.
    void close();

private:
    class Processor;
    class Bytes;
    bool plainBayerMosaic(BayerMosaic &mosaic) const;
    // What our own development of a plain Bayer sensor takes.
    struct OwnDevelopment {
        BayerMosaic mosaic;
        WhiteBalance balance;
        float matrix[3][3];
    };
    void combinedMatrix(const ColourMatrix &rendering, float (&combined)[3][4]) const;
    bool ownDevelopment(const ColourMatrix &rendering, const WhiteBalance &balance,
                        OwnDevelopment &own) const;
    Error developWithLibRaw(const ColourMatrix &rendering, const WhiteBalance &balance);
    template <typename Table>
    Error developAndRender(const ColourMatrix &rendering, const WhiteBalance &balance,
                           const Table &table, RenderedImage &picture, const HueCorrection &hue);
    bool sensorView(SensorView &view) const;

    std::unique_ptr<Bytes> m_stream;    // LibRaw reads through this, and outlives it
    std::unique_ptr<Processor> m_raw;
    FileBytes m_bytes;
    DevelopedPixels m_ownDevelopment;   // empty where LibRaw developed

    unsigned m_brightest = 0;           // above black, found once on unpacking
    bool m_unpacked = false;
    bool m_sensorDataReleased = false;
    bool m_developed = false;
};

} // namespace imaging
