// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The work behind the image operations, on plain UTF-8 paths: reading a RAW file,
// developing it and encoding the result. Kept apart from the references so that it
// can run in another process.

#include "velloran/imaging.h"

#include <cstdint>
#include <string>

namespace imaging::pipeline {

// Checks that the file is a RAW image this library can develop, without developing it.
Error probeRawFile(const std::string &inputPath);

// Decodes and develops the RAW file and writes the finished JPEG or TIFF file, with
// its metadata, at outputPath (which the caller has chosen as a temporary name).
Error developAndSave(const std::string &inputPath, const std::string &outputPath,
                     TargetType type, std::uint32_t jpegQuality);

} // namespace imaging::pipeline
