// SPDX-License-Identifier: GPL-3.0-or-later
// Converts one RAW file with the imaging library's pipeline called in this process,
// with no worker: the same check, development and output file as the six operations,
// for measuring what the worker costs.
// Usage: velloran_convert_in_process INPUT OUTPUT jpeg|tiff [QUALITY]

#include "outputfile.h"
#include "rawpipeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s INPUT OUTPUT jpeg|tiff [QUALITY]\n", argv[0]);
        return 2;
    }
    const imaging::TargetType type =
        std::strcmp(argv[3], "jpeg") == 0 ? imaging::TargetType::Jpeg : imaging::TargetType::Tiff;
    const std::uint32_t quality = argc > 4 ? std::uint32_t(std::atoi(argv[4])) : 10;

    const int input = open(argv[1], O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    imaging::Error result =
        input < 0 ? imaging::Error::InputUnreadable : imaging::pipeline::probeRawFile(input);
    imaging::OutputFile output;
    if (result == imaging::Error::Ok)
        result = output.create(argv[2], true);
    if (result == imaging::Error::Ok)
        result = imaging::pipeline::developAndSave(input, output.descriptor(), type, quality);
    if (result == imaging::Error::Ok)
        result = output.commit();
    if (input >= 0)
        close(input);
    if (result != imaging::Error::Ok) {
        std::fprintf(stderr, "%s failed: %s.\n", argv[1], imaging::errorText(result));
        return 1;
    }
    return 0;
}
