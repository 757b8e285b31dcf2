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

// Shrinks a rendered picture by averaging and compresses the result to a JPEG in memory.
// makeThumbnail settles the small size, reduce shares out its rows in bands, and meanOf averages
// the source rectangle behind each output pixel. Pictures of 16 bits a channel take the same path
// and are brought down to 8 bits after averaging. Unusable input and encoder failures give an
// empty vector.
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

// The picture's rows (or columns) [first, end) that box `box` of `boxes` covers, of
// `size` in all: every one at least one, together all of them.
struct BoxSpan {
    unsigned first, end;
};
BoxSpan boxSpan(unsigned box, unsigned size, unsigned boxes)
{
    const unsigned first = unsigned(std::uint64_t(box) * size / boxes);
    return {first, std::max(first + 1, unsigned(std::uint64_t(box + 1) * size / boxes))};
}

// Adds a row of boxes' column sums, box by box, to the boxes' sums, 3 a box.
template <typename Sum>
void addBoxes(const Sum *columns, unsigned width, unsigned outWidth, std::uint64_t *sums)
{
    for (unsigned column = 0; column < outWidth; ++column) {
        const BoxSpan across = boxSpan(column, width, outWidth);
        for (unsigned x = across.first; x < across.end; ++x)
            for (int c = 0; c < 3; ++c)
                sums[column * 3 + c] += columns[std::size_t(x) * 3 + c];
    }
}

// A row of boxes' means in 8 bits from their sums over `rows` rows, shifted down from
// deeper samples.
void boxMeans(const std::uint64_t *sums, unsigned width, unsigned outWidth, unsigned rows,
              unsigned shift, unsigned char *out)
{
    for (unsigned column = 0; column < outWidth; ++column) {
        const BoxSpan across = boxSpan(column, width, outWidth);
        const std::uint64_t count = std::uint64_t(across.end - across.first) * rows;
        for (int c = 0; c < 3; ++c)
            out[column * 3 + c] =
                static_cast<unsigned char>(((sums[column * 3 + c] + count / 2) / count) >> shift);
    }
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
        std::vector<std::uint64_t> sums(std::size_t(outWidth) * 3);
        for (unsigned row = first; row < end; ++row) {
            const BoxSpan down = boxSpan(row, height, outHeight);
            std::fill(columns.begin(), columns.end(), Sum(0));
            for (unsigned y = down.first; y < down.end; ++y)
                addRow(rgb + std::size_t(y) * samples, samples, columns.data());
            std::fill(sums.begin(), sums.end(), 0);
            addBoxes(columns.data(), width, outWidth, sums.data());
            boxMeans(sums.data(), width, outWidth, down.end - down.first, shift,
                     small.data() + std::size_t(row) * outWidth * 3);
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
    // Rows [y, end) of one box row at a time summed by column, then by box.
    for (unsigned y = first, last = first + count; y < last;) {
        unsigned box = unsigned(std::uint64_t(y) * m_outHeight / m_height);
        while (box + 1 < m_outHeight && boxSpan(box + 1, m_height, m_outHeight).first <= y)
            ++box;
        while (box > 0 && boxSpan(box, m_height, m_outHeight).first > y)
            --box;
        const unsigned end = std::min(last, boxSpan(box, m_height, m_outHeight).end);
        std::fill(m_columns.begin(), m_columns.end(), 0u);
        for (; y < end; ++y)
            addRow(rows + std::size_t(y - first) * rowBytes, samples, m_columns.data());
        addBoxes(m_columns.data(), m_width, m_outWidth,
                 m_sums.data() + std::size_t(box) * m_outWidth * 3);
    }
}

std::vector<std::uint8_t> ThumbnailSums::jpeg() const
{
    if (m_sums.empty())
        return {};
    std::vector<unsigned char> small(m_sums.size());
    for (unsigned row = 0; row < m_outHeight; ++row) {
        const BoxSpan down = boxSpan(row, m_height, m_outHeight);
        const std::size_t at = std::size_t(row) * m_outWidth * 3;
        boxMeans(m_sums.data() + at, m_width, m_outWidth, down.end - down.first, 0,
                 small.data() + at);
    }
    return encodeThumbnail(small, m_outWidth, m_outHeight);
}

} // namespace imaging
