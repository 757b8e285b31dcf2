// SPDX-License-Identifier: GPL-3.0-or-later
#include "thumbnail.h"

#include "parallelfor.h"
#include "vectorclones.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <type_traits>

namespace imaging {

namespace {

struct TurboJpegCloser {
    void operator()(void *handle) const { tjDestroy(handle); }
};

// Adds a row's samples to the sums of their columns.
template <typename Sample, typename Sum>
VELLORAN_VECTOR_CLONES void addRow(const Sample *__restrict row, std::size_t samples,
                                   Sum *__restrict sums)
{
    for (std::size_t i = 0; i < samples; ++i)
        sums[i] += row[i];
}

// Each pixel of the thumbnail is the mean of each channel over its box of the picture,
// in 8 bits. A row of boxes first sums its picture rows column by column, in one pass
// down the rows that vectorises, and then each box adds up its columns of those sums.
template <typename Sample>
void reduce(const Sample *rgb, unsigned width, unsigned height, unsigned outWidth,
            unsigned outHeight, unsigned shift, std::vector<unsigned char> &small)
{
    // Sums of 8-bit samples over any number of rows a picture can have fit 32 bits.
    using Sum = std::conditional_t<sizeof(Sample) == 1, std::uint32_t, std::uint64_t>;
    const std::size_t samples = std::size_t(width) * 3;
    onRows(outHeight, [&](unsigned first, unsigned end) {
        std::vector<Sum> columns(samples);
        for (unsigned row = first; row < end; ++row) {
            const unsigned y0 = unsigned(std::uint64_t(row) * height / outHeight);
            const unsigned y1 = std::max(y0 + 1, unsigned(std::uint64_t(row + 1) * height / outHeight));
            std::fill(columns.begin(), columns.end(), Sum(0));
            for (unsigned y = y0; y < y1; ++y)
                addRow(rgb + std::size_t(y) * samples, samples, columns.data());
            for (unsigned column = 0; column < outWidth; ++column) {
                const unsigned x0 = unsigned(std::uint64_t(column) * width / outWidth);
                const unsigned x1 =
                        std::max(x0 + 1, unsigned(std::uint64_t(column + 1) * width / outWidth));
                std::uint64_t sums[3] = {0, 0, 0};
                for (unsigned x = x0; x < x1; ++x)
                    for (int c = 0; c < 3; ++c)
                        sums[c] += columns[std::size_t(x) * 3 + c];
                const std::uint64_t count = std::uint64_t(x1 - x0) * (y1 - y0);
                unsigned char *out = small.data() + (std::size_t(row) * outWidth + column) * 3;
                for (int c = 0; c < 3; ++c)
                    out[c] = static_cast<unsigned char>(((sums[c] + count / 2) / count) >> shift);
            }
        }
    });
}

// The thumbnail's size for a picture's: longSide on the long side, the other in
// proportion, neither larger than the picture's.
void thumbnailSize(unsigned width, unsigned height, unsigned longSide, unsigned &outWidth,
                   unsigned &outHeight)
{
    outWidth = width >= height
        ? std::min(width, longSide)
        : std::max(1u, unsigned((std::uint64_t(width) * std::min(height, longSide) + height / 2) / height));
    outHeight = height > width
        ? std::min(height, longSide)
        : std::max(1u, unsigned((std::uint64_t(height) * outWidth + width / 2) / width));
}

std::vector<std::uint8_t> encodeThumbnail(std::vector<unsigned char> &small, unsigned outWidth,
                                          unsigned outHeight)
{
    const std::unique_ptr<void, TurboJpegCloser> encoder(tjInitCompress());
    if (!encoder)
        return {};
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder.get(), small.data(), int(outWidth), 0, int(outHeight),
                                   TJPF_RGB, &bytes, &size, TJSAMP_420, 85, 0);
    std::vector<std::uint8_t> jpeg;
    if (!failed && bytes)
        jpeg.assign(bytes, bytes + size);
    tjFree(bytes);
    return jpeg;
}

} // namespace

std::vector<std::uint8_t> makeThumbnail(const RenderedImage &picture, unsigned longSide)
{
    const unsigned width = picture.width, height = picture.height;
    const bool deep = !picture.rgb16.empty();
    if (width == 0 || height == 0 || longSide == 0
        || (deep ? picture.rgb16.size() : picture.rgb.size()) < std::size_t(width) * height * 3)
        return {};
    unsigned outWidth = 0, outHeight = 0;
    thumbnailSize(width, height, longSide, outWidth, outHeight);
    std::vector<unsigned char> small(std::size_t(outWidth) * outHeight * 3);
    if (deep)
        reduce(picture.rgb16.data(), width, height, outWidth, outHeight, 8, small);
    else
        reduce(picture.rgb.data(), width, height, outWidth, outHeight, 0, small);
    return encodeThumbnail(small, outWidth, outHeight);
}

ThumbnailSums::ThumbnailSums(unsigned width, unsigned height, unsigned longSide)
    : m_width(width), m_height(height)
{
    if (width == 0 || height == 0 || longSide == 0)
        return;
    thumbnailSize(width, height, longSide, m_outWidth, m_outHeight);
    m_sums.assign(std::size_t(m_outWidth) * m_outHeight * 3, 0);
    m_columns.assign(std::size_t(width) * 3, 0);
}

void ThumbnailSums::addRows(unsigned first, unsigned count, const std::uint8_t *rows,
                            std::size_t rowBytes)
{
    if (m_sums.empty())
        return;
    const std::lock_guard<std::mutex> held(m_lock);
    const std::size_t samples = std::size_t(m_width) * 3;
    auto rowStart = [this](unsigned box) {
        return unsigned(std::uint64_t(box) * m_height / m_outHeight);
    };
    // Rows [y, end) of one box row at a time summed by column, then by box.
    for (unsigned y = first, last = first + count; y < last;) {
        unsigned box = unsigned(std::uint64_t(y) * m_outHeight / m_height);
        while (box + 1 < m_outHeight && rowStart(box + 1) <= y)
            ++box;
        while (box > 0 && rowStart(box) > y)
            --box;
        const unsigned end = std::min(last, box + 1 < m_outHeight ? rowStart(box + 1) : m_height);
        std::fill(m_columns.begin(), m_columns.end(), 0u);
        for (; y < end; ++y)
            addRow(rows + std::size_t(y - first) * rowBytes, samples, m_columns.data());
        std::uint64_t *sums = m_sums.data() + std::size_t(box) * m_outWidth * 3;
        for (unsigned column = 0; column < m_outWidth; ++column) {
            const unsigned x0 = unsigned(std::uint64_t(column) * m_width / m_outWidth);
            const unsigned x1 =
                std::max(x0 + 1, unsigned(std::uint64_t(column + 1) * m_width / m_outWidth));
            for (unsigned x = x0; x < x1; ++x)
                for (int c = 0; c < 3; ++c)
                    sums[column * 3 + c] += m_columns[std::size_t(x) * 3 + c];
        }
    }
}

std::vector<std::uint8_t> ThumbnailSums::jpeg() const
{
    if (m_sums.empty())
        return {};
    std::vector<unsigned char> small(m_sums.size());
    for (unsigned row = 0; row < m_outHeight; ++row) {
        const unsigned y0 = unsigned(std::uint64_t(row) * m_height / m_outHeight);
        const unsigned y1 =
            std::max(y0 + 1, unsigned(std::uint64_t(row + 1) * m_height / m_outHeight));
        for (unsigned column = 0; column < m_outWidth; ++column) {
            const unsigned x0 = unsigned(std::uint64_t(column) * m_width / m_outWidth);
            const unsigned x1 =
                std::max(x0 + 1, unsigned(std::uint64_t(column + 1) * m_width / m_outWidth));
            const std::uint64_t count = std::uint64_t(x1 - x0) * (y1 - y0);
            const std::size_t at = (std::size_t(row) * m_outWidth + column) * 3;
            for (int c = 0; c < 3; ++c)
                small[at + c] = static_cast<unsigned char>((m_sums[at + c] + count / 2) / count);
        }
    }
    return encodeThumbnail(small, m_outWidth, m_outHeight);
}

} // namespace imaging
