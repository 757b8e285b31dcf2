// SPDX-License-Identifier: GPL-3.0-or-later
#include "rendering.h"

#include "parallelfor.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

namespace imaging {

namespace {

// The size of a transparent huge page on x86-64 and most others.
constexpr std::size_t hugePageBytes = std::size_t(2) << 20;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// Bands small enough that a portrait's band, read across its rows for each output row,
// stays in the cache.
constexpr unsigned renderedBandRows = 64;

void sizePicture(const PixelArea &area, int flip, RenderedImage &picture, bool deep)
{
    const bool swapAxes = flip & 4;
    picture.width = swapAxes ? area.height : area.width;
    picture.height = swapAxes ? area.width : area.height;
    const std::size_t values = std::size_t(picture.width) * picture.height * 3;
    if (deep)
        picture.rgb16.resize(values);
    else
        picture.rgb.resize(values);
}

// The camera area's pixel (sourceRow, sourceColumn) goes where LibRaw's own output puts
// it: with axes kept to (sourceRow, sourceColumn), with axes swapped to (sourceColumn,
// sourceRow), each mirrored by its flip bit (2 for the rows, 1 for the columns).
// count developed pixels, source stepping by sourceStep pixels, into the picture at out
// stepping by outStep values; corrected by hue where hue is given, a run at a time.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool fourPixelStores = true;
#else
constexpr bool fourPixelStores = false;
#endif

// Four 8-bit pixels, value(k, c) giving channel c of the k-th of them in the order of
// their addresses, in two stores instead of twelve: the stores, not the lookups, are
// what the render waits on.
template <typename Value>
inline void renderFour(const ToneTable &table, Value value, std::uint8_t *lowest)
{
    auto toned = [&](unsigned k, unsigned c) { return std::uint64_t(table[value(k, c)]); };
    const std::uint64_t low = toned(0, 0) | toned(0, 1) << 8 | toned(0, 2) << 16 |
                              toned(1, 0) << 24 | toned(1, 1) << 32 | toned(1, 2) << 40 |
                              toned(2, 0) << 48 | toned(2, 1) << 56;
    const std::uint32_t high =
        std::uint32_t(toned(2, 2) | toned(3, 0) << 8 | toned(3, 1) << 16 | toned(3, 2) << 24);
    std::memcpy(lowest, &low, sizeof low);
    std::memcpy(lowest + sizeof low, &high, sizeof high);
}

// count pixels from value(i, c), into out stepping by outStep values: four at a time
// where out steps by whole 8-bit pixels either way.
template <typename Table, typename Channel, typename Value>
void tonePixels(unsigned count, Value value, const Table &table, Channel *out,
                std::ptrdiff_t outStep)
{
    unsigned i = 0;
    if constexpr (std::is_same<Table, ToneTable>::value && fourPixelStores) {
        if (outStep == 3) {
            for (; i + 4 <= count; i += 4)
                renderFour(table, [&](unsigned k, unsigned c) { return value(i + k, c); },
                           out + std::ptrdiff_t(i) * 3);
        } else if (outStep == -3) {
            for (; i + 4 <= count; i += 4)
                renderFour(table, [&](unsigned k, unsigned c) { return value(i + 3 - k, c); },
                           out - std::ptrdiff_t(i + 3) * 3);
        }
    }
    for (; i < count; ++i) {
        const std::uint16_t linear[4] = {value(i, 0), value(i, 1), value(i, 2), 0};
        renderPixel(linear, table, out + std::ptrdiff_t(i) * outStep);
    }
}

template <typename Table, typename Channel>
void renderRun(const std::uint16_t (*source)[4], std::ptrdiff_t sourceStep, unsigned count,
               const HueWeights *hue, const Table &table, Channel *out, std::ptrdiff_t outStep)
{
    if (!hue) {
        // Straight from the developed rows the render waits on their reads: fewer stores
        // would only cost the instructions that put the bytes together.
        for (unsigned i = 0; i < count; ++i, source += sourceStep, out += outStep)
            renderPixel(*source, table, out);
        return;
    }
    std::uint16_t linear[3][correctionRun];
    for (unsigned done = 0; done < count; done += unsigned(correctionRun)) {
        const unsigned n = std::min(unsigned(correctionRun), count - done);
        correctPixels(*hue, source, sourceStep, n, linear[0], linear[1], linear[2]);
        tonePixels(n, [&](unsigned i, unsigned c) { return linear[c][i]; }, table, out, outStep);
        out += std::ptrdiff_t(n) * outStep;
        source += std::ptrdiff_t(n) * sourceStep;
    }
}

// Output row r of the picture at rowAt(r).
template <typename Table, typename RowAt>
void renderBand(const DevelopedRows &rows, const PixelArea &area, int flip, const Table &table,
                const HueWeights *hue, const RowAt &rowAt)
{
    const unsigned first = std::max(rows.first, area.top);
    const unsigned end = std::min(rows.end, area.top + area.height);
    if (first >= end)
        return;
    const std::ptrdiff_t rowsPitch = std::ptrdiff_t(rows.pitch);
    const std::uint16_t(*const origin)[4] =
        rows.pixels + std::ptrdiff_t(first - rows.first) * rowsPitch + area.left;
    const long lastRow = long(area.height) - 1, lastColumn = long(area.width) - 1;
    const long top = long(first - area.top);
    if (!(flip & 4)) {
        const std::ptrdiff_t step = (flip & 1) ? -3 : 3;
        for (unsigned row = first; row < end; ++row) {
            const long sourceRow = long(row - area.top);
            const long outRow = (flip & 2) ? lastRow - sourceRow : sourceRow;
            auto *out = rowAt(outRow) + ((flip & 1) ? lastColumn * 3 : 0);
            renderRun(origin + (row - first) * rowsPitch, 1, area.width, hue, table, out, step);
        }
        return;
    }
    // Each sensor column becomes an output row: the band's rows are read down each
    // column, so that the writes run along the output row.
    const std::ptrdiff_t step = (flip & 2) ? -3 : 3;
    const unsigned count = end - first;
    for (unsigned column = 0; column < area.width; ++column) {
        const long outRow = (flip & 1) ? lastColumn - long(column) : long(column);
        auto *out = rowAt(outRow) + ((flip & 2) ? (lastRow - top) * 3 : top * 3);
        renderRun(origin + column, rowsPitch, count, hue, table, out, step);
    }
}

template <typename Table>
RenderedImage renderWhole(const DevelopedImage &image, const Table &table, const HueCorrection &hue)
{
    RenderedImage result;
    const BandRenderer renderer(image.cameraArea, image.flip, table, result, hue);
    const PixelArea &area = image.cameraArea;
    onRows(area.height, [&](unsigned first, unsigned end) {
        DevelopedRows rows;
        rows.pixels = image.pixels + std::size_t(area.top + first) * image.width;
        rows.pitch = image.width;
        rows.first = area.top + first;
        rows.end = area.top + end;
        renderer.render(rows);
    }, renderedBandRows);
    return result;
}

} // namespace

BandRenderer::BandRenderer(const PixelArea &cameraArea, int flip, const ToneTable &table,
                           RenderedImage &picture, const HueCorrection &hue)
    : m_area(cameraArea), m_flip(flip), m_table(&table), m_picture(picture),
      m_corrected(!hue.isIdentity()), m_hue(hueWeights(hue))
{
    sizePicture(m_area, m_flip, m_picture, false);
    preparePages(m_picture.rgb.data(), m_picture.rgb.size());
}

BandRenderer::BandRenderer(const PixelArea &cameraArea, int flip, const DeepToneTable &table,
                           RenderedImage &picture, const HueCorrection &hue)
    : m_area(cameraArea), m_flip(flip), m_deepTable(&table), m_picture(picture),
      m_corrected(!hue.isIdentity()), m_hue(hueWeights(hue))
{
    sizePicture(m_area, m_flip, m_picture, true);
    preparePages(m_picture.rgb16.data(), m_picture.rgb16.size() * 2);
}

void BandRenderer::preparePages(void *start, std::size_t bytes)
{
    // The huge pages that lie wholly inside the picture; the part pages at its two ends
    // may hold other memory, and are faulted in as they are written.
    const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t firstPage = (from + hugePageBytes - 1) / hugePageBytes;
    const std::uintptr_t endPage = (from + bytes) / hugePageBytes;
    if (bytes == 0 || endPage <= firstPage)
        return;
    m_pictureStart = static_cast<char *>(start);
    m_pictureBytes = bytes;
    m_firstPage = firstPage;
    m_hugePages = endPage - firstPage;
    m_pageStates = std::make_unique<std::atomic<unsigned char>[]>(m_hugePages);
    for (std::size_t page = 0; page < m_hugePages; ++page)
        m_pageStates[page].store(0, std::memory_order_relaxed);
    m_arrival = std::make_unique<PageArrival>();
}

// Threads rendering neighbouring bands write into the same huge page at about the same
// time; faulting it in at once, each would zero a huge page of its own and all but one
// would then throw theirs away. So the first thread to reach a huge page brings it in
// whole, and any other that needs it waits until it is there: asleep, since with every
// core busy a thread that only yields takes time from the one zeroing the page. Pages
// are brought in as the bands reach them, so the picture grows as the sensor data is
// given back.
void BandRenderer::bringInPages(const DevelopedRows &rows) const
{
    if (!m_pageStates)
        return;
    const unsigned first = std::max(rows.first, m_area.top);
    const unsigned end = std::min(rows.end, m_area.top + m_area.height);
    if (first >= end)
        return;
    std::size_t low = 0, high = m_pictureBytes;
    if (!(m_flip & 4)) {
        // The band's rows are whole output rows, mirrored or not.
        const std::size_t rowBytes = std::size_t(m_picture.width) * (m_table ? 3 : 6);
        const unsigned lastRow = m_area.height - 1;
        const unsigned from = first - m_area.top, to = end - 1 - m_area.top;
        const unsigned outFirst = (m_flip & 2) ? lastRow - to : from;
        const unsigned outLast = (m_flip & 2) ? lastRow - from : to;
        low = std::size_t(outFirst) * rowBytes;
        high = std::size_t(outLast + 1) * rowBytes;
    }
    if (high <= low)
        return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(m_pictureStart);
    const std::uintptr_t lowPage = std::max<std::uintptr_t>((start + low) / hugePageBytes, m_firstPage);
    const std::uintptr_t highPage = std::min<std::uintptr_t>((start + high - 1) / hugePageBytes,
                                                             m_firstPage + m_hugePages - 1);
    for (std::uintptr_t page = lowPage; page <= highPage; ++page) {
        std::atomic<unsigned char> &state = m_pageStates[page - m_firstPage];
        unsigned char untouched = 0;
        if (state.compare_exchange_strong(untouched, 1, std::memory_order_acq_rel)) {
            // Without MADV_POPULATE_WRITE (before Linux 5.14) the writes fault it in.
            madvise(reinterpret_cast<void *>(page * hugePageBytes), hugePageBytes,
                    MADV_POPULATE_WRITE);
            {
                const std::lock_guard<std::mutex> held(m_arrival->lock);
                state.store(2, std::memory_order_release);
            }
            m_arrival->arrived.notify_all();
        } else if (state.load(std::memory_order_acquire) != 2) {
            std::unique_lock<std::mutex> held(m_arrival->lock);
            m_arrival->arrived.wait(
                held, [&state] { return state.load(std::memory_order_acquire) == 2; });
        }
    }
}

void BandRenderer::render(const DevelopedRows &rows) const
{
    bringInPages(rows);
    const HueWeights *hue = m_corrected ? &m_hue : nullptr;
    const std::ptrdiff_t pitch = std::ptrdiff_t(m_picture.width) * 3;
    if (m_table) {
        std::uint8_t *const picture = m_picture.rgb.data();
        renderBand(rows, m_area, m_flip, *m_table, hue,
                   [picture, pitch](long row) { return picture + row * pitch; });
    } else {
        std::uint16_t *const picture = m_picture.rgb16.data();
        renderBand(rows, m_area, m_flip, *m_deepTable, hue,
                   [picture, pitch](long row) { return picture + row * pitch; });
    }
}

RowRenderer::RowRenderer(const PixelArea &cameraArea, int flip, const ToneTable &table,
                         const HueCorrection &hue)
    : m_area(cameraArea), m_flip(flip & 3), m_table(table), m_corrected(!hue.isIdentity()),
      m_hue(hueWeights(hue))
{
}

unsigned RowRenderer::sourceRow(unsigned outputRow) const
{
    return m_area.top + ((m_flip & 2) ? m_area.height - 1 - outputRow : outputRow);
}

void RowRenderer::render(const DevelopedRows &rows,
                         const std::function<std::uint8_t *(unsigned outputRow)> &rowAt) const
{
    renderBand(rows, m_area, m_flip, m_table, m_corrected ? &m_hue : nullptr,
               [&rowAt](long row) { return rowAt(unsigned(row)); });
}

RenderedImage renderImage(const DevelopedImage &image, const ToneTable &table,
                          const HueCorrection &hue)
{
    return renderWhole(image, table, hue);
}

RenderedImage renderImage(const DevelopedImage &image, const DeepToneTable &table,
                          const HueCorrection &hue)
{
    return renderWhole(image, table, hue);
}

} // namespace imaging
