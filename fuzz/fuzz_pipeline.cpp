// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer target for the whole work of a worker: the imaging library's RAW pipeline
// (rawpipeline.h) checks the bytes as a RAW file and, when they pass, develops them and
// writes a JPEG or TIFF with its metadata, exactly as the worker does for a queued file.

#include "rawpipeline.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string folder;

void removeScratchFolder()
{
    std::remove((folder + "/input.CR2").c_str());
    std::remove((folder + "/output").c_str());
    rmdir(folder.c_str());
}

const std::string &scratchFolder()
{
    if (folder.empty()) {
        std::string name = "/dev/shm/velloran-fuzz-XXXXXX";
        if (!mkdtemp(name.data()))
            std::abort();
        folder = name;
        std::atexit(removeScratchFolder);
    }
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string input = scratchFolder() + "/input.CR2";
    const std::string output = scratchFolder() + "/output";
    if (std::FILE *file = std::fopen(input.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, file) == size;
        if (std::fclose(file) != 0 || !written)
            return 0;
    }
    if (imaging::pipeline::probeRawFile(input) == imaging::Error::Ok) {
        // The last byte picks the format, so that both writers see developed images.
        const bool tiff = size > 0 && (data[size - 1] & 1);
        imaging::pipeline::developAndSave(input, output,
                                          tiff ? imaging::TargetType::Tiff : imaging::TargetType::Jpeg, 10);
    }
    std::remove(output.c_str());
    return 0;
}
