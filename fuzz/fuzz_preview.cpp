// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the camera's preview alone: each input takes the place of the
// embedded JPEG of a real CR2 (the first directory's strip, moved to the end of the
// file), and goes the way the worker takes a preview: LibRaw finds it, it is decoded
// within its limits (previewdecoder.cpp) and the rendering is fitted to it. The sensor
// data stays the file's own, so its cells are read once.
//
// VELLORAN_FUZZ_RAW names the CR2 (default: Debian's rawtran-doc sample). With
// VELLORAN_FUZZ_WRITE_SEED set, the target writes the file's own preview there and
// ends, for a first corpus.

#include "previewfit.h"
#include "rawdecoder.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Original {
    std::vector<std::uint8_t> bytes;
    std::size_t previewOffsetField = 0;   // where the strip's offset and length are
    std::size_t previewLengthField = 0;
    imaging::CameraCells cells;
    imaging::CameraColour colour;
};

std::uint32_t number(const std::vector<std::uint8_t> &bytes, std::size_t at, int width)
{
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = (value << 8) | bytes.at(at + std::size_t(i));
    return value;
}

void put(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.at(at + std::size_t(i)) = std::uint8_t(value >> (8 * i));
}

void writeSeed(imaging::RawDecoder &decoder, const char *path)
{
    std::vector<std::uint8_t> preview;
    std::FILE *file = std::fopen(path, "wb");
    const bool written = decoder.embeddedPreview(preview) == imaging::Error::Ok && file
        && std::fwrite(preview.data(), 1, preview.size(), file) == preview.size();
    // Before libFuzzer runs anything, so no exit handler of its own calls this a finding.
    std::_Exit(file && std::fclose(file) == 0 && written ? 0 : 1);
}

const Original &original()
{
    static const Original file = [] {
        Original read;
        const char *path = std::getenv("VELLORAN_FUZZ_RAW");
        imaging::RawDecoder decoder;
        using imaging::Error;
        if (decoder.open(path ? path : "/usr/share/doc/rawtran/IMG_5952.CR2") != Error::Ok
            || decoder.unpack() != Error::Ok || decoder.cameraCells(4, read.cells) != Error::Ok)
            std::abort();
        if (const char *seed = std::getenv("VELLORAN_FUZZ_WRITE_SEED"))
            writeSeed(decoder, seed);
        read.colour = decoder.cameraColour();
        read.bytes.assign(decoder.fileBytes().begin(), decoder.fileBytes().end());
        const std::size_t directory = number(read.bytes, 4, 4);
        const std::uint32_t entries = number(read.bytes, directory, 2);
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::size_t entry = directory + 2 + 12 * i;
            if (number(read.bytes, entry, 2) == 0x111)
                read.previewOffsetField = entry + 8;
            else if (number(read.bytes, entry, 2) == 0x117)
                read.previewLengthField = entry + 8;
        }
        if (read.previewOffsetField == 0 || read.previewLengthField == 0)
            std::abort();
        return read;
    }();
    return file;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    original();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const Original &file = original();
    static const int input = memfd_create("input.CR2", MFD_CLOEXEC);
    if (input < 0)
        std::abort();
    std::vector<std::uint8_t> bytes = file.bytes;
    put(bytes, file.previewOffsetField, std::uint32_t(bytes.size()));
    put(bytes, file.previewLengthField, std::uint32_t(size));
    bytes.insert(bytes.end(), data, data + size);
    if (ftruncate(input, 0) != 0
        || pwrite(input, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return 0;

    imaging::RawDecoder decoder;
    std::vector<std::uint8_t> jpeg;
    imaging::PreviewImage preview;
    if (decoder.open(input) != imaging::Error::Ok
        || decoder.embeddedPreview(jpeg) != imaging::Error::Ok
        || imaging::decodePreview(jpeg, 320, preview) != imaging::Error::Ok)
        return 0;
    imaging::fitRendering(file.cells, file.colour, preview);
    return 0;
}
