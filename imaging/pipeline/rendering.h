// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// Turns the developed image into the 8-bit RGB picture that is written: the camera's
// area cut out, turned upright, and tone-mapped.

#include "huecorrection.h"
#include "rawdecoder.h"
#include "tonecurve.h"
#include "unsetallocator.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace imaging {

// Leaves new elements uninitialised. Every byte of a picture is written once, by the
// thread that renders its row; zero-filling first would touch each page twice, the
// first time on a single core. The picture comes from the heap like anything else: it
// takes over, pages and all, what the fit has just freed at the heap's top.
template <typename T>
using UninitialisedAllocator = UnsetAllocator<T>;

struct RenderedImage {
    unsigned width = 0;
    unsigned height = 0;
    // rows top to bottom, 3 bytes a pixel
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> rgb;
    // the same at 16 bits a channel, for a picture rendered so; rgb is then empty
    std::vector<std::uint16_t, UninitialisedAllocator<std::uint16_t>> rgb16;
};

// The one step each developed pixel takes into the picture: linear 16-bit RGB, as
// developed, through the tone table.
template <typename Table, typename Channel>
inline void renderPixel(const std::uint16_t (&linear)[4], const Table &table, Channel *out)
{
    out[0] = table[linear[0]];
    out[1] = table[linear[1]];
    out[2] = table[linear[2]];
}

// The picture of a developed image, cut to the camera's area and turned upright by
// LibRaw's flip code, filled a band of developed rows at a time, each band as soon as it
// is developed, in any order and on any thread.
class BandRenderer
{
public:
    // Sizes the picture: rgb for a ToneTable, rgb16 for a DeepToneTable. Throws
    // std::bad_alloc when it does not fit in memory.
    // The hue correction acts on the developed linear values, before the tone table.
    BandRenderer(const PixelArea &cameraArea, int flip, const ToneTable &table,
                 RenderedImage &picture, const HueCorrection &hue = HueCorrection());
    BandRenderer(const PixelArea &cameraArea, int flip, const DeepToneTable &table,
                 RenderedImage &picture, const HueCorrection &hue = HueCorrection());
    // Rows outside the camera's area are passed over.
    void render(const DevelopedRows &rows) const;

private:
    void preparePages(void *start, std::size_t bytes);
    void bringInPages(const DevelopedRows &rows) const;

    PixelArea m_area;
    int m_flip;
    const ToneTable *m_table = nullptr;
    const DeepToneTable *m_deepTable = nullptr;
    RenderedImage &m_picture;
    bool m_corrected;
    HueWeights m_hue;
    char *m_pictureStart = nullptr;
    std::size_t m_pictureBytes = 0;
    std::uintptr_t m_firstPage = 0;   // of the whole huge pages, by index from address 0
    std::size_t m_hugePages = 0;
    std::unique_ptr<std::atomic<unsigned char>[]> m_pageStates;   // 0 untouched, 1 coming, 2 in
    struct PageArrival {
        std::mutex lock;
        std::condition_variable arrived;
    };
    std::unique_ptr<PageArrival> m_arrival;
};

// The same rendering into rows kept wherever the caller keeps them, for a picture made
// a band at a time: output row r goes to rowAt(r). For a picture whose axes stay as the
// sensor's (the flip's bit 4 is left out), in 8 bits.
class RowRenderer
{
public:
    RowRenderer(const PixelArea &cameraArea, int flip, const ToneTable &table,
                const HueCorrection &hue = HueCorrection());
    unsigned width() const { return m_area.width; }
    unsigned height() const { return m_area.height; }
    // The developed row that output row r comes from.
    unsigned sourceRow(unsigned outputRow) const;
    // Rows outside the camera's area are passed over.
    void render(const DevelopedRows &rows,
                const std::function<std::uint8_t *(unsigned outputRow)> &rowAt) const;

private:
    PixelArea m_area;
    int m_flip;
    const ToneTable &m_table;
    bool m_corrected;
    HueWeights m_hue;
};

// The whole developed image at once, in bands of rows on all cores.
// Throws std::bad_alloc when the picture does not fit in memory.
RenderedImage renderImage(const DevelopedImage &image, const ToneTable &table,
                          const HueCorrection &hue = HueCorrection());
// The same at 16 bits a channel, into rgb16.
RenderedImage renderImage(const DevelopedImage &image, const DeepToneTable &table,
                          const HueCorrection &hue = HueCorrection());

} // namespace imaging
