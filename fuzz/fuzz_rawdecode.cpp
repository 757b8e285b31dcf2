// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the RAW decode path: LibRaw reads the bytes as a RAW file,
// unpacks the sensor data and develops it, as the imaging worker does for every file
// the user queues. Crashes and sanitizer reports here are files that would bring a
// worker down.

#include "rawdecoder.h"

#include <libraw/libraw.h>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    auto raw = std::make_unique<LibRaw>();
    imaging::configureLibRaw(*raw);
    // Same ceiling the worker's address-space limit enforces, so that a huge but
    // honest allocation is a failed file rather than an out-of-memory report.
    raw->imgdata.params.max_raw_memory_mb = 1024;
    if (raw->open_buffer(const_cast<std::uint8_t *>(data), size) != LIBRAW_SUCCESS)
        return 0;
    if (raw->unpack() != LIBRAW_SUCCESS)
        return 0;
    static const char *const stages = std::getenv("VELLORAN_FUZZ_STAGES");
    if (stages && std::string(stages) == "unpack")
        return 0;
    raw->imgdata.params.half_size = stages && std::string(stages) == "half";
    if (raw->dcraw_process() != LIBRAW_SUCCESS)
        return 0;
    int error = LIBRAW_SUCCESS;
    libraw_processed_image_t *image = raw->dcraw_make_mem_image(&error);
    if (image)
        LibRaw::dcraw_clear_mem(image);
    return 0;
}
