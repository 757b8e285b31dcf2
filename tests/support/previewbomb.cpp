// SPDX-License-Identifier: GPL-3.0-or-later
#include "previewbomb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>

namespace robustness {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The last place of the two-byte marker at or before end; -1 when there is none.
long lastMarker(const Bytes &bytes, std::uint8_t second, long end)
{
    // The start is held two bytes before the end so that the second byte can be read. The index is
    // signed, so the loop can end below zero, and input shorter than two bytes never enters it.
    for (long at = std::min<long>(end, long(bytes.size()) - 2); at >= 0; --at)
        if (bytes[std::size_t(at)] == 0xFF && bytes[std::size_t(at) + 1] == second)
            return at;
    return -1;
}

// The bytes 34 12 read with width 2 give 0x1234. Width is at most 4, and the caller makes sure
// that the bytes exist.
std::uint32_t littleEndian(const Bytes &bytes, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes[at + std::size_t(i)];
    return value;
}

void putLittleEndian(Bytes &bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + std::size_t(i)] = std::uint8_t((value >> (8 * i)) & 0xff);
}

} // namespace

// Encodes a small valid progressive JPEG, then repeats its last scan before the end marker.
// Returns nothing if the encoded data lacks the expected markers.
std::vector<std::uint8_t> previewBomb(unsigned width, unsigned height, int repeats)
{
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    // Starting from null and 0 makes jpeg_mem_dest() allocate the buffer itself; it has to be
    // freed here once the data is copied.
    unsigned char *bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &bytes, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    // Splits the picture into several scans. It has to follow jpeg_set_defaults(), which would
    // replace the script, and precede the start of compression.
    jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // One grey row serves for every line, so the whole picture is never held in memory.
    std::vector<JSAMPLE> row(std::size_t(width) * 3, 128);
    while (info.next_scanline < info.image_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    const Bytes jpeg(bytes, bytes + size);
    std::free(bytes);

    // The last scan runs from its marker to the end-of-image marker.
    if (jpeg.size() < 4 || jpeg[jpeg.size() - 2] != 0xFF || jpeg[jpeg.size() - 1] != 0xD9)
        return Bytes();
    const long end = long(jpeg.size()) - 2;
    // 0xDA starts a scan. Inside compressed data a 0xFF byte is followed by a zero, so the
    // backward search does not stop there by mistake.
    const long lastScan = lastMarker(jpeg, 0xDA, end);
    if (lastScan < 0)
        return Bytes();
    Bytes bomb(jpeg.begin(), jpeg.begin() + end);
    // If the last scan starts at 980 and the end marker at 998, each repeat adds 18 bytes: 10
    // repeats turn 1000 bytes into 1180.
    for (int i = 0; i < repeats; ++i)
        bomb.insert(bomb.end(), jpeg.begin() + lastScan, jpeg.begin() + end);
    bomb.insert(bomb.end(), jpeg.end() - 2, jpeg.end());
    return bomb;
}

std::vector<std::uint8_t> withPreview(std::vector<std::uint8_t> raw,
                                      const std::vector<std::uint8_t> &jpeg)
{
    static const std::uint8_t tiff[] = {'I', 'I', '*', 0};
    if (raw.size() >= 8 && std::equal(tiff, tiff + 4, raw.begin())) {
        const std::size_t directory = littleEndian(raw, 4, 4);
        if (directory + 2 > raw.size())
            return Bytes();
        const std::size_t entries = littleEndian(raw, directory, 2);
        for (std::size_t i = 0; i < entries && directory + 14 + 12 * i <= raw.size(); ++i) {
            const std::size_t entry = directory + 2 + 12 * i;
            // The old file size is where the JPEG will begin, so both entries are rewritten before
            // it is appended. Tag 0x111 holds the strip's offset, 0x117 its length.
            if (littleEndian(raw, entry, 2) == 0x111)
                putLittleEndian(raw, entry + 8, std::uint32_t(raw.size()));
            else if (littleEndian(raw, entry, 2) == 0x117)
                putLittleEndian(raw, entry + 8, std::uint32_t(jpeg.size()));
        }
        raw.insert(raw.end(), jpeg.begin(), jpeg.end());
        return raw;
    }
    if (raw.size() < 18 || std::string(raw.begin() + 6, raw.begin() + 14) != "HEAPCCDR")
        return Bytes();
    const std::size_t heap = littleEndian(raw, 2, 4);
    // The last four bytes give the table's position relative to the heap's start, not to the
    // file's.
    const std::size_t table = heap + littleEndian(raw, raw.size() - 4, 4);
    if (table >= raw.size())
        return Bytes();
    // Inserting shifts the table and the trailing pointer but nothing before them, so the other
    // records keep their offsets. With the heap at 26, the table at 1026 and a JPEG of 500 bytes,
    // the pointer becomes 1500 and the preview's offset 1000.
    raw.insert(raw.begin() + std::ptrdiff_t(table), jpeg.begin(), jpeg.end());
    putLittleEndian(raw, raw.size() - 4, std::uint32_t(table + jpeg.size() - heap));
    const std::size_t moved = table + jpeg.size();
    const std::size_t count = littleEndian(raw, moved, 2);
    for (std::size_t i = 0; i < count && moved + 12 + 10 * i <= raw.size(); ++i) {
        const std::size_t entry = moved + 2 + 10 * i;
        // The top two bits are masked off, as they are not part of the record's identity.
        if ((littleEndian(raw, entry, 2) & 0x3fff) != 0x2007)
            continue;
        putLittleEndian(raw, entry + 2, std::uint32_t(jpeg.size()));
        putLittleEndian(raw, entry + 6, std::uint32_t(table - heap));
    }
    return raw;
}

} // namespace robustness
