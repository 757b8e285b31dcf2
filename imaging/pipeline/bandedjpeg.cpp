// SPDX-License-Identifier: GPL-3.0-or-later
#include "bandedjpeg.h"

#include "detail.h"
#include "parallelfor.h"
#include "rendering.h"
#include "thumbnail.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace imaging {

namespace {

// A band of sensor rows and the output rows it becomes.
struct Piece {
    unsigned band;
    unsigned outFirst, outEnd;
};

// The bands with rows in the camera's area, in the order of their output rows.
std::vector<Piece> piecesInOutputOrder(const BayerBands &bands, const PixelArea &area, int flip)
{
    std::vector<Piece> pieces;
    const unsigned rows = BayerBands::bandRows(), bottom = area.top + area.height;
    for (unsigned band = 0; band < bands.bands(); ++band) {
        const unsigned first = std::max(band * rows, area.top);
        const unsigned end = std::min((band + 1) * rows, bottom);
        if (first >= end)
            continue;
        if (flip & 2)
            pieces.push_back({band, bottom - end, bottom - first});
        else
            pieces.push_back({band, first - area.top, end - area.top});
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece &a, const Piece &b) { return a.outFirst < b.outFirst; });
    return pieces;
}

// The luma noise of the finished picture's rendering, from its sample rows alone,
// developed before any band: the sharpening of every band follows it.
double sampledNoise(BayerBands &bands, const RowRenderer &renderer)
{
    const unsigned width = renderer.width(), height = renderer.height();
    const std::size_t rowBytes = std::size_t(width) * 3;
    const std::vector<RowSpan> sample = noiseSampleRows(height);
    std::vector<std::size_t> start;
    std::size_t rows = 0;
    for (const RowSpan &span : sample) {
        start.push_back(rows);
        rows += span.end - span.first;
    }
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> sampled(rows * rowBytes);
    parallelForWith(unsigned(sample.size()), [&] {
        return [&, worker = BayerBands::Worker(bands)](unsigned i) mutable {
            const RowSpan &span = sample[i];
            const unsigned a = renderer.sourceRow(span.first);
            const unsigned b = renderer.sourceRow(span.end - 1);
            worker.developRows(std::min(a, b), std::max(a, b) + 1,
                               [&](const DevelopedRows &developed) {
                renderer.render(developed, [&](unsigned row) {
                    return sampled.data() + (start[i] + row - span.first) * rowBytes;
                });
            });
        };
    });
    // Spans of a small picture may overlap, on the same rows.
    return lumaNoise([&](unsigned y) -> const std::uint8_t * {
        for (std::size_t i = 0; i < sample.size(); ++i)
            if (y >= sample[i].first && y < sample[i].end)
                return sampled.data() + (start[i] + y - sample[i].first) * rowBytes;
        return nullptr;
    }, width, height);
}

// Which work may begin: a strip once every band of sensor rows that its detail reaches
// is rendered, a band of sensor rows once the rendered rows it overwrites in the ring
// are needed by no strip still to come. Strips go first, in order, then bands, in
// order; the threads take whichever may begin.
class Schedule
{
public:
    Schedule(std::vector<std::size_t> lastPieceOfStrip, std::vector<long> lastStripBeforePiece)
        : m_lastPiece(std::move(lastPieceOfStrip)), m_lastStrip(std::move(lastStripBeforePiece)),
          m_pieceDone(m_lastStrip.size(), false), m_stripDone(m_lastPiece.size(), false)
    {
    }

    // Runs strip(s) and piece(p) on the calling thread as they may begin, until every
    // strip is done or some thread failed.
    template <typename Strip, typename Piece>
    void serve(const Strip &strip, const Piece &piece)
    {
        std::unique_lock<std::mutex> held(m_lock);
        for (;;) {
            if (m_failed || m_stripsDone == m_stripDone.size())
                return;
            if (m_stripsTaken < m_stripDone.size()
                && m_piecesDone > m_lastPiece[m_stripsTaken]) {
                const std::size_t s = m_stripsTaken++;
                run(held, [&] { strip(unsigned(s)); });
                m_stripDone[s] = true;
                while (m_stripsDone < m_stripDone.size() && m_stripDone[m_stripsDone])
                    ++m_stripsDone;
            } else if (m_piecesTaken < m_pieceDone.size()
                       && long(m_stripsDone) > m_lastStrip[m_piecesTaken]) {
                const std::size_t p = m_piecesTaken++;
                run(held, [&] { piece(p); });
                m_pieceDone[p] = true;
                while (m_piecesDone < m_pieceDone.size() && m_pieceDone[m_piecesDone])
                    ++m_piecesDone;
            } else {
                m_changed.wait(held);
                continue;
            }
            m_changed.notify_all();
        }
    }

private:
    template <typename Work>
    void run(std::unique_lock<std::mutex> &held, const Work &work)
    {
        held.unlock();
        try {
            work();
        } catch (...) {
            held.lock();
            m_failed = true;
            m_changed.notify_all();
            throw;
        }
        held.lock();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    const std::vector<std::size_t> m_lastPiece;   // by strip: the last band it reaches
    const std::vector<long> m_lastStrip;          // by band: the last strip to be done first
    std::vector<bool> m_pieceDone, m_stripDone;
    std::size_t m_piecesTaken = 0, m_piecesDone = 0;   // done: how many in a row from the first
    std::size_t m_stripsTaken = 0, m_stripsDone = 0;
    bool m_failed = false;
};

} // namespace

bool bandedJpegFits(const PixelArea &cameraArea)
{
    return cameraArea.width >= 4 && cameraArea.height >= 4 && cameraArea.width <= 65535
        && cameraArea.height <= 65535;
}

void developBandedJpeg(BayerBands &bands, const PixelArea &cameraArea, int flip,
                       const ToneTable &table, const HueCorrection &hue, std::uint32_t quality,
                       BandedJpeg &jpeg)
{
    const RowRenderer renderer(cameraArea, flip & 3, table, hue);
    const unsigned width = cameraArea.width, height = cameraArea.height;
    const std::size_t rowBytes = std::size_t(width) * 3;
    jpeg.width = width;
    jpeg.height = height;
    jpeg.layout = jpegStripLayout(width, height, quality);
    const JpegStripLayout &layout = jpeg.layout;
    const unsigned stripRows = layout.stripRows;
    jpeg.strips.clear();
    jpeg.strips.resize(layout.strips);

    const double noise = sampledNoise(bands, renderer);
    // Detail bands within the strips, so that a strip is finished with its last band.
    const DetailSettings settings;
    const DetailBands layoutOfBands(width, height, noise, settings,
                                    std::min(detailBandRows(settings), stripRows));
    const unsigned bandsEach = stripRows / layoutOfBands.bandRows();
    auto detailBandsOf = [&](unsigned strip) {
        const unsigned first = strip * bandsEach;
        return std::make_pair(first, std::min(layoutOfBands.bands(), first + bandsEach));
    };

    // The rendered rows wait in a ring until the last strip that reaches them has its
    // detail. It holds every row a strip reaches and a band of sensor rows beyond,
    // which is what one thread needs to go on, and a strip more for each further thread.
    const std::vector<Piece> pieces = piecesInOutputOrder(bands, cameraArea, flip);
    if (pieces.empty())
        return;
    const unsigned threads = std::max(1u, usableThreads());
    std::vector<unsigned> readFirst(layout.strips), readEnd(layout.strips);
    unsigned span = 0;
    for (unsigned s = 0; s < layout.strips; ++s) {
        const auto [first, end] = detailBandsOf(s);
        readFirst[s] = layoutOfBands.reach(first).readFirst;
        readEnd[s] = layoutOfBands.reach(end - 1).readEnd;
        span = std::max(span, readEnd[s] - readFirst[s]);
    }
    const unsigned ringRows = std::min(height, span + BayerBands::bandRows()
                                       + (threads - 1) * stripRows);
    std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>> ring(std::size_t(ringRows)
                                                                         * rowBytes);
    const PictureRows rendered{ring.data(), rowBytes, ringRows};

    // What may wait for what: each strip for the band of sensor rows with its last row,
    // each band for the strips that read the rows its rows take the place of in the ring.
    std::vector<std::size_t> lastPiece(layout.strips);
    for (unsigned s = 0, p = 0; s < layout.strips; ++s) {
        while (p + 1 < pieces.size() && pieces[p].outEnd < readEnd[s])
            ++p;
        lastPiece[s] = p;
    }
    std::vector<long> lastStrip(pieces.size());
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        long before = -1;
        if (pieces[p].outEnd > ringRows) {
            const unsigned replaced = pieces[p].outEnd - 1 - ringRows;
            while (before + 1 < long(layout.strips)
                   && readFirst[std::size_t(before + 1)] <= replaced)
                ++before;
        }
        lastStrip[p] = before;
    }
    Schedule schedule(std::move(lastPiece), std::move(lastStrip));

    ThumbnailSums thumbnail(width, height);
    runOnThreads(std::min<std::size_t>(threads, std::max<std::size_t>(1, pieces.size())), [&] {
        BayerBands::Worker worker(bands);
        DetailBands detail(width, height, noise, settings, layoutOfBands.bandRows());
        RenderedImage strip;
        auto piece = [&](std::size_t p) {
            worker.develop(pieces[p].band, [&](const DevelopedRows &developed) {
                renderer.render(developed, [&](unsigned row) {
                    return ring.data() + std::size_t(row % ringRows) * rowBytes;
                });
            });
        };
        auto finish = [&](unsigned s) {
            const unsigned first = s * stripRows, end = std::min(height, first + stripRows);
            if (strip.rgb.empty()) {
                strip.width = width;
                strip.height = std::min(height, stripRows);
                strip.rgb.resize(std::size_t(strip.height) * rowBytes);
            }
            const auto [firstBand, endBand] = detailBandsOf(s);
            for (unsigned band = firstBand; band < endBand; ++band)
                detail.finish(band, rendered, [&strip, first, rowBytes](unsigned y) {
                    return strip.rgb.data() + std::size_t(y - first) * rowBytes;
                });
            thumbnail.addRows(first, end - first, strip.rgb.data(), rowBytes);
            if (s == 0) {
                jpeg.firstStrip = std::move(strip);
                strip = RenderedImage();
            } else
                jpeg.strips[s] = encodeJpegStrip(strip, 0, end - first, layout, nullptr, nullptr);
        };
        schedule.serve(finish, piece);
    });
    jpeg.thumbnail = thumbnail.jpeg();
}

Error writeBandedJpeg(int fd, BandedJpeg &jpeg, const std::vector<std::uint8_t> &iccProfile,
                      const std::vector<JpegSegment> &segments)
{
    if (jpeg.strips.empty() || jpeg.firstStrip.rgb.empty())
        return Error::Internal;
    jpeg.strips.front() = encodeJpegStrip(jpeg.firstStrip, 0, jpeg.firstStrip.height, jpeg.layout,
                                          &iccProfile, &segments);
    jpeg.firstStrip = RenderedImage();
    return writeJpegStrips(fd, jpeg.strips, jpeg.height);
}

} // namespace imaging
