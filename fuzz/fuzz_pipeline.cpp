// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the whole work of a worker: the imaging library's RAW pipeline
// (rawpipeline.h) checks the bytes as a RAW file and, when they pass, develops them and
// writes a JPEG or TIFF with its metadata, exactly as the confined worker does for a
// queued file: on descriptors it was handed, an input it reads once and an output it
// fills, without a file name anywhere.

#include "rawpipeline.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

int memoryFile(const char *name)
{
    const int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    return fd;
}

bool fill(int fd, const std::uint8_t *data, std::size_t size)
{
    if (ftruncate(fd, 0) != 0)
        return false;
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = pwrite(fd, data + done, size - done, off_t(done));
        if (put <= 0)
            return false;
        done += std::size_t(put);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const int input = memoryFile("input.CR2");
    static const int output = memoryFile("output");
    if (!fill(input, data, size) || ftruncate(output, 0) != 0)
        return 0;
    if (imaging::pipeline::probeRawFile(input) == imaging::Error::Ok) {
        // The last byte picks the format, so that both writers see developed images.
        const bool tiff = size > 0 && (data[size - 1] & 1);
        imaging::pipeline::developAndSave(input, output,
                                          tiff ? imaging::TargetType::Tiff : imaging::TargetType::Jpeg, 10);
    }
    return 0;
}
